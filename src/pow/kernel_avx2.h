// SPDX-License-Identifier: Apache-2.0
// The AVX2 kernels' operations, included by the two shapes built from them: kernel_avx2.cpp (three groups
// written out) and kernel_avx2_compact.cpp (two groups, a hot loop that fits a small op cache). Everything
// here has internal linkage, so each file gets its own copy compiled with its own flags.
//
// 8 nonces per vector (lane i of vector j holds word j of nonce i). Rotates by 16 and 8 are byte shuffles,
// by 12 and 7 two shifts and an or.
#pragma once

#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr unsigned LANES = 8;
  static constexpr int MIX_CHAINS = 12;
  static constexpr bool CONSTANTS_IN_FRAME = true;
  // Rotates by 16 and 8 move whole bytes: one shuffle. The others take two shifts and an or.
  static constexpr unsigned rotate_ops(int bits) { return bits % 8 == 0 ? 1 : 3; }

  [[gnu::always_inline]] static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  [[gnu::always_inline]] static V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
  // The byte orders of the rotates by 16 and 8, held in registers: see at_barrier.
  V rotr16_order = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                                   11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  V rotr8_order = _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14, 13, 8, 11,
                                  10, 9, 4, 7, 6, 5, 0, 3, 2, 1);
  [[gnu::always_inline]] V rotr16(V x) const { return _mm256_shuffle_epi8(x, rotr16_order); }
  [[gnu::always_inline]] V rotr8(V x) const { return _mm256_shuffle_epi8(x, rotr8_order); }
  // Left to itself, GCC reloads the byte orders from read-only data at every shuffle; then whether a load
  // shares its address's low 12 bits with a recent store to a spilled word of the stack (and waits for it)
  // depends on where the stack lies, and the kernel's speed changed from one path to another.
  [[gnu::always_inline]] void at_barrier() { asm volatile("" : "+x"(rotr16_order), "+x"(rotr8_order)); }
  template <int N>
  [[gnu::always_inline]] static V rotr(V x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  [[gnu::always_inline]] static V rotr12(V x) { return rotr<12>(x); }
  [[gnu::always_inline]] static V rotr7(V x) { return rotr<7>(x); }
  [[gnu::always_inline]] static V splat(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  [[gnu::always_inline]] static V zero() { return _mm256_setzero_si256(); }
  // All ones in the lanes where a > b as unsigned numbers.
  [[gnu::always_inline]] static V greater_unsigned(V a, V b) {
    const V sign = splat(0x80000000u);
    return _mm256_cmpgt_epi32(bxor(a, sign), bxor(b, sign));
  }
  [[gnu::always_inline]] static void nonce_words(V first_lo, V first_hi, V last, unsigned vector, V& lo,
                                                 V& hi) {
    const V lane_index = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    lo = add(first_lo, _mm256_min_epu32(add(lane_index, splat(LANES * vector)), last));
    // The carry mask is all ones (minus one) where the low word wrapped.
    hi = _mm256_sub_epi32(first_hi, greater_unsigned(first_lo, lo));
  }
  // Lanes whose word, read as the big-endian number of its four bytes, is not above the target.
  [[gnu::always_inline]] static std::uint64_t candidates(V word0, V target) {
    const V swapped =
        _mm256_shuffle_epi8(word0, _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12,
                                                   13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    const V above = greater_unsigned(swapped, target);
    return ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above))) & 0xFFu;
  }
  [[gnu::always_inline]] static void store(std::uint32_t* words, V x) {
    _mm256_store_si256(reinterpret_cast<V*>(words), x);
  }
  [[gnu::always_inline]] static void keep(V& x) { asm volatile("" : "+v"(x)); }
};

// The compact shape (kernel_avx2_compact.cpp): two groups, the second two G functions behind the first.
constexpr body::Shape COMPACT_SHAPE{2, body::Order::PAIRS, 2, true, true};

}  // namespace
}  // namespace orvo::pow::detail
