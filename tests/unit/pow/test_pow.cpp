// SPDX-License-Identifier: Apache-2.0
// pow_hash, the one-block BLAKE3 it is built from, and meets_target.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pow/kernel.h"
#include "pow/pow.h"
#include "pow_test_support.h"

namespace orvo::pow {
namespace {

using testing::from_hex;
using testing::hash_input;
using testing::reference_blake3;
using testing::reference_pow_hash;

// Every byte from 0 to 31 differs from the others, so a byte that is swapped, dropped or read from
// the wrong place changes the hash.
Bytes32 counting_challenge() {
  Bytes32 challenge;
  for (int i = 0; i < 32; ++i) challenge[i] = static_cast<std::uint8_t>(i);
  return challenge;
}

// Wraps the kernel's pointer interface so that a digest comes back by value and can be compared
// whole with a reference digest.
Bytes32 our_blake3(const std::uint8_t* input, std::uint32_t length) {
  Bytes32 out;
  detail::blake3_one_block(input, length, out.data());
  return out;
}

// The hex fields pin two points of the hash chain: h0 is the digest of the 40-byte input, and h100
// is the digest after POW_EXTRA_HASHES further rounds, which is what pow_hash must return.
struct WorkedExample {
  const char* name;
  Bytes32 challenge;
  std::uint64_t nonce;
  const char* h0;
  const char* h100;
  bool meets_dd_target;
};

// The published worked example of the proof of work.
const WorkedExample WORKED_EXAMPLES[] = {
    {"zero challenge, nonce 0", Bytes32{}, 0,
     "352bd266dae53c6e6a29244011cfa029813d0ab8434b2a2b830a487d882832ba",
     "de539cb8aee29d54b2c4e6fb543ff23769c19dcb026667c27b51833be9916fb0", false},
    {"counting challenge, nonce 1000000", counting_challenge(), 1'000'000,
     "eb07a0c750b229cd1bd52392f4b9fb46290e9eb3da04455c6f396834e989a93e",
     "dc0a095a7aab83510cf92bdfcedafb43d8e512028a014e05c3e14c9753532c7c", true},
};

// The chain is first rebuilt step by step from the one-block hash and then compared with pow_hash.
// A failure at h0 points to the input layout or the block function, and one at h100 alone points
// to the repeated rounds.
TEST(PowHash, WorkedExample) {
  Bytes32 dd_target{};
  // The target is 0xdd followed by 31 zero bytes. The first example's hash starts with 0xde and
  // misses it; the second starts with 0xdc and meets it.
  dd_target[0] = 0xdd;
  for (const WorkedExample& example : WORKED_EXAMPLES) {
    SCOPED_TRACE(example.name);
    const auto input = hash_input(example.challenge, example.nonce);
    Bytes32 chain = our_blake3(input.data(), 40);
    EXPECT_EQ(chain, from_hex(example.h0));
    // Each further round hashes only the 32-byte digest before it; the challenge and the nonce
    // enter the chain once, in the first hash.
    for (std::uint64_t i = 0; i < POW_EXTRA_HASHES; ++i) chain = our_blake3(chain.data(), 32);
    EXPECT_EQ(chain, from_hex(example.h100));

    const Bytes32 result = pow_hash(example.challenge, example.nonce);
    EXPECT_EQ(result, from_hex(example.h100));
    EXPECT_EQ(meets_target(result, dd_target), example.meets_dd_target);
    // A hash equal to its target does not meet it: the comparison is strict.
    EXPECT_FALSE(meets_target(result, result));
  }
}

// The challenge fills bytes 0 to 31, so the nonce's lowest byte must land at index 32. A
// big-endian layout would put the 1 at index 39.
TEST(PowHash, NonceIsLittleEndianAfterTheChallenge) {
  EXPECT_EQ(hash_input(Bytes32{}, 1)[32], 1);
  const auto high = hash_input(Bytes32{}, std::uint64_t{1} << 32);
  // The explicit length of 8 is needed because the literal begins with a zero byte, at which a
  // plain C string would end. Bit 32 of the nonce is the lowest bit of its fifth byte.
  EXPECT_EQ(std::string(high.begin() + 32, high.end()), std::string("\0\0\0\0\1\0\0\0", 8));
}

// A BLAKE3 block holds 64 bytes, so lengths 0 to 64 are all the inputs that fit in one block, with
// the empty and the full block included.
TEST(PowHash, OneBlockBlake3MatchesTheOfficialLibraryForEveryShortLength) {
  std::mt19937_64 rng(1);
  std::uint8_t input[64];
  // The whole buffer is random, not just the part being hashed. Bytes past the given length that
  // leaked into the hash, where the block should be padded with zeros, would show as a mismatch.
  for (auto& byte : input) byte = static_cast<std::uint8_t>(rng());
  for (std::uint32_t length = 0; length <= 64; ++length) {
    EXPECT_EQ(our_blake3(input, length), reference_blake3(input, length)) << "length " << length;
  }
}

TEST(PowHash, MatchesTheOfficialLibrary) {
  std::mt19937_64 rng(2);
  // The fixed values sit where a carry or a split into 32-bit halves could go wrong: around one
  // byte, at the end of the low half, with both halves set, and at the largest nonce.
  const std::uint64_t nonces[] = {0,
                                  1,
                                  255,
                                  256,
                                  0xFFFF'FFFF,
                                  std::uint64_t{1} << 32,
                                  (std::uint64_t{1} << 32) + 1,
                                  0x0123'4567'89AB'CDEF,
                                  ~std::uint64_t{0} - 1,
                                  ~std::uint64_t{0},
                                  rng(),
                                  rng(),
                                  rng()};
  // Round 0 uses the zero challenge and the other two use random ones. They come from the same
  // seeded generator as the last three nonces, so the order of the draws decides the data.
  for (int round = 0; round < 3; ++round) {
    const Bytes32 challenge = round == 0 ? Bytes32{} : testing::random_bytes(rng);
    for (const std::uint64_t nonce : nonces) {
      EXPECT_EQ(pow_hash(challenge, nonce), reference_pow_hash(challenge, nonce)) << "nonce " << nonce;
    }
  }
}

struct TargetCase {
  const char* name;
  Bytes32 hash;
  Bytes32 target;
  bool met;
};

Bytes32 filled(std::uint8_t value) {
  Bytes32 out;
  out.fill(value);
  return out;
}

// The value is taken as a copy, so the sample passed in by the cases below stays unchanged.
Bytes32 with(Bytes32 value, std::size_t index, std::uint8_t byte) {
  value[index] = byte;
  return value;
}

// The sample ends in 0xb0, so 0xaf and 0xb1 lie one below and one above it. The other cases fix
// byte 0 as the most significant and the bytes as unsigned: as signed values 0x80 would be -128
// and wrongly pass below 0x7f.
TEST(MeetsTarget, Boundaries) {
  const Bytes32 sample = from_hex("de539cb8aee29d54b2c4e6fb543ff23769c19dcb026667c27b51833be9916fb0");
  const TargetCase cases[] = {
      {"equal is not met", sample, sample, false},
      {"smaller only in the last byte", with(sample, 31, 0xaf), sample, true},
      {"greater only in the last byte", with(sample, 31, 0xb1), sample, false},
      {"first byte decides over later ones", with(filled(0xff), 0, 0x01), with(Bytes32{}, 0, 0x02), true},
      {"bytes compare unsigned", with(Bytes32{}, 0, 0x80), with(Bytes32{}, 0, 0x7f), false},
      {"all-zero target, zero hash", Bytes32{}, Bytes32{}, false},
      {"all-zero target, any hash", sample, Bytes32{}, false},
      {"all-0xff target, any hash", sample, filled(0xff), true},
      {"all-0xff target, all-0xfe hash", filled(0xfe), filled(0xff), true},
      {"all-0xff target, all-0xff hash", filled(0xff), filled(0xff), false},
  };
  for (const TargetCase& c : cases) EXPECT_EQ(meets_target(c.hash, c.target), c.met) << c.name;
}

}  // namespace
}  // namespace orvo::pow
