// SPDX-License-Identifier: Apache-2.0
// The AVX-512 kernel: 16 nonces per vector (lane i of vector j holds word j of nonce i), two groups of 16
// in flight, native 32-bit rotates. Built with -mavx512f; the kernel body (kernel_body.h) and everything
// here have internal linkage, and the descriptor is all this file exports.
//
// Why this shape: a 16-lane compression is a chain of dependent operations only four G functions wide, so
// a second group, interleaved operation by operation, fills the pipes the first leaves idle; a third
// spills the 32 registers. The message words that are always zero are never added (fewer operations and
// fewer live registers). Rotates stay native, and the state stays in registers: the memory order that
// suits 16 registers loses here. Where every vector operation takes two cycles, the two groups' eight
// dependency chains are what bounds this kernel, and more chains would need more registers.
// Every shape and option tried, with what it measured: bench/kernel_attempts.md.

// GCC 12's AVX-512 intrinsics read a deliberately uninitialised vector (_mm512_undefined_epi32), and its
// own -Wuninitialized and -Wmaybe-uninitialized then flag every rotate and min (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

struct Avx512Ops {
  using V = __m512i;
  static constexpr unsigned LANES = 16;
  static constexpr int MIX_CHAINS = 16;
  static constexpr unsigned rotate_ops(int /*bits*/) { return 1; }

  [[gnu::always_inline]] static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  [[gnu::always_inline]] static V bxor(V a, V b) { return _mm512_xor_si512(a, b); }
  [[gnu::always_inline]] static V rotr16(V x) { return _mm512_ror_epi32(x, 16); }
  [[gnu::always_inline]] static V rotr12(V x) { return _mm512_ror_epi32(x, 12); }
  [[gnu::always_inline]] static V rotr8(V x) { return _mm512_ror_epi32(x, 8); }
  [[gnu::always_inline]] static V rotr7(V x) { return _mm512_ror_epi32(x, 7); }
  [[gnu::always_inline]] static V splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  [[gnu::always_inline]] static V zero() { return _mm512_setzero_si512(); }
  [[gnu::always_inline]] static void nonce_words(V first_lo, V first_hi, V last, unsigned vector, V& lo,
                                                 V& hi) {
    const V lane_index = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    lo = add(first_lo, _mm512_min_epu32(add(lane_index, splat(LANES * vector)), last));
    const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, first_lo);
    hi = _mm512_mask_add_epi32(first_hi, carry, first_hi, splat(1));
  }
  // Each lane's word as the big-endian number of its four bytes: bytes 0 and 2 come from the left rotate
  // by 8, bytes 1 and 3 from the right one.
  [[gnu::always_inline]] static std::uint64_t candidates(V word0, V target) {
    constexpr int SELECT = 0xCA;  // a ? b : c
    const V swapped = _mm512_ternarylogic_epi32(splat(0x00FF00FF), _mm512_rol_epi32(word0, 8),
                                                _mm512_ror_epi32(word0, 8), SELECT);
    return _mm512_cmple_epu32_mask(swapped, target);
  }
  [[gnu::always_inline]] static void store(std::uint32_t* words, V x) { _mm512_store_si512(words, x); }
  [[gnu::always_inline]] static void keep(V& x) { asm volatile("" : "+v"(x)); }
};

}  // namespace

constinit const Kernel KERNEL_AVX512 =
    body::make_kernel<Avx512Ops, body::Shape{2, body::Order::ACROSS}>("avx512", FEATURE_AVX512);

}  // namespace orvo::pow::detail
