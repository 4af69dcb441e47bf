// The AVX-512 kernel: 16 nonces per vector (lane i of vector j holds word j of nonce i), two groups of
// 16 in flight, native 32-bit rotates. Built with -mavx512f; everything in it has internal linkage.
//
// What the benchmark showed on Zen 5 (one thread, nonces per second; the official library: ~65k):
// - a plain 16-lane loop: ~1.2M, already free of spills, with the rounds fully unrolled by the templates
//   and the constant inputs of each compression's round 1 folded by the compiler;
// - leaving out the message words that are always zero (8 to 15 of the chained compressions, 10 to 15
//   of the first): +8 to 10% on one group (one add in fourteen), +23% on two (fewer registers spilled);
// - two groups interleaved operation by operation: +45% (~1.3M to ~1.9-2.0M). A 16-lane compression is
//   a chain of dependent one-cycle operations only four G functions wide; the second group fills the
//   idle ports. Three or four groups spill the 32 ZMM registers and lose (~1.0M and ~0.6M);
// - the G functions of the two groups one after another instead of interleaved: ~1.4 to 1.7M, dropped;
// - starting the first compression from the part of round 1 that is the same for every lane (the
//   challenge words): no measurable change, as expected of 1/7 of one compression in 101; dropped.

// GCC 12's AVX-512 intrinsics read a deliberately uninitialised vector (_mm512_undefined_epi32), and its
// own -Wuninitialized and -Wmaybe-uninitialized then flag every rotate and min (GCC bug 105593).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "pow/kernel.h"
#include "pow/kernel_body.h"

namespace orvo::pow::detail {
namespace {

using V = __m512i;
constexpr unsigned LANES = 16;
constexpr int GROUPS = 2;
constexpr unsigned GROUP_SIZE = LANES * GROUPS;
static_assert(GROUP_SIZE <= MAX_GROUP);

[[gnu::always_inline]] inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
[[gnu::always_inline]] inline V bxor(V a, V b) { return _mm512_xor_si512(a, b); }
[[gnu::always_inline]] inline V splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
template <int N>
[[gnu::always_inline]] inline V rotr(V x) {
  return _mm512_ror_epi32(x, N);
}

// Each lane's word as the big-endian number of its four bytes: bytes 0 and 2 come from the left rotate
// by 8, bytes 1 and 3 from the right one.
[[gnu::always_inline]] inline V byte_swap(V x) {
  constexpr int SELECT = 0xCA;  // a ? b : c
  return _mm512_ternarylogic_epi32(splat(0x00FF00FF), _mm512_rol_epi32(x, 8), _mm512_ror_epi32(x, 8), SELECT);
}

// State words of the four G functions of the column step (0) and the diagonal step (1).
constexpr int STATE_A[2][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}};
constexpr int STATE_B[2][4] = {{4, 5, 6, 7}, {5, 6, 7, 4}};
constexpr int STATE_C[2][4] = {{8, 9, 10, 11}, {10, 11, 8, 9}};
constexpr int STATE_D[2][4] = {{12, 13, 14, 15}, {15, 12, 13, 14}};

// The column or diagonal step of round R for N groups, one operation at a time across the four G
// functions of every group, so that the groups' dependency chains overlap. Message words whose bit is
// clear in LIVE are zero and are never added.
template <int N, unsigned LIVE, int R, int STEP>
[[gnu::always_inline]] inline void half_round(V (&v)[N][16], const V (&m)[N][16]) {
  constexpr const std::uint8_t* s = MSG_SCHEDULE[R] + 8 * STEP;
  constexpr const int* A = STATE_A[STEP];
  constexpr const int* B = STATE_B[STEP];
  constexpr const int* C = STATE_C[STEP];
  constexpr const int* D = STATE_D[STEP];
#define ORVO_EACH(statement)                                           \
  _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {                \
    _Pragma("GCC unroll 2") for (int g = 0; g < N; ++g) { statement; } \
  }
  ORVO_EACH(v[g][A[j]] = add(v[g][A[j]], v[g][B[j]]));
  ORVO_EACH(if (LIVE >> s[2 * j] & 1) v[g][A[j]] = add(v[g][A[j]], m[g][s[2 * j]]));
  ORVO_EACH(v[g][D[j]] = rotr<16>(bxor(v[g][D[j]], v[g][A[j]])));
  ORVO_EACH(v[g][C[j]] = add(v[g][C[j]], v[g][D[j]]));
  ORVO_EACH(v[g][B[j]] = rotr<12>(bxor(v[g][B[j]], v[g][C[j]])));
  ORVO_EACH(v[g][A[j]] = add(v[g][A[j]], v[g][B[j]]));
  ORVO_EACH(if (LIVE >> s[2 * j + 1] & 1) v[g][A[j]] = add(v[g][A[j]], m[g][s[2 * j + 1]]));
  ORVO_EACH(v[g][D[j]] = rotr<8>(bxor(v[g][D[j]], v[g][A[j]])));
  ORVO_EACH(v[g][C[j]] = add(v[g][C[j]], v[g][D[j]]));
  ORVO_EACH(v[g][B[j]] = rotr<7>(bxor(v[g][B[j]], v[g][C[j]])));
#undef ORVO_EACH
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
    v[g][12] = _mm512_setzero_si512();
    v[g][13] = _mm512_setzero_si512();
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
  const V lane_index = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);

  V v[N][16];
  V m[N][16];
#pragma GCC unroll 16
  for (int g = 0; g < N; ++g) {
    const V offset = _mm512_min_epu32(add(lane_index, splat(LANES * g)), last);
    const V lo = add(first_lo, offset);
    const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, first_lo);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) m[g][i] = splat(input.challenge[i]);
    m[g][8] = lo;
    m[g][9] = _mm512_mask_add_epi32(first_hi, carry, first_hi, splat(1));
#pragma GCC unroll 16
    for (int i = 10; i < 16; ++i) m[g][i] = _mm512_setzero_si512();
  }
  compress<N, LIVE_FIRST>(v, m, FIRST_BLOCK_LEN);
  for (std::uint64_t k = 0; k < CHAINED_COMPRESSIONS; ++k) {
#pragma GCC unroll 16
    for (int g = 0; g < N; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) m[g][i] = bxor(v[g][i], v[g][i + 8]);
#pragma GCC unroll 16
      for (int i = 8; i < 16; ++i) m[g][i] = _mm512_setzero_si512();
    }
    compress<N, LIVE_CHAINED>(v, m, CHAINED_BLOCK_LEN);
  }

  std::uint64_t candidates = 0;
  const V target = splat(input.target_word0);
#pragma GCC unroll 16
  for (int g = 0; g < N; ++g) {
    const V word0 = byte_swap(bxor(v[g][0], v[g][8]));
    candidates |= std::uint64_t{_mm512_cmple_epu32_mask(word0, target)} << (LANES * g);
  }
  candidates &= ~std::uint64_t{0} >> (64 - count);
  if (candidates != 0) {
#pragma GCC unroll 16
    for (int g = 0; g < N; ++g) {
#pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) _mm512_store_si512(&out.words[i][LANES * g], bxor(v[g][i], v[g][i + 8]));
    }
  }
  return candidates;
}

// The operations of the shared kernel body (kernel_body.h) on 16 lanes.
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

const Kernel KERNEL_AVX512 = {"avx512",
                              LANES,
                              GROUP_SIZE,
                              FEATURE_AVX512,
                              scan_group,
                              body::instructions<Avx512Ops>(body::count_group<GROUPS, body::Order::ACROSS>()),
                              body::run_mix<Avx512Ops>};

}  // namespace orvo::pow::detail
