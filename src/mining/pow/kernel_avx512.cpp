// The AVX-512 kernel: 16 nonces per vector (lane i of vector j holds word j of nonce i), two vectors in
// flight, native 32-bit rotates. Built with -mavx512f; everything in it has internal linkage.
// GCC 12's AVX-512 intrinsics read a deliberately uninitialised vector (_mm512_undefined_epi32) and its
// own -Wuninitialized and -Wmaybe-uninitialized then flag every rotate and min (GCC bug 105593, fixed in GCC 13).
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include "mining/pow/kernel.h"

namespace orvo::pow::detail {
namespace {

using V = __m512i;

[[gnu::always_inline]] inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
[[gnu::always_inline]] inline V bxor(V a, V b) { return _mm512_xor_si512(a, b); }
[[gnu::always_inline]] inline V splat(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
template <int N>
[[gnu::always_inline]] inline V rotr(V x) {
  return _mm512_ror_epi32(x, N);
}

// Lane i of the result holds lane i's first hash word as the big-endian number of its first four bytes.
[[gnu::always_inline]] inline V byte_swap(V x) {
  // Bytes 0 and 2 come from the left rotate, bytes 1 and 3 from the right one.
  constexpr int SELECT = 0xCA;  // a ? b : c
  return _mm512_ternarylogic_epi32(splat(0x00FF00FF), _mm512_rol_epi32(x, 8), _mm512_ror_epi32(x, 8), SELECT);
}

constexpr int STATE_A[2][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}};
constexpr int STATE_B[2][4] = {{4, 5, 6, 7}, {5, 6, 7, 4}};
constexpr int STATE_C[2][4] = {{8, 9, 10, 11}, {10, 11, 8, 9}};
constexpr int STATE_D[2][4] = {{12, 13, 14, 15}, {15, 12, 13, 14}};

// The column step (STEP 0) or diagonal step (STEP 1) of round R, on the G functions selected by COLS, for
// N vectors of lanes at once, one operation at a time across all of them so that they overlap.
// Message words whose bit is clear in LIVE are zero: they are never added.
template <bool GM, int N, unsigned LIVE, int R, int STEP, unsigned COLS = 0xF>
[[gnu::always_inline]] inline void half_round(V (&v)[N][16], const V (&m)[N][16]) {
  constexpr const std::uint8_t* s = MSG_SCHEDULE[R] + 8 * STEP;
  constexpr const int* A = STATE_A[STEP];
  constexpr const int* B = STATE_B[STEP];
  constexpr const int* C = STATE_C[STEP];
  constexpr const int* D = STATE_D[STEP];
#define ORVO_EACH(statement)                                 \
  _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {      \
    if ((COLS >> j & 1) == 0) continue;                      \
    _Pragma("GCC unroll 4") for (int g = 0; g < N; ++g) {    \
      statement;                                             \
    }                                                        \
  }
#define ORVO_PLAIN(statement) statement;
  #define ORVO_G_STEPS(X) X(v[g][A[j]] = add(v[g][A[j]], v[g][B[j]])) X(if (LIVE >> s[2 * j] & 1) v[g][A[j]] = add(v[g][A[j]], m[g][s[2 * j]])) X(v[g][D[j]] = rotr<16>(bxor(v[g][D[j]], v[g][A[j]]))) X(v[g][C[j]] = add(v[g][C[j]], v[g][D[j]])) X(v[g][B[j]] = rotr<12>(bxor(v[g][B[j]], v[g][C[j]]))) X(v[g][A[j]] = add(v[g][A[j]], v[g][B[j]])) X(if (LIVE >> s[2 * j + 1] & 1) v[g][A[j]] = add(v[g][A[j]], m[g][s[2 * j + 1]])) X(v[g][D[j]] = rotr<8>(bxor(v[g][D[j]], v[g][A[j]]))) X(v[g][C[j]] = add(v[g][C[j]], v[g][D[j]])) X(v[g][B[j]] = rotr<7>(bxor(v[g][B[j]], v[g][C[j]])))
  if constexpr (GM) {
    _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {
      if ((COLS >> j & 1) == 0) continue;
      _Pragma("GCC unroll 4") for (int g = 0; g < N; ++g) { ORVO_G_STEPS(ORVO_PLAIN) }
    }
  } else {
    ORVO_G_STEPS(ORVO_EACH)
  }
#undef ORVO_G_STEPS
#undef ORVO_PLAIN
#undef ORVO_EACH
}

template <bool GM, int N, unsigned LIVE, int R>
[[gnu::always_inline]] inline void round_fn(V (&v)[N][16], const V (&m)[N][16]) {
  half_round<GM, N, LIVE, R, 0>(v, m);
  half_round<GM, N, LIVE, R, 1>(v, m);
}

// Rounds 2 to 7.
template <bool GM, int N, unsigned LIVE>
[[gnu::always_inline]] inline void later_rounds(V (&v)[N][16], const V (&m)[N][16]) {
  round_fn<GM, N, LIVE, 1>(v, m);
  round_fn<GM, N, LIVE, 2>(v, m);
  round_fn<GM, N, LIVE, 3>(v, m);
  round_fn<GM, N, LIVE, 4>(v, m);
  round_fn<GM, N, LIVE, 5>(v, m);
  round_fn<GM, N, LIVE, 6>(v, m);
}

template <int N>
[[gnu::always_inline]] inline void initial_state(V (&v)[N][16], std::uint32_t block_len) {
  for (int g = 0; g < N; ++g) {
    for (int i = 0; i < 8; ++i) v[g][i] = splat(IV[i]);
    for (int i = 0; i < 4; ++i) v[g][8 + i] = splat(IV[i]);
    v[g][12] = _mm512_setzero_si512();
    v[g][13] = _mm512_setzero_si512();
    v[g][14] = splat(block_len);
    v[g][15] = splat(POW_FLAGS);
  }
}

struct Options {
  bool midstate;   // start the first compression from the batch's precomputed part of round 1
  bool skip_zero;  // leave out the message words that are always zero
  bool g_major = false;
};

// The 16 * N nonces from `first` (lanes at or past `count` repeat the last nonce of the group, so no
// nonce outside the batch is hashed).
template <int N, Options O, bool GM = O.g_major>
[[gnu::always_inline]] inline std::uint64_t hash_lanes(const BatchInput& input, std::uint64_t first,
                                                         unsigned count, GroupHashes& out) {
  const V last = splat(count - 1);
  const V first_lo = splat(static_cast<std::uint32_t>(first));
  const V first_hi = splat(static_cast<std::uint32_t>(first >> 32));
  const V lane_index = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  V zero = _mm512_setzero_si512();
  if constexpr (!O.skip_zero) __asm__("" : "+v"(zero));  // hide the zeros from the compiler
  constexpr unsigned LIVE_FIRST = O.skip_zero ? 0x3FF : 0xFFFF;
  constexpr unsigned LIVE_CHAINED = O.skip_zero ? 0xFF : 0xFFFF;

  V v[N][16];
  V m[N][16];
  for (int g = 0; g < N; ++g) {
    const V offset = _mm512_min_epu32(add(lane_index, splat(16u * g)), last);
    const V lo = add(first_lo, offset);
    const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, first_lo);
    for (int i = 0; i < 8; ++i) m[g][i] = splat(input.challenge[i]);
    m[g][8] = lo;
    m[g][9] = _mm512_mask_add_epi32(first_hi, carry, first_hi, splat(1));
    for (int i = 10; i < 16; ++i) m[g][i] = zero;
  }
  if constexpr (O.midstate) {
    for (int g = 0; g < N; ++g) {
      for (int i = 0; i < 16; ++i) v[g][i] = splat(input.round1[i]);
    }
    half_round<GM, N, LIVE_FIRST, 0, 1, 0x1>(v, m);
  } else {
    initial_state<N>(v, FIRST_BLOCK_LEN);
    round_fn<GM, N, LIVE_FIRST, 0>(v, m);
  }
  later_rounds<GM, N, LIVE_FIRST>(v, m);

  for (int k = 0; k < 100; ++k) {
    for (int g = 0; g < N; ++g) {
      for (int i = 0; i < 8; ++i) m[g][i] = bxor(v[g][i], v[g][i + 8]);
      for (int i = 8; i < 16; ++i) m[g][i] = zero;
    }
    initial_state<N>(v, CHAINED_BLOCK_LEN);
    round_fn<GM, N, LIVE_CHAINED, 0>(v, m);
    later_rounds<GM, N, LIVE_CHAINED>(v, m);
  }

  std::uint64_t candidates = 0;
  const V target = splat(input.target_word0);
  for (int g = 0; g < N; ++g) {
    const V word0 = byte_swap(bxor(v[g][0], v[g][8]));
    candidates |= static_cast<std::uint64_t>(_mm512_cmple_epu32_mask(word0, target)) << (16 * g);
  }
  candidates &= ~std::uint64_t{0} >> (64 - count);
  if (candidates != 0) {
    for (int g = 0; g < N; ++g) {
      for (int i = 0; i < 8; ++i) _mm512_store_si512(&out.words[i][16 * g], bxor(v[g][i], v[g][i + 8]));
    }
  }
  return candidates;
}

template <int N, Options O>
std::uint64_t scan_group(const BatchInput& input, std::uint64_t first, unsigned count, GroupHashes& out) {
  if (N > 1 && count <= 16) return hash_lanes<1, O>(input, first, count, out);
  if (N > 2 && count <= 32) return hash_lanes<2, O>(input, first, count, out);
  return hash_lanes<N, O>(input, first, count, out);
}

}  // namespace

const Kernel KERNEL_AVX512 = {"avx512", 16, 32, FEATURE_AVX512, scan_group<2, Options{true, true}>};

// Variants measured by the benchmark while tuning.
extern const Kernel KERNEL_AVX512_VARIANTS[];
const Kernel KERNEL_AVX512_VARIANTS[] = {
    {"avx512-plain", 16, 16, FEATURE_AVX512, scan_group<1, Options{false, false}>},
    {"avx512-zero", 16, 16, FEATURE_AVX512, scan_group<1, Options{false, true}>},
    {"avx512-zero-mid", 16, 16, FEATURE_AVX512, scan_group<1, Options{true, true}>},
    {"avx512-x2-zero", 16, 32, FEATURE_AVX512, scan_group<2, Options{false, true}>},
    {"avx512-x2-zero-mid", 16, 32, FEATURE_AVX512, scan_group<2, Options{true, true}>},
    {"avx512-x3-zero-mid", 16, 48, FEATURE_AVX512, scan_group<3, Options{true, true}>},
    {"avx512-x4-zero-mid", 16, 64, FEATURE_AVX512, scan_group<4, Options{true, true}>},
    {"avx512-gmajor", 16, 16, FEATURE_AVX512, scan_group<1, Options{true, true, true}>},
    {"avx512-x2-gmajor", 16, 32, FEATURE_AVX512, scan_group<2, Options{true, true, true}>},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace orvo::pow::detail
