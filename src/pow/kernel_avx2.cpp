// The AVX2 kernel: 8 nonces per vector (lane i of vector j holds word j of nonce i), two groups of 8 in
// flight. Rotates by 16 and 8 are byte shuffles, by 12 and 7 two shifts and an or. Built with -mavx2;
// everything in it has internal linkage.
//
// What the benchmark showed on Zen 5 (one thread, nonces per second; the official library: ~65k): one
// group, operation by operation across the four G functions: ~380-400k; each G function whole, one after
// the other (fewer live values, so fewer of the 16 YMM registers spilled): ~420-440k; two groups that
// way: ~540-600k, kept; two groups interleaved operation by operation: ~400-540k; three or four groups
// spill much more and lose (~300-510k).

#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

using V = __m256i;
constexpr unsigned LANES = 8;
constexpr int GROUPS = 2;
constexpr unsigned GROUP_SIZE = LANES * GROUPS;
static_assert(GROUP_SIZE <= MAX_GROUP);

[[gnu::always_inline]] inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
[[gnu::always_inline]] inline V bxor(V a, V b) { return _mm256_xor_si256(a, b); }
[[gnu::always_inline]] inline V splat(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
[[gnu::always_inline]] inline V rotr16(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12,
                                                15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
[[gnu::always_inline]] inline V rotr8(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15,
                                                14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
template <int N>
[[gnu::always_inline]] inline V rotr(V x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
}
// Each lane's word as the big-endian number of its four bytes.
[[gnu::always_inline]] inline V byte_swap(V x) {
  return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13,
                                                14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}
// All ones in the lanes where a > b as unsigned numbers.
[[gnu::always_inline]] inline V greater_unsigned(V a, V b) {
  const V sign = splat(0x80000000u);
  return _mm256_cmpgt_epi32(bxor(a, sign), bxor(b, sign));
}

// State words of the four G functions of the column step (0) and the diagonal step (1).
constexpr int STATE_A[2][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}};
constexpr int STATE_B[2][4] = {{4, 5, 6, 7}, {5, 6, 7, 4}};
constexpr int STATE_C[2][4] = {{8, 9, 10, 11}, {10, 11, 8, 9}};
constexpr int STATE_D[2][4] = {{12, 13, 14, 15}, {15, 12, 13, 14}};

// The column or diagonal step of round R for N groups, each G function whole. Message words whose bit is
// clear in LIVE are zero and are never added.
template <int N, unsigned LIVE, int R, int STEP>
[[gnu::always_inline]] inline void half_round(V (&v)[N][16], const V (&m)[N][16]) {
  constexpr const std::uint8_t* s = MSG_SCHEDULE[R] + 8 * STEP;
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
#pragma GCC unroll 2
    for (int g = 0; g < N; ++g) {
      V& a = v[g][STATE_A[STEP][j]];
      V& b = v[g][STATE_B[STEP][j]];
      V& c = v[g][STATE_C[STEP][j]];
      V& d = v[g][STATE_D[STEP][j]];
      a = add(a, b);
      if (LIVE >> s[2 * j] & 1) a = add(a, m[g][s[2 * j]]);
      d = rotr16(bxor(d, a));
      c = add(c, d);
      b = rotr<12>(bxor(b, c));
      a = add(a, b);
      if (LIVE >> s[2 * j + 1] & 1) a = add(a, m[g][s[2 * j + 1]]);
      d = rotr8(bxor(d, a));
      c = add(c, d);
      b = rotr<7>(bxor(b, c));
    }
  }
}

template <int N, unsigned LIVE, int R>
[[gnu::always_inline]] inline void round_fn(V (&v)[N][16], const V (&m)[N][16]) {
  half_round<N, LIVE, R, 0>(v, m);
  half_round<N, LIVE, R, 1>(v, m);
}

// One compression of N groups of one-block messages of `block_len` bytes; leaves the full state in v.
template <int N, unsigned LIVE>
[[gnu::always_inline]] inline void compress(V (&v)[N][16], const V (&m)[N][16], std::uint32_t block_len) {
#pragma GCC unroll 16
  for (int g = 0; g < N; ++g) {
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) v[g][i] = splat(IV[i]);
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) v[g][8 + i] = splat(IV[i]);
    v[g][12] = _mm256_setzero_si256();
    v[g][13] = _mm256_setzero_si256();
    v[g][14] = splat(block_len);
    v[g][15] = splat(POW_FLAGS);
  }
  round_fn<N, LIVE, 0>(v, m);
  round_fn<N, LIVE, 1>(v, m);
  round_fn<N, LIVE, 2>(v, m);
  round_fn<N, LIVE, 3>(v, m);
  round_fn<N, LIVE, 4>(v, m);
  round_fn<N, LIVE, 5>(v, m);
  round_fn<N, LIVE, 6>(v, m);
}

// The group of nonces from `first`. A batch's last group may be narrower (count below the group): its
// lanes at or past `count` repeat the last nonce of the batch, so that no nonce outside the batch is hashed,
// and are never reported. That costs a whole group once per batch at most.
std::uint64_t scan_group(const BatchInput& input, std::uint64_t first, unsigned count, GroupHashes& out) {
  constexpr int N = GROUPS;
  constexpr unsigned LIVE_FIRST = 0x3FF;   // the challenge (words 0-7) and the nonce (words 8-9)
  constexpr unsigned LIVE_CHAINED = 0xFF;  // the previous hash
  const V last = splat(count - 1);
  const V first_lo = splat(static_cast<std::uint32_t>(first));
  const V first_hi = splat(static_cast<std::uint32_t>(first >> 32));
  const V lane_index = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);

  V v[N][16];
  V m[N][16];
#pragma GCC unroll 16
  for (int g = 0; g < N; ++g) {
    const V offset = _mm256_min_epu32(add(lane_index, splat(LANES * g)), last);
    const V lo = add(first_lo, offset);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) m[g][i] = splat(input.challenge[i]);
    m[g][8] = lo;
    // The carry mask is all ones (minus one) where the low word wrapped.
    m[g][9] = _mm256_sub_epi32(first_hi, greater_unsigned(first_lo, lo));
#pragma GCC unroll 16
    for (int i = 10; i < 16; ++i) m[g][i] = _mm256_setzero_si256();
  }
  compress<N, LIVE_FIRST>(v, m, FIRST_BLOCK_LEN);
  for (std::uint64_t k = 0; k < CHAINED_COMPRESSIONS; ++k) {
#pragma GCC unroll 16
    for (int g = 0; g < N; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) m[g][i] = bxor(v[g][i], v[g][i + 8]);
#pragma GCC unroll 16
      for (int i = 8; i < 16; ++i) m[g][i] = _mm256_setzero_si256();
    }
    compress<N, LIVE_CHAINED>(v, m, CHAINED_BLOCK_LEN);
  }

  std::uint64_t candidates = 0;
  const V target = splat(input.target_word0);
#pragma GCC unroll 16
  for (int g = 0; g < N; ++g) {
    const V above = greater_unsigned(byte_swap(bxor(v[g][0], v[g][8])), target);
    const auto bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(above)));
    candidates |= std::uint64_t{~bits & 0xFFu} << (LANES * g);
  }
  candidates &= ~std::uint64_t{0} >> (64 - count);
  if (candidates != 0) {
#pragma GCC unroll 16
    for (int g = 0; g < N; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) {
        _mm256_store_si256(reinterpret_cast<V*>(&out.words[i][LANES * g]), bxor(v[g][i], v[g][i + 8]));
      }
    }
  }
  return candidates;
}

// The operations of the shared kernel body (kernel_body.h) on 8 lanes.
struct Ops {
  using V = __m256i;
  static constexpr unsigned LANES = 8;
  static constexpr int MIX_CHAINS = 12;
  // Rotates by 16 and 8 move whole bytes: one shuffle. The others take two shifts and an or.
  static constexpr unsigned rotate_ops(int bits) { return bits % 8 == 0 ? 1 : 3; }

  [[gnu::always_inline]] static V add(V a, V b) { return ::orvo::pow::detail::add(a, b); }
  [[gnu::always_inline]] static V bxor(V a, V b) { return ::orvo::pow::detail::bxor(a, b); }
  [[gnu::always_inline]] static V rotr16(V x) { return ::orvo::pow::detail::rotr16(x); }
  [[gnu::always_inline]] static V rotr12(V x) { return rotr<12>(x); }
  [[gnu::always_inline]] static V rotr8(V x) { return ::orvo::pow::detail::rotr8(x); }
  [[gnu::always_inline]] static V rotr7(V x) { return rotr<7>(x); }
  [[gnu::always_inline]] static V splat(std::uint32_t x) { return ::orvo::pow::detail::splat(x); }
  [[gnu::always_inline]] static void keep(V& x) { asm volatile("" : "+v"(x)); }
};

}  // namespace

const Kernel KERNEL_AVX2 = {"avx2",
                            LANES,
                            GROUP_SIZE,
                            FEATURE_AVX2,
                            scan_group,
                            body::instructions<Ops>(body::count_group<GROUPS, body::Order::WHOLE_G>()),
                            body::run_mix<Ops>};

}  // namespace orvo::pow::detail
