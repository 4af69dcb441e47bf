// The SSE4.1 kernel: 4 nonces per vector (lane i of vector j holds word j of nonce i). Rotates by 16 and 8
// are byte shuffles, by 12 and 7 two shifts and an or. Built with -msse4.1; everything in it has internal
// linkage.
#include <immintrin.h>

#include "mining/pow/kernel.h"

namespace orvo::pow::detail {
namespace {

using V = __m128i;

[[gnu::always_inline]] inline V add(V a, V b) { return _mm_add_epi32(a, b); }
[[gnu::always_inline]] inline V bxor(V a, V b) { return _mm_xor_si128(a, b); }
[[gnu::always_inline]] inline V splat(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
// _mm_set_epi8 lists bytes from 15 down to 0, so bytes 0 to 3 of each lane take source bytes 2, 3,
// 0, 1: 0x11223344 becomes 0x33441122.
[[gnu::always_inline]] inline V rotr16(V x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
[[gnu::always_inline]] inline V rotr8(V x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
template <int N>
[[gnu::always_inline]] inline V rotr(V x) {
  return _mm_or_si128(_mm_srli_epi32(x, N), _mm_slli_epi32(x, 32 - N));
}
// Reverses the bytes in each lane, 0x11223344 to 0x44332211, so that comparing lanes as numbers
// compares the hash bytes in order.
[[gnu::always_inline]] inline V byte_swap(V x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3));
}

// Row 0 holds the columns, row 1 the diagonals: G 0 of row 1 mixes words 0, 5, 10 and 15. The four
// G functions of a row share no state word, so their operations may be interleaved freely.
constexpr int STATE_A[2][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}};
constexpr int STATE_B[2][4] = {{4, 5, 6, 7}, {5, 6, 7, 4}};
constexpr int STATE_C[2][4] = {{8, 9, 10, 11}, {10, 11, 8, 9}};
constexpr int STATE_D[2][4] = {{12, 13, 14, 15}, {15, 12, 13, 14}};

// The column step (STEP 0) or diagonal step (STEP 1) of round R, on the G functions selected by COLS, for
// N vectors of lanes at once. Message words whose bit is clear in LIVE are zero: they are never added.
template <bool GM, int N, unsigned LIVE, int R, int STEP, unsigned COLS = 0xF>
[[gnu::always_inline]] inline void half_round(V (&v)[N][16], const V (&m)[N][16]) {
  constexpr const std::uint8_t* s = MSG_SCHEDULE[R] + 8 * STEP;
  constexpr const int* A = STATE_A[STEP];
  constexpr const int* B = STATE_B[STEP];
  constexpr const int* C = STATE_C[STEP];
  constexpr const int* D = STATE_D[STEP];
// Wraps each single operation in its own loops over j and g, so it finishes for every selected G
// and vector before the next operation starts.
#define ORVO_EACH(statement)                                 \
  _Pragma("GCC unroll 4") for (int j = 0; j < 4; ++j) {      \
    if ((COLS >> j & 1) == 0) continue;                      \
    _Pragma("GCC unroll 4") for (int g = 0; g < N; ++g) {    \
      statement;                                             \
    }                                                        \
  }
#define ORVO_PLAIN(statement) statement;
  // The order of these operations within one G is fixed, as each reads what the previous ones
  // wrote. LIVE and COLS are template constants, so the tests on them can be settled at compile
  // time once the loops are unrolled.
  #define ORVO_G_STEPS(X) X(v[g][A[j]] = add(v[g][A[j]], v[g][B[j]])) X(if (LIVE >> s[2 * j] & 1) v[g][A[j]] = add(v[g][A[j]], m[g][s[2 * j]])) X(v[g][D[j]] = rotr16(bxor(v[g][D[j]], v[g][A[j]]))) X(v[g][C[j]] = add(v[g][C[j]], v[g][D[j]])) X(v[g][B[j]] = rotr<12>(bxor(v[g][B[j]], v[g][C[j]]))) X(v[g][A[j]] = add(v[g][A[j]], v[g][B[j]])) X(if (LIVE >> s[2 * j + 1] & 1) v[g][A[j]] = add(v[g][A[j]], m[g][s[2 * j + 1]])) X(v[g][D[j]] = rotr8(bxor(v[g][D[j]], v[g][A[j]]))) X(v[g][C[j]] = add(v[g][C[j]], v[g][D[j]])) X(v[g][B[j]] = rotr<7>(bxor(v[g][B[j]], v[g][C[j]])))
  // Both branches compute the same state; this one completes a G on all N vectors before starting
  // the next G.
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

// Starts at schedule row 1 because hash_lanes handles row 0 itself, in a different way for the
// first block than for the chained ones.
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
    v[g][12] = _mm_setzero_si128();
    v[g][13] = _mm_setzero_si128();
    v[g][14] = splat(block_len);
    v[g][15] = splat(POW_FLAGS);
  }
}

// Lanes at or past `count` repeat the last nonce of the group, so no nonce outside the batch is hashed.
template <int N, bool GM>
[[gnu::always_inline]] inline std::uint64_t hash_lanes(const BatchInput& input, std::uint64_t first,
                                                         unsigned count, GroupHashes& out) {
  // `count` must be from 1 to 4 * N: zero would wrap here and make the final mask shift by 64,
  // which is undefined.
  const V last = splat(count - 1);
  const V first_lo = splat(static_cast<std::uint32_t>(first));
  const V first_hi = splat(static_cast<std::uint32_t>(first >> 32));
  // SSE4.1 compares 32-bit lanes only as signed; flipping the top bit of both sides gives the
  // unsigned order.
  const V sign = splat(0x80000000u);
  const V lane_index = _mm_set_epi32(3, 2, 1, 0);
  const V zero = _mm_setzero_si128();

  V v[N][16];
  V m[N][16];
  for (int g = 0; g < N; ++g) {
    // With N = 1 and count = 3 the offsets are 0, 1, 2, 2.
    const V offset = _mm_min_epu32(add(lane_index, splat(4u * g)), last);
    // The sum wrapped exactly when it is below first_lo: 0xFFFFFFFE plus 3 gives 1.
    const V lo = add(first_lo, offset);
    // All ones in the lanes where the low word wrapped: subtracting it carries into the high word.
    const V carry = _mm_cmpgt_epi32(bxor(first_lo, sign), bxor(lo, sign));
    for (int i = 0; i < 8; ++i) m[g][i] = splat(input.challenge[i]);
    m[g][8] = lo;
    m[g][9] = _mm_sub_epi32(first_hi, carry);
    for (int i = 10; i < 16; ++i) m[g][i] = zero;
    for (int i = 0; i < 16; ++i) v[g][i] = splat(input.round1[i]);
  }
  // round1 supplies the state with the rest of the first round already done; only G 0 of the
  // diagonal step is left to run, hence the column mask 0x1.
  half_round<GM, N, 0x3FF, 0, 1, 0x1>(v, m);
  later_rounds<GM, N, 0x3FF>(v, m);

  for (int k = 0; k < 100; ++k) {
    for (int g = 0; g < N; ++g) {
      // The hash so far becomes the next message, so this must precede initial_state, which
      // overwrites v. Words 8 and 9 still hold the nonce here; the 0xFF mask below keeps them out
      // of the chained blocks.
      for (int i = 0; i < 8; ++i) m[g][i] = bxor(v[g][i], v[g][i + 8]);
    }
    initial_state<N>(v, CHAINED_BLOCK_LEN);
    round_fn<GM, N, 0xFF, 0>(v, m);
    later_rounds<GM, N, 0xFF>(v, m);
  }

  std::uint64_t candidates = 0;
  const V target = splat(input.target_word0);
  for (int g = 0; g < N; ++g) {
    const V word0 = byte_swap(bxor(v[g][0], v[g][8]));
    // There is no unsigned "less or equal" either: the maximum equals the target exactly when
    // word0 is not above it. A tie stays a candidate, as only the first word is compared here.
    const V not_above = _mm_cmpeq_epi32(_mm_max_epu32(word0, target), target);
    // Gathers the top bit of each lane, lane 0 in bit 0, so bit i of the result stands for nonce
    // first + i.
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(not_above)));
    candidates |= std::uint64_t{bits} << (4 * g);
  }
  // Drops the lanes that repeat the last nonce: count = 3 keeps the mask 0b111.
  candidates &= ~std::uint64_t{0} >> (64 - count);
  // `out` is written only when some lane is a candidate, so after a return of 0 it holds nothing
  // from this group. The stores need 16-byte alignment, and the words go out without the byte
  // swap.
  if (candidates != 0) {
    for (int g = 0; g < N; ++g) {
      for (int i = 0; i < 8; ++i) {
        _mm_store_si128(reinterpret_cast<V*>(&out.words[i][4 * g]), bxor(v[g][i], v[g][i + 8]));
      }
    }
  }
  return candidates;
}

// A short group runs on fewer vectors: with N = 4, a count of 7 takes two vectors and a count of 9
// takes all four.
template <int N, bool GM = false>
std::uint64_t scan_group(const BatchInput& input, std::uint64_t first, unsigned count, GroupHashes& out) {
  if (N > 1 && count <= 4) return hash_lanes<1, GM>(input, first, count, out);
  if (N > 2 && count <= 8) return hash_lanes<2, GM>(input, first, count, out);
  return hash_lanes<N, GM>(input, first, count, out);
}

}  // namespace

// The third field is 4 times the N given to scan_group; the two must change together, since
// hash_lanes covers no more than 4 * N nonces.
const Kernel KERNEL_SSE41 = {"sse41", 4, 4, FEATURE_SSE41, scan_group<1>};

// A const object at namespace scope is internal to its file by default; this declaration gives the
// table external linkage.
extern const Kernel KERNEL_SSE41_VARIANTS[];
const Kernel KERNEL_SSE41_VARIANTS[] = {
    {"sse41-x2", 4, 8, FEATURE_SSE41, scan_group<2>},
    {"sse41-x4", 4, 16, FEATURE_SSE41, scan_group<4>},
    {"sse41-gmajor", 4, 4, FEATURE_SSE41, scan_group<1, true>},
    {"sse41-x2-gmajor", 4, 8, FEATURE_SSE41, scan_group<2, true>},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace orvo::pow::detail
