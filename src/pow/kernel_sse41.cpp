// SPDX-License-Identifier: Apache-2.0
// The SSE4.1 kernel: 4 nonces per vector (lane i of vector j holds word j of nonce i), three groups of 4
// in flight, each two G functions behind the one before. Rotates by 16 and 8 are byte shuffles (SSSE3),
// by 12 and 7 two shifts and an or. Built with -msse4.1; the kernel body (kernel_body.h) and everything
// here have internal linkage, and the descriptor is all this file exports.
//
// What the benchmark showed on Zen 5 (one thread, nonces per second; the official library: ~65k): one
// group, operation by operation across the four G functions: ~170-180k; each G function whole, one after
// the other (fewer of the 16 XMM registers spilled): ~210-225k; two groups that way: ~230-300k (the
// widest spread of all kernels from run to run: its 40 KB of code no longer fit the instruction cache);
// two groups interleaved operation by operation: ~185-220k; three or four groups: ~110-180k.
// Then, as a share of the core's limit (the benchmark's table), same minutes, same machine:
// - Order::PAIRS (G function j of both groups, then state and messages to memory): 62-70% -> 81-85%,
//   kept, and far steadier from build to build;
// - rotates by 16 and 8 as shifts: 188k -> 166k nonces/s, dropped; adding the message word before b,
//   three groups in pairs, -fschedule-insns -fsched-pressure, -fira-algorithm=priority: no gain or loss;
// - Clang 14: about the same share (72%).
// The shares above are of an earlier limit, which spills in the mix's own code held down. Since then,
// each change against the build before it, in runs of the two builds taken in turn (ratios of nonces per
// second, pair by pair):
// - the group scan inlined into its caller (the byte orders stay in registers): 1.02-1.12, kept;
// - the second group two G functions behind the first: 1.00-1.08 (one behind: noisy, 0.73-1.46), kept;
// - three groups, two apart: 1.05-1.08; with loop heads aligned to 64 bytes, the best of five runs
//   357k against 321k; kept;
// - Clang 16: 253k against GCC's 264k in the same minutes, dropped.
// All of these together, three runs of the table each, taken in turn: 65-68% -> 77-78% of the limit.
// Tried since: the rounds as a loop, one round an iteration with the message words picked at run time
// (a smaller hot loop, but the always-zero message words added too), over fresh copies of the two
// binaries taken in turn: 0.94-1.07, median 0.96 in quiet minutes, dropped (as for AVX2, the loop held
// 60-77% of the limit where copies of this build fell to 30-56%).

#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

struct Sse41Ops {
  using V = __m128i;
  static constexpr unsigned LANES = 4;
  static constexpr int MIX_CHAINS = 12;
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
  // depends on where the stack lies, and the kernel ran at 160k or 300k nonces/s from one path to another.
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

}  // namespace

constinit const Kernel KERNEL_SSE41 =
    body::make_kernel<Sse41Ops, body::Shape{3, body::Order::PAIRS, 2}>("sse41", FEATURE_SSE41);

}  // namespace orvo::pow::detail
