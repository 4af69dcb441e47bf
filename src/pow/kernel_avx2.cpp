// SPDX-License-Identifier: Apache-2.0
// The AVX2 kernel: 8 nonces per vector (lane i of vector j holds word j of nonce i), three groups of 8 in
// flight, each two G functions behind the one before. Rotates by 16 and 8 are byte shuffles, by 12 and 7
// two shifts and an or. Built with -mavx2; the kernel body (kernel_body.h) and everything here have
// internal linkage, and the descriptor is all this file exports.
//
// What the benchmark showed on Zen 5 (one thread, nonces per second; the official library: ~65k): one
// group, operation by operation across the four G functions: ~380-400k; each G function whole, one after
// the other (fewer live values, so fewer of the 16 YMM registers spilled): ~420-440k; two groups that
// way: ~540-600k; two groups interleaved operation by operation: ~400-540k; three or four groups
// spill much more and lose (~300-510k).
// Then, as a share of the core's limit (the benchmark's table), same minutes, same machine:
// - Order::PAIRS (G function j of both groups, then state and messages to memory): 72% -> 81-83%, kept.
//   GCC had been storing words to the stack only to read them back as the next operand;
// - rotates by 16 and 8 as shifts instead of byte shuffles: 426k -> 373k nonces/s, dropped;
// - adding the message word before b: no change; three groups in pairs: no change (71% vs 73%);
// - GCC options: -fschedule-insns -fsched-pressure lose (68-69% vs 71-74%); -fira-algorithm=priority
//   +2 to 3 points, within the noise, dropped; -fira-region=one, -O2, -fno-schedule-insns2: no change;
// - Clang 14 makes of the same code about the same share (75%) with five times GCC's stack accesses.
// The shares above are of an earlier limit, which spills in the mix's own code held down: with the mix
// in registers the same kernel read 68% instead of 81%. Since then, each change against the build before
// it, in runs of the two builds taken in turn (ratios of nonces per second, pair by pair):
// - the group scan inlined into its caller, so the byte orders stay in registers instead of a store and
//   reload at each barrier: 1.02-1.03, kept;
// - the second group two G functions behind the first: 1.06-1.10 (one behind: 1.02-1.04, three: 0.98-1.03,
//   four: 0.99-1.02), kept;
// - three groups, the same way: 1.06-1.11; four groups: 0.62-0.79; three groups one G function apart:
//   0.71-0.77. Kept three, two apart;
// - loop heads aligned to 64 bytes: no change of its own; kept, because without it a build's speed
//   depended on where the linker put the loop (the same three-group object, against the same build,
//   measured 1.06-1.11 in one binary and 0.88-1.06 in another);
// - the rotate by 16 as two word shuffles (vpshuflw and vpshufhw run on all four vector pipes of this
//   core, byte shuffles and shifts on two each, and it frees a register): 0.98 with two groups, 0.95
//   with three, dropped;
// - Clang 16: 541k against GCC's 556k in the same minutes, dropped.
// All of these together, three runs of the table each, taken in turn: 66-69% -> 72-80% of the limit.
// Tried since, each against that build, over fresh copies of the two binaries taken in turn:
// - the rounds as a loop, one round an iteration with the message words picked at run time (a hot loop
//   of 650 instructions instead of 3,855, but the always-zero message words are added too: 5% more
//   instructions a nonce): 0.91-0.98, median 0.92, in the host's quiet minutes, dropped. In its slow
//   minutes (both builds at 55-65% of the limit) the two were even, and in one series two fresh copies
//   of this build in four ran at 35% of the limit while the loop's copies taken between them ran at
//   75%: the small loop escapes what sometimes slows the large one down, but on a quiet core it loses;
// - segments of two G functions of each group: 0.91-0.93 with two groups two apart, 0.88-0.91 four
//   apart, 0.75-0.86 not apart, 0.69-0.86 with three groups; dropped.

#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

struct Avx2Ops {
  using V = __m256i;
  static constexpr unsigned LANES = 8;
  static constexpr int MIX_CHAINS = 12;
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
  // depends on where the stack lies, and the kernel ran at 160k or 300k nonces/s from one path to another.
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

}  // namespace

constinit const Kernel KERNEL_AVX2 =
    body::make_kernel<Avx2Ops, body::Shape{3, body::Order::PAIRS, 2}>("avx2", FEATURE_AVX2);

}  // namespace orvo::pow::detail
