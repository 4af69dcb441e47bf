// SPDX-License-Identifier: Apache-2.0
// The SSE4.1 kernel's operations and shape, included by its two builds: kernel_sse41.cpp (-msse4.1, the
// two-operand encoding, which processors without AVX run) and kernel_sse41_avx.cpp (-mavx, the same code
// in AVX's three-operand encoding, used instead where the processor has AVX: see Kernel::avx_encoding).
// Everything here has internal linkage, so each build gets its own copy compiled with its own flags.
//
// 4 nonces per vector (lane i of vector j holds word j of nonce i), three groups of 4 in flight, each one
// G function behind the one before. Rotates by 16 and 8 are byte shuffles (SSSE3), by 12 and 7 two
// shifts and an or.
//
// Why this shape: as for AVX2 (kernel_avx2.cpp), 16 registers hold one G function of each of three groups,
// and the state lives in memory; each group runs one G function behind the one before, and the c word a
// half round's third G function shares with the next half round's first waits in a register; the chained
// compressions are short-addressed, as AVX2's.
// Every shape and option tried, with what it measured: bench/kernel_attempts.md.
#pragma once

#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

struct Sse41Ops {
  using V = __m128i;
  static constexpr unsigned LANES = 4;
  static constexpr int MIX_CHAINS = 12;
  static constexpr bool CONSTANTS_IN_FRAME = true;
  // Rotates by 16 and 8 move whole bytes: one shuffle. The others take two shifts and an or.
  static constexpr unsigned rotate_ops(int bits) { return bits % 8 == 0 ? 1 : 3; }

  [[gnu::always_inline]] static V add(V a, V b) { return _mm_add_epi32(a, b); }
  [[gnu::always_inline]] static V bxor(V a, V b) { return _mm_xor_si128(a, b); }
  // The byte orders of the rotates by 16 and 8, held in registers: see at_barrier.
  V rotr16_order = _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
  V rotr8_order = _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1);
  [[gnu::always_inline]] V rotr16(V x) const { return _mm_shuffle_epi8(x, rotr16_order); }
  [[gnu::always_inline]] V rotr8(V x) const { return _mm_shuffle_epi8(x, rotr8_order); }
  // Left to itself, GCC reloads the byte orders from read-only data at every shuffle; then whether a load
  // shares its address's low 12 bits with a recent store to a spilled word of the stack (and waits for it)
  // depends on where the stack lies, and the kernel's speed changed from one path to another.
  [[gnu::always_inline]] void at_barrier() { asm volatile("" : "+x"(rotr16_order), "+x"(rotr8_order)); }
  template <int N>
  [[gnu::always_inline]] static V rotr(V x) {
    return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
  }
  [[gnu::always_inline]] static V rotr12(V x) { return rotr<12>(x); }
  [[gnu::always_inline]] static V rotr7(V x) { return rotr<7>(x); }
  [[gnu::always_inline]] static V splat(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  [[gnu::always_inline]] static V zero() { return _mm_setzero_si128(); }
  // All ones in the lanes where a > b as unsigned numbers.
  [[gnu::always_inline]] static V greater_unsigned(V a, V b) {
    const V sign = splat(0x80000000u);
    return _mm_cmpgt_epi32(bxor(a, sign), bxor(b, sign));
  }
  [[gnu::always_inline]] static void nonce_words(V first_lo, V first_hi, V last, unsigned vector, V& lo,
                                                 V& hi) {
    const V lane_index = _mm_set_epi32(3, 2, 1, 0);
    lo = add(first_lo, _mm_min_epu32(add(lane_index, splat(LANES * vector)), last));
    // The carry mask is all ones (minus one) where the low word wrapped.
    hi = _mm_sub_epi32(first_hi, greater_unsigned(first_lo, lo));
  }
  // Lanes whose word, read as the big-endian number of its four bytes, is not above the target.
  [[gnu::always_inline]] static std::uint64_t candidates(V word0, V target) {
    const V swapped =
        _mm_shuffle_epi8(word0, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
    const V above = greater_unsigned(swapped, target);
    return ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(above))) & 0xFu;
  }
  [[gnu::always_inline]] static void store(std::uint32_t* words, V x) {
    _mm_store_si128(reinterpret_cast<V*>(words), x);
  }
  [[gnu::always_inline]] static void keep(V& x) { asm volatile("" : "+v"(x)); }
};

constexpr body::Shape SHAPE{3, body::Order::PAIRS, 1, true, true};
// The compact shape (kernel_sse41_compact.cpp): two groups two G functions apart, as the compact AVX2
// kernel's.
constexpr body::Shape COMPACT_SHAPE{2, body::Order::PAIRS, 2, true, true};

}  // namespace
}  // namespace orvo::pow::detail
