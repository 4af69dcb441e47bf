// SPDX-License-Identifier: Apache-2.0
// The AVX2 kernel: 8 nonces per vector (lane i of vector j holds word j of nonce i), three groups of 8 in
// flight, each one G function behind the one before. Rotates by 16 and 8 are byte shuffles, by 12 and 7
// two shifts and an or. Built with -mavx2; the kernel body (kernel_body.h) and everything here have
// internal linkage, and the descriptor is all this file exports.
//
// Why this shape: with 16 registers a group's sixteen state words cannot stay in registers, so the state
// lives in memory and one G function of each group at a time is in registers (Order::PAIRS), its message
// words and state words added straight from memory; three groups offer twelve dependency chains, and each
// runs one G function behind the one before so that the groups do not all reach the end of a half round
// at once. The byte orders of the shuffles are held in registers (see at_barrier). At 764 stores an
// iteration AVX2 and SSE4.1 both stopped at 78-80% of their limit, and each store taken out since brought
// them closer, so a state word goes to memory only where a later G function reads it from there: the
// words a compression starts from, the two words one half round passes to the next in registers (the one
// its last G function shares with the next one's first, and the c word of its third) and the feed-forward
// never do (kernel_body.h). Held any longer, a word costs more in registers than it saves in stores.
// Every shape and option tried, with what it measured: bench/kernel_attempts.md.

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
  // depends on where the stack lies, and the kernel ran at half its speed or at full speed from one path to
  // another.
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

constexpr body::Shape SHAPE{3, body::Order::PAIRS, 1, true};
// Its hot loop spans several pages: see Kernel::other_copy.
constinit const Kernel OTHER_COPY = body::make_kernel<Avx2Ops, SHAPE, 1>("avx2", FEATURE_AVX2);

}  // namespace

constinit const Kernel KERNEL_AVX2 = body::make_kernel<Avx2Ops, SHAPE>("avx2", FEATURE_AVX2, &OTHER_COPY);

}  // namespace orvo::pow::detail
