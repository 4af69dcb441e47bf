// SPDX-License-Identifier: Apache-2.0
// The portable kernel: one nonce at a time in plain C++. It defines pow_hash, is the fallback when no
// SIMD kernel can run or one fails its self-test, and is the reference the SIMD kernels are checked with.
#include <bit>
#include <cstring>

#include "pow/kernel.h"
#include "pow/kernel_body.h"
#include "pow/pow.h"

namespace orvo::pow::detail {
namespace {

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

std::uint32_t load_le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void store_le(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

std::uint32_t byte_swap(std::uint32_t w) {
  return w >> 24 | (w >> 8 & 0xFF00) | (w << 8 & 0xFF0000) | w << 24;
}

void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// BLAKE3 of a message of `block_len` bytes (at most 64), given as the 16 words of its zero-padded block:
// one compression with key IV, counter 0 and the flags of a root chunk of one block.
void hash_block(const std::uint32_t (&m)[16], std::uint32_t block_len, std::uint32_t (&out)[8]) {
  std::uint32_t v[16] = {IV[0], IV[1], IV[2], IV[3], IV[4], IV[5], IV[6],     IV[7],
                         IV[0], IV[1], IV[2], IV[3], 0,     0,     block_len, POW_FLAGS};
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = MSG_SCHEDULE[r];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
}

std::uint64_t scan_group(const BatchInput& input, std::uint64_t first_nonce, unsigned /*count*/,
                         GroupHashes& hashes) {
  std::uint32_t h[8];
  pow_hash_words(input.challenge, first_nonce, h);
  for (int w = 0; w < 8; ++w) hashes.words[w][0] = h[w];
  return byte_swap(h[0]) <= input.target_word0 ? 1 : 0;
}

// One-lane operations: the portable kernel's instruction mix for the benchmark, and its count of operations
// with the shared body's structure (the same compressions, the same zero message words left out).
struct ScalarOps {
  using V = std::uint32_t;
  // Ten values, the message, the step counter and a temporary fill the general registers; with twelve the
  // mix spilled.
  static constexpr int MIX_CHAINS = 10;
  static constexpr unsigned rotate_ops(int /*bits*/) { return 1; }

  static V add(V a, V b) { return a + b; }
  static V bxor(V a, V b) { return a ^ b; }
  static V rotr16(V x) { return std::rotr(x, 16); }
  static V rotr12(V x) { return std::rotr(x, 12); }
  static V rotr8(V x) { return std::rotr(x, 8); }
  static V rotr7(V x) { return std::rotr(x, 7); }
  static V splat(std::uint32_t x) { return x; }
  // Also keeps the compiler from packing the mix's independent values into vectors.
  static void keep(V& x) { asm volatile("" : "+r"(x)); }
};

}  // namespace

void pow_hash_words(const std::uint32_t (&challenge)[8], std::uint64_t nonce, std::uint32_t (&out)[8]) {
  std::uint32_t m[16] = {};
  for (int i = 0; i < 8; ++i) m[i] = challenge[i];
  m[8] = static_cast<std::uint32_t>(nonce);
  m[9] = static_cast<std::uint32_t>(nonce >> 32);
  hash_block(m, FIRST_BLOCK_LEN, out);
  for (std::uint64_t i = 0; i < CHAINED_COMPRESSIONS; ++i) {
    for (int w = 0; w < 8; ++w) m[w] = out[w];
    m[8] = 0;
    m[9] = 0;
    hash_block(m, CHAINED_BLOCK_LEN, out);
  }
}

void blake3_one_block(const std::uint8_t* input, std::uint32_t length, std::uint8_t* out32) {
  std::uint8_t block[64] = {};
  std::memcpy(block, input, length);
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load_le(block + 4 * i);
  std::uint32_t out[8];
  hash_block(m, length, out);
  for (int i = 0; i < 8; ++i) store_le(out32 + 4 * i, out[i]);
}

void prepare_batch(const std::uint8_t* challenge32, const std::uint8_t* target32, BatchInput& out) {
  for (int i = 0; i < 8; ++i) out.challenge[i] = load_le(challenge32 + 4 * i);
  out.target_word0 = byte_swap(load_le(target32));
}

// The shared body's structure as hash_block has it: one nonce, whose half round's four G functions are
// independent of each other (so four dependency chains), one G function at a time.
constexpr body::Shape SHAPE{1, body::Order::PAIRS};

constinit const Kernel KERNEL_PORTABLE = {
    "portable",
    1,
    1,
    0,
    scan_group,
    body::instructions<ScalarOps>(body::count_group<SHAPE>()),
    body::DEPENDENCY_CHAINS<SHAPE>,
    ScalarOps::MIX_CHAINS,
    body::run_mix<ScalarOps>,
    body::run_mix<ScalarOps, body::DEPENDENCY_CHAINS<SHAPE>>,
    body::run_dependent_adds<ScalarOps>,
};

}  // namespace orvo::pow::detail

namespace orvo::pow {

Bytes32 pow_hash(const Bytes32& challenge, std::uint64_t nonce) {
  std::uint32_t words[8];
  for (int i = 0; i < 8; ++i) words[i] = detail::load_le(challenge.data() + 4 * i);
  std::uint32_t out[8];
  detail::pow_hash_words(words, nonce, out);
  Bytes32 hash;
  for (int i = 0; i < 8; ++i) detail::store_le(hash.data() + 4 * i, out[i]);
  return hash;
}

}  // namespace orvo::pow
