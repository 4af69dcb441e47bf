// SPDX-License-Identifier: Apache-2.0
// Helpers of the proof-of-work tests: the official BLAKE3 library as oracle, hex, random inputs.
#pragma once

#include <blake3.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

#include "pow/pow.h"

namespace orvo::pow::testing {

// BLAKE3 of `length` bytes with the official library.
inline Bytes32 reference_blake3(const std::uint8_t* input, std::size_t length) {
  Bytes32 out;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input, length);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// The 40-byte hash input: the challenge, then the nonce in little-endian order.
inline std::array<std::uint8_t, 40> hash_input(const Bytes32& challenge, std::uint64_t nonce) {
  std::array<std::uint8_t, 40> input;
  std::memcpy(input.data(), challenge.data(), 32);
  for (int b = 0; b < 8; ++b) input[32 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
  return input;
}

// pow_hash as the definition reads, with the official library.
inline Bytes32 reference_pow_hash(const Bytes32& challenge, std::uint64_t nonce) {
  const auto input = hash_input(challenge, nonce);
  Bytes32 hash = reference_blake3(input.data(), input.size());
  for (std::uint64_t i = 0; i < POW_EXTRA_HASHES; ++i) hash = reference_blake3(hash.data(), hash.size());
  return hash;
}

inline Bytes32 from_hex(std::string_view hex) {
  Bytes32 out{};
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  }
  return out;
}

inline Bytes32 random_bytes(std::mt19937_64& rng) {
  Bytes32 out;
  for (auto& byte : out) byte = static_cast<std::uint8_t>(rng());
  return out;
}

// The next 256-bit big-endian value (the all-0xff value has none and stays as it is).
inline Bytes32 plus_one(const Bytes32& value) {
  Bytes32 next = value;
  for (int i = 31; i >= 0; --i) {
    if (++next[i] != 0) return next;
  }
  return value;
}

}  // namespace orvo::pow::testing
