// SPDX-License-Identifier: Apache-2.0
// The AVX-512 kernel: 16 nonces per vector (lane i of vector j holds word j of nonce i), two groups of 16
// in flight, native 32-bit rotates. Built with -mavx512f; the kernel body (kernel_body.h) and everything
// here have internal linkage, and the descriptor is all this file exports.
//
// What the benchmark showed on Zen 5 (one thread, nonces per second; the official library: ~65k):
// - a plain 16-lane loop: ~1.2M, already free of spills, with the rounds fully unrolled by the templates
//   and the constant inputs of each compression's round 1 folded by the compiler;
// - leaving out the message words that are always zero (8 to 15 of the chained compressions, 10 to 15
//   of the first): +8 to 10% on one group (one add in fourteen), +23% on two (fewer registers spilled);
// - two groups interleaved operation by operation: +45% (~1.3M to ~1.9-2.0M). A 16-lane compression is
//   a chain of dependent operations only four G functions wide; the second group fills the idle
//   ports. Three or four groups spill the 32 ZMM registers and lose (~1.0M and ~0.6M);
// - the G functions of the two groups one after another instead of interleaved: ~1.4 to 1.7M, dropped;
// - starting the first compression from the part of round 1 that is the same for every lane (the
//   challenge words): no measurable change, as expected of 1/7 of one compression in 101; dropped.
// Then, as a share of the core's limit (the benchmark's table; ~72-76% here, where the kernel's eight
// dependency chains leave the vector units idle part of the time: the instruction mix on 8 values runs
// at the kernel's rate, on 16 values a third faster):
// - rotates by 16 and 8 as byte shuffles (vpshufb, AVX-512BW): 1.41M -> 1.17M nonces/s, dropped;
// - adding the message word before b: no change;
// - Order::PAIRS, which helps AVX2: 40% (2 groups) to 37% (4 groups), dropped; three groups across: 42%;
// - Clang 14: 58% against GCC's 71% in the same minutes.
// - one or two nonces in scalar registers, interleaved operation by operation with the two groups in
//   the same rounds (a measurement outside the kernel, GCC 12): 0.87 times the nonces per second with
//   one, 0.1 times with two (their state spills); dropped.
// The shares above are of an earlier limit, which the mix's own code held down. With the mix in
// registers, this core runs it at 12.5-13.0 G instructions per second on 16 chains (4 a cycle, all its
// vector pipes; rotates go to two of the four), but at 8.8 on 8: the kernel's two groups are 8 chains
// that meet at every half round, and it reaches 69-76% of the 16-chain limit. Since then, each change
// against the build before it, in runs of the two builds taken in turn (ratios of nonces per second):
// - within each operation, group by group rather than G function by G function: 0.99-1.04, kept;
// - the second group some operations behind the first (1 to 13): single runs 1.00-1.09, paired runs
//   0.96-1.02 at 3; a half round or two behind: 1.00-1.04; dropped;
// - the message word before b, with the groups apart: 0.93-1.0, dropped;
// - what now helps AVX2, the state to memory after each G function with the groups two G functions apart:
//   0.65 with two groups, 0.61 with three, 0.45 with four; three groups across: 0.59, 0.47 and 0.65 with
//   none, one or two half rounds between them (48 state words in 32 registers); dropped;
// - loop heads aligned to 64 bytes: no change, kept for steady builds;
// - Clang 16: 1.64M against GCC's 1.99M, dropped;
// - the rotate by 16 as two word shuffles (vpshuflw and vpshufhw run on all four vector pipes, every
//   rotate and byte shuffle on two): 0.87-0.96 over fresh copies, dropped.
// Why the rest of the gap stays: every vector operation of this core takes two cycles (the benchmark's
// header), so four a cycle need all eight of those chains ready at every moment. The kernel does 99-111%
// of what the mix on 8 values does (six runs of seven; 90% in one); more chains need more registers.
// Against the benchmark's chain limit, the mix on 8 values as 8 independent chains (2-5% faster than the
// one above, whose last value waited for the first's result of the same row): 99-106% in five runs.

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
