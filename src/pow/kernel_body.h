// SPDX-License-Identifier: Apache-2.0
// The SIMD kernels' code, written once: rounds, compression, group scan, the count of their operations and
// their dependency chains, and the loops the benchmark measures a core's limits with. Everything is a
// template over an operations type, and everything is in an anonymous namespace: each kernel file includes
// this header, defines its operations and is compiled with its own instruction-set flags, so it gets its own
// copy of every function, and the linker can never hand one file's AVX-512 code to another file's caller.
//
// An operations type provides:
//   V, LANES                      a vector of LANES 32-bit words
//   add, bxor                     (V, V) -> V, one instruction each
//   rotr16, rotr12, rotr8, rotr7  (V) -> V, each rotate right by its amount
//   rotate_ops(bits)              constexpr: instructions the rotate by `bits` takes
//   splat(word), zero()           a vector of equal words (constants: no instruction in the rounds)
//   nonce_words(first_lo, first_hi, last, vector, lo, hi)
//                                 words 8 and 9 of vector `vector`'s lanes: nonce first + min(lane, last)
//   candidates(word0, target)     lane bits whose word, read big-endian, is not above the target's
//   store(words, x)               x to words[0 .. LANES)
//   keep(x)                       an empty barrier: x is live in a register here
//   at_barrier()                  (Order::PAIRS) called where the state goes to memory
//   MIX_CHAINS                    independent values the unbounded instruction mix runs on (see mix_step)
//   CONSTANTS_IN_FRAME            (optional) keep the compression's start words in the frame (StartWords)
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "pow/kernel.h"

namespace orvo::pow::detail {
namespace {
namespace body {

constexpr int ROUNDS = static_cast<int>(std::size(MSG_SCHEDULE));
// Message words that are not always zero: the challenge (words 0-7) and the nonce (words 8-9) of the first
// compression, the previous hash (words 0-7) of the chained ones. Zero words are never added.
constexpr unsigned LIVE_FIRST = 0x3FF;
constexpr unsigned LIVE_CHAINED = 0xFF;

// State words of the four G functions of the column step (0) and the diagonal step (1).
constexpr int STATE_A[2][4] = {{0, 1, 2, 3}, {0, 1, 2, 3}};
constexpr int STATE_B[2][4] = {{4, 5, 6, 7}, {5, 6, 7, 4}};
constexpr int STATE_C[2][4] = {{8, 9, 10, 11}, {10, 11, 8, 9}};
constexpr int STATE_D[2][4] = {{12, 13, 14, 15}, {15, 12, 13, 14}};

// The order of the rounds' operations for N groups of vectors. The rounds are cut into segments, each
// written one operation at a time across its G functions.
enum class Order {
  // A segment is a half round: its four G functions of every group. The longest independent runs, the
  // most live values. Wins where registers are plenty (32 ZMM).
  ACROSS,
  // A segment is one G function of every group; then the state and the messages go to memory (a compiler
  // barrier), so that only those G functions' words compete for registers and the messages are added
  // straight from memory.
  PAIRS,
};

// How a kernel lays out its work: the number of groups of vectors hashed together (their dependency chains
// interleave), the order of the rounds' operations and how far apart the groups run.
struct Shape {
  int groups;
  Order order;
  // G functions by which each group runs behind the one before it (a whole number of segments): the
  // groups' dependency chains then reach the ends of their half rounds at different times.
  int skew = 0;
  // Whether the c word of a half round's third G function passes to the next half round's first in a
  // register rather than through the state in memory (see g_operation).
  bool pass_c = false;
  // Whether the chained compressions address the words in memory from base registers with 1-byte
  // displacements (ShortAddressed) rather than from the stack pointer with 4-byte ones.
  bool short_addresses = false;
};

template <class Ops>
using Vec = typename Ops::V;

// Sixteen words of one group in memory (its state or its message), reached through base registers that
// each point into the middle of 256 bytes of them, so that every word is a 1-byte displacement away: an
// instruction that reads a word from memory is then 3 bytes shorter than one 4 bytes from the stack
// pointer, and a hot loop of the same instructions in fewer bytes fits a smaller op cache. The bases
// come from restrict parameters (chained_compressions): bases the compiler cannot relate to each other
// could alias as far as it knows, and it then stored and reloaded every word at every operation.
template <class Ops>
struct ShortAddressed {
  using V = Vec<Ops>;
  static constexpr int PER_BASE = 256 / static_cast<int>(sizeof(V));
  static constexpr int BASES = 16 / PER_BASE;
  V* base[BASES];
  [[gnu::always_inline]] V& operator[](int i) const {
    return base[i / PER_BASE][i % PER_BASE - PER_BASE / 2];
  }
};

// The four G functions of a half round share no state word, so each group of vectors is four dependency
// chains, which meet at every half round; the groups' chains are independent of each other's. The
// kernel's dependency chains are all its code offers the core to overlap: where an operation's result
// takes longer to come than the core takes to start the operations of every chain once, the core waits.
constexpr int CHAINS_PER_GROUP = 4;
template <Shape S>
constexpr int DEPENDENCY_CHAINS = (S.groups * CHAINS_PER_GROUP);

constexpr int G_OPERATIONS = 10;

// The words a compression starts from that are the same for every lane: the IV, the block length and the
// flags. Where Ops::CONSTANTS_IN_FRAME, each passes an empty barrier once per call, so that the compiler
// no longer knows its value and keeps it in the kernel's own stack frame; otherwise the compression's
// start read them from read-only data, and whether such a load shares its address's low 12 bits with a
// recent store to the stack (and waits for it) depended on where the stack lay, and so did the same
// binary's speed from one run to the next.
template <class Ops>
struct StartWords {
  Vec<Ops> iv[8];
  Vec<Ops> first_len, chained_len, flags;

  [[gnu::always_inline]] constexpr explicit StartWords(Ops& ops) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) iv[i] = hide(ops, ops.splat(IV[i]));
    first_len = hide(ops, ops.splat(FIRST_BLOCK_LEN));
    chained_len = hide(ops, ops.splat(CHAINED_BLOCK_LEN));
    flags = hide(ops, ops.splat(POW_FLAGS));
  }
  [[gnu::always_inline]] static constexpr Vec<Ops> hide(Ops& ops, Vec<Ops> x) {
    if constexpr (requires { requires Ops::CONSTANTS_IN_FRAME; }) {
      if (!std::is_constant_evaluated()) ops.keep(x);
    }
    return x;
  }
};

// The sixteen words one compression starts from: the IV twice, the counter (zero), the block length
// and the flags.
template <class Ops>
struct Begin {
  const StartWords<Ops>& start;
  const Vec<Ops>& block_len;
  [[gnu::always_inline]] constexpr Vec<Ops> word(Ops& ops, int i) const {
    return i < 8     ? start.iv[i]
           : i < 12  ? start.iv[i - 8]
           : i < 14  ? ops.zero()
           : i == 14 ? block_len
                     : start.flags;
  }
};

// The feed-forward, v[i] ^ v[i + 8], is the next compression's message word i; it is made in the last
// half round, where its two state words are final, so that they need not go to memory first. The G function
// of the last half round that leaves state word w final:
constexpr int last_writer(int w) {
  for (int j = 0; j < 4; ++j) {
    if (STATE_A[1][j] == w || STATE_B[1][j] == w || STATE_C[1][j] == w || STATE_D[1][j] == w) return j;
  }
  return -1;
}
// The G function of the last half round at whose end message word i is made: where its two state words are
// final, or later, where a later G function of the half round still reads message word i.
constexpr int feed_forward_at(int i) {
  int j = std::max(last_writer(i), last_writer(i + 8));
  for (int later = j + 1; later < 4; ++later) {
    if (MSG_SCHEDULE[ROUNDS - 1][8 + 2 * later] == i || MSG_SCHEDULE[ROUNDS - 1][9 + 2 * later] == i)
      j = later;
  }
  return j;
}

// Words of one group held in registers rather than in its state in memory: the word a half round's last G
// function passes to the next half round's first, and the words of a G function of the last half round
// that go only into the feed-forward.
template <class Ops>
struct Held {
  Vec<Ops> carry;
  Vec<Ops> passed_c;
  Vec<Ops> last[16];
};

// The third G function of a column step and the first of the next diagonal step share their c word, and
// so do the third of a diagonal step and the first of the next column step.
static_assert(STATE_C[0][2] == STATE_C[1][0] && STATE_C[1][2] == STATE_C[0][0]);

// Operation K (of the ten of a G function) of G function I (of a compression's 56, four a half round) of
// one group; nothing where I is outside the compression. A message word that is always zero is not added.
// (Adding the message before b, which the core could do before b is ready, measured no faster with any
// kernel.)
// `v` and `m` are the group's sixteen state and message words: arrays, or ShortAddressed.
template <class Ops, unsigned LIVE, int K, int I, bool PASS_C>
[[gnu::always_inline]] constexpr inline void g_operation(Ops& ops, auto& v, auto& m, const Begin<Ops>& begin,
                                                         Held<Ops>& held) {
  if constexpr (I >= 0 && I < ROUNDS * 8) {
    constexpr int STEP = I / 4 % 2;
    constexpr int j = I % 4;
    constexpr int a = STATE_A[STEP][j], b = STATE_B[STEP][j], c = STATE_C[STEP][j], d = STATE_D[STEP][j];
    // The last G function of a half round and the first of the next share one word (d of a column step's
    // last, b of a diagonal step's last): it passes from one to the other in `carry`, never through the
    // state in memory.
    constexpr int CARRIED_OUT = j == 3 && I + 1 < ROUNDS * 8 ? (STEP == 0 ? d : b) : -1;
    constexpr int CARRIED_IN = j == 0 && I > 0 ? (STEP == 1 ? d : b) : -1;
    constexpr bool LAST_HALF = I >= ROUNDS * 8 - 4;
    constexpr bool HELD_A = LAST_HALF && feed_forward_at(a % 8) == j,
                   HELD_B = LAST_HALF && feed_forward_at(b % 8) == j,
                   HELD_C = LAST_HALF && feed_forward_at(c % 8) == j,
                   HELD_D = LAST_HALF && feed_forward_at(d % 8) == j;
    Vec<Ops>& A = HELD_A ? held.last[a] : v[a];
    Vec<Ops>& B = CARRIED_OUT == b ? held.carry : HELD_B ? held.last[b] : v[b];
    // Where PASS_C, the c word of a half round's third G function waits for the next half round's first in
    // `passed_c`, never in memory; the first one's own result goes to the state as usual.
    constexpr bool PASSES_C_OUT = PASS_C && j == 2 && I / 4 + 1 < ROUNDS * 2;
    constexpr bool PASSES_C_IN = PASS_C && j == 0 && I >= 4;
    Vec<Ops>& C = HELD_C ? held.last[c] : PASSES_C_OUT ? held.passed_c : v[c];
    Vec<Ops>& D = CARRIED_OUT == d ? held.carry : HELD_D ? held.last[d] : v[d];
    if constexpr (K == 0) {
      if constexpr (HELD_A) A = v[a];
      if constexpr (HELD_B) B = v[b];
      if constexpr (HELD_C || PASSES_C_IN) C = PASSES_C_IN ? held.passed_c : v[c];
      if constexpr (PASSES_C_OUT && I >= 4) C = v[c];
      if constexpr (HELD_D) D = v[d];
      if constexpr (I < 4) {
        // The first half round's G functions are each state word's first use: the word comes from the
        // start words there, and the state is never filled with them in memory first.
        A = begin.word(ops, a);
        B = begin.word(ops, b);
        C = begin.word(ops, c);
        D = begin.word(ops, d);
      } else if constexpr (CARRIED_OUT >= 0) {
        held.carry = v[CARRIED_OUT];
      }
      if constexpr (CARRIED_IN >= 0) v[CARRIED_IN] = held.carry;
    }
    constexpr int word = MSG_SCHEDULE[I / 8][8 * STEP + 2 * j + (K >= 5)];
    if constexpr (K == 0 || K == 5) A = ops.add(A, B);
    if constexpr ((K == 1 || K == 6) && (LIVE >> word & 1)) A = ops.add(A, m[word]);
    if constexpr (K == 2) D = ops.rotr16(ops.bxor(D, A));
    if constexpr (K == 3 || K == 8) C = ops.add(C, D);
    if constexpr (K == 4) B = ops.rotr12(ops.bxor(B, C));
    if constexpr (K == 7) D = ops.rotr8(ops.bxor(D, A));
    if constexpr (K == 9) B = ops.rotr7(ops.bxor(B, C));
    if constexpr (K == 9 && LAST_HALF) {
      auto state_word = [&]<int W>() -> Vec<Ops>& {
        return W == a ? A : W == b ? B : W == c ? C : W == d ? D : v[W];
      };
      auto feed_forward = [&]<int... i>(std::integer_sequence<int, i...>) {
        ((feed_forward_at(i) == j ? void(m[i] = ops.bxor(state_word.template operator()<i>(),
                                                         state_word.template operator()<i + 8>()))
                                  : void()),
         ...);
      };
      feed_forward(std::make_integer_sequence<int, 8>{});
    }
  }
}

// G functions a segment holds: a half round's four (Order::ACROSS) or one (Order::PAIRS).
template <Shape S>
constexpr int SEGMENT = S.order == Order::ACROSS ? 4 : 1;

// Operation K of group G's G functions of the segment from FIRST: FIRST + J - G * S.skew.
template <class Ops, Shape S, unsigned LIVE, int K, int FIRST, int G, int... J>
[[gnu::always_inline]] constexpr inline void group_operation(Ops& ops, auto& v, auto& m,
                                                             const Begin<Ops>& begin,
                                                             Held<Ops> (&held)[S.groups],
                                                             std::integer_sequence<int, J...>) {
  (g_operation<Ops, LIVE, K, FIRST + J - G * S.skew, S.pass_c>(ops, v[G], m[G], begin, held[G]), ...);
}

// Operation K of the segment from FIRST, group by group.
template <class Ops, Shape S, unsigned LIVE, int FIRST, int K, int... G>
[[gnu::always_inline]] constexpr inline void segment_operation(Ops& ops, auto& v, auto& m,
                                                               const Begin<Ops>& begin,
                                                               Held<Ops> (&held)[S.groups],
                                                               std::integer_sequence<int, G...>) {
  (group_operation<Ops, S, LIVE, K, FIRST, G>(ops, v, m, begin, held,
                                              std::make_integer_sequence<int, SEGMENT<S>>{}),
   ...);
}

// The segment from G function FIRST, one operation at a time; under Order::PAIRS, then the barrier.
template <class Ops, Shape S, unsigned LIVE, int FIRST, int... K>
[[gnu::always_inline]] constexpr inline void segment(Ops& ops, auto& v, auto& m, const Begin<Ops>& begin,
                                                     Held<Ops> (&held)[S.groups],
                                                     std::integer_sequence<int, K...>) {
  (segment_operation<Ops, S, LIVE, FIRST, K>(ops, v, m, begin, held,
                                             std::make_integer_sequence<int, S.groups>{}),
   ...);
  if constexpr (S.order == Order::PAIRS) {
    if (!std::is_constant_evaluated()) {
      if constexpr (requires { v[0].base; }) {
        // Short-addressed words are the caller's, escaped already; the bases must not escape, or they
        // would be read back from the frame after every barrier.
        asm volatile("" : : : "memory");
      } else {
        asm volatile("" : : "r"(&v), "r"(&m) : "memory");
      }
      ops.at_barrier();
    }
  }
}

// The rounds: every segment, up to the last group's last one.
template <class Ops, Shape S, unsigned LIVE, int... T>
[[gnu::always_inline]] constexpr inline void all_segments(Ops& ops, auto& v, auto& m, const Begin<Ops>& begin,
                                                          Held<Ops> (&held)[S.groups],
                                                          std::integer_sequence<int, T...>) {
  (segment<Ops, S, LIVE, T * SEGMENT<S>>(ops, v, m, begin, held,
                                         std::make_integer_sequence<int, G_OPERATIONS>{}),
   ...);
}

// One compression of S.groups groups of one-block messages of `block_len` bytes; leaves its output, the
// feed-forward of its final state, in m[0..7], as the next compression's message (words 8-15 of a chained
// compression's message are zero and never read).
template <class Ops, Shape S, unsigned LIVE>
[[gnu::always_inline]] constexpr inline void compress(Ops& ops, auto& v, auto& m,
                                                      const StartWords<Ops>& start,
                                                      const Vec<Ops>& block_len) {
  static_assert(S.skew % SEGMENT<S> == 0, "a segment's operations run in order across all its G functions");
  constexpr int SEGMENTS = (ROUNDS * 8 + (S.groups - 1) * S.skew) / SEGMENT<S>;
  Held<Ops> held[S.groups];
  all_segments<Ops, S, LIVE>(ops, v, m, Begin<Ops>{start, block_len}, held,
                             std::make_integer_sequence<int, SEGMENTS>{});
}

// Whether the chained compressions of Ops in shape S run short-addressed (the operation counter's vectors
// are one byte: never).
template <class Ops, Shape S>
constexpr bool SHORT_ADDRESSED = S.short_addresses && sizeof(Vec<Ops>) >= 16;
// The base registers the states of a short-addressed kernel's groups take, and their messages' chained
// words (0 to 7): chained_compressions takes up to this many of each (three groups of AVX2).
constexpr int MOST_STATE_BASES = 6;
constexpr int MOST_MESSAGE_BASES = 3;

// The CHAINED chained compressions of a short-addressed kernel, a function of its own so that its words
// come as restrict parameters: each points into the middle of 256 bytes of a group's state words (g
// times the state's bases plus k: ShortAddressed::base[k] of group g) or of a group's message words 0 to
// 7 (one each); the unused ones are null. Its operations object and start words are its own, in
// registers and in its own small frame.
template <class Ops, Shape S, std::uint64_t CHAINED, int COPY>
[[gnu::noinline]] void chained_compressions(Vec<Ops>* __restrict v0, Vec<Ops>* __restrict v1,
                                            Vec<Ops>* __restrict v2, Vec<Ops>* __restrict v3,
                                            Vec<Ops>* __restrict v4, Vec<Ops>* __restrict v5,
                                            Vec<Ops>* __restrict m0, Vec<Ops>* __restrict m1,
                                            Vec<Ops>* __restrict m2) {
  using Words = ShortAddressed<Ops>;
  static_assert(S.groups * Words::BASES <= MOST_STATE_BASES && S.groups <= MOST_MESSAGE_BASES);
  static_assert(Words::PER_BASE >= 8, "a group's chained message words behind one base");
  Vec<Ops>* const state_bases[] = {v0, v1, v2, v3, v4, v5};
  Vec<Ops>* const message_bases[] = {m0, m1, m2};
  Words v[S.groups];
  Words m[S.groups];
#pragma GCC unroll 4
  for (int g = 0; g < S.groups; ++g) {
#pragma GCC unroll 4
    for (int k = 0; k < Words::BASES; ++k) {
      v[g].base[k] = state_bases[g * Words::BASES + k];
      // Words 8 to 15 of a chained compression's message are zero and never read.
      m[g].base[k] = k == 0 ? message_bases[g] : nullptr;
    }
  }
  Ops ops;
  const StartWords<Ops> start(ops);
  for (std::uint64_t k = 0; k < CHAINED; ++k)
    compress<Ops, S, LIVE_CHAINED>(ops, v, m, start, start.chained_len);
}

// The group of S.groups vectors of nonces from `first`. A batch's last group may be narrower (count below the
// group): its lanes at or past `count` repeat the last nonce of the batch, so that no nonce outside the
// batch is hashed, and are never reported. That costs a whole group once per batch at most.
// Inlined into its one caller, where the operations object is a local that never escapes: passed by
// reference to a function of its own, the byte orders the AVX2 and SSE4.1 kernels hold in registers
// went to the caller's memory and back at every barrier, a chain of store-to-load forwarding through
// the whole compression.
template <class Ops, Shape S, std::uint64_t CHAINED = CHAINED_COMPRESSIONS, int COPY = 0>
[[gnu::always_inline]] constexpr inline std::uint64_t scan_group(Ops& ops, const BatchInput& input,
                                                                 std::uint64_t first, unsigned count,
                                                                 GroupHashes& out) {
  using V = Vec<Ops>;
  constexpr unsigned LANES = Ops::LANES;
  static_assert(LANES * S.groups <= MAX_GROUP);
  const V last = ops.splat(count - 1);
  const V first_lo = ops.splat(static_cast<std::uint32_t>(first));
  const V first_hi = ops.splat(static_cast<std::uint32_t>(first >> 32));

  V v[S.groups][16];
  V m[S.groups][16];
#pragma GCC unroll 4
  for (int g = 0; g < S.groups; ++g) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) m[g][i] = ops.splat(input.challenge[i]);
    ops.nonce_words(first_lo, first_hi, last, static_cast<unsigned>(g), m[g][8], m[g][9]);
#pragma GCC unroll 8
    for (int i = 10; i < 16; ++i) m[g][i] = ops.zero();
  }
  const StartWords<Ops> start(ops);
  compress<Ops, S, LIVE_FIRST>(ops, v, m, start, start.first_len);
  if constexpr (SHORT_ADDRESSED<Ops, S>) {
    constexpr int PER_BASE = ShortAddressed<Ops>::PER_BASE;
    constexpr int BASES = ShortAddressed<Ops>::BASES;
    V* state_bases[MOST_STATE_BASES] = {};
    V* message_bases[MOST_MESSAGE_BASES] = {};
#pragma GCC unroll 4
    for (int g = 0; g < S.groups; ++g) {
#pragma GCC unroll 4
      for (int k = 0; k < BASES; ++k) state_bases[g * BASES + k] = &v[g][k * PER_BASE + PER_BASE / 2];
      message_bases[g] = &m[g][PER_BASE / 2];
    }
    chained_compressions<Ops, S, CHAINED, COPY>(state_bases[0], state_bases[1], state_bases[2],
                                                state_bases[3], state_bases[4], state_bases[5],
                                                message_bases[0], message_bases[1], message_bases[2]);
  } else {
    for (std::uint64_t k = 0; k < CHAINED; ++k)
      compress<Ops, S, LIVE_CHAINED>(ops, v, m, start, start.chained_len);
  }

  std::uint64_t candidates = 0;
  const V target = ops.splat(input.target_word0);
#pragma GCC unroll 4
  for (int g = 0; g < S.groups; ++g) {
    candidates |= ops.candidates(m[g][0], target) << (LANES * g);
  }
  candidates &= ~std::uint64_t{0} >> (64 - count);
  if (candidates != 0) {
#pragma GCC unroll 4
    for (int g = 0; g < S.groups; ++g) {
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) ops.store(&out.words[i][LANES * g], m[g][i]);
    }
  }
  return candidates;
}

// Operations of each kind, as the kernel code performs them.
struct OpCount {
  std::uint64_t add = 0;
  std::uint64_t bxor = 0;
  std::uint64_t rotr16 = 0;
  std::uint64_t rotr12 = 0;
  std::uint64_t rotr8 = 0;
  std::uint64_t rotr7 = 0;
};

// An operations type that computes nothing and counts what is asked of it, so that the templates above
// count their own operations at compile time. The few operations of a group's set-up and target test
// (a handful per group, against about 75,000 in its compressions) are not counted.
struct CountingOps {
  // A constructor of its own, so that the kernel's uninitialised arrays of V are initialised in constant
  // evaluation.
  struct V {
    constexpr V() {}
  };
  static constexpr unsigned LANES = 1;
  OpCount count;

  constexpr V add(V, V) { return ++count.add, V{}; }
  constexpr V bxor(V, V) { return ++count.bxor, V{}; }
  constexpr V rotr16(V) { return ++count.rotr16, V{}; }
  constexpr V rotr12(V) { return ++count.rotr12, V{}; }
  constexpr V rotr8(V) { return ++count.rotr8, V{}; }
  constexpr V rotr7(V) { return ++count.rotr7, V{}; }
  static constexpr V splat(std::uint32_t) { return {}; }
  static constexpr V zero() { return {}; }
  static constexpr void nonce_words(V, V, V, unsigned, V& lo, V& hi) { lo = hi = V{}; }
  static constexpr std::uint64_t candidates(V, V) { return 0; }
  static constexpr void store(std::uint32_t*, V) {}
  static constexpr void keep(V&) {}
  static constexpr void at_barrier() {}
};

// Instructions of Ops that `count` stands for.
template <class Ops>
constexpr std::uint64_t instructions(const OpCount& count) {
  return count.add + count.bxor + count.rotr16 * Ops::rotate_ops(16) + count.rotr12 * Ops::rotate_ops(12) +
         count.rotr8 * Ops::rotate_ops(8) + count.rotr7 * Ops::rotate_ops(7);
}

template <Shape S, std::uint64_t CHAINED>
constexpr OpCount count_scan() {
  CountingOps ops;
  const BatchInput input{};
  GroupHashes out{};
  scan_group<CountingOps, S, CHAINED>(ops, input, 0, 1, out);
  return ops.count;
}

// The operations of one call of scan_group<Ops, S>, counted by running it with CountingOps: with one and
// with two chained compressions, since each further one adds the same (running all hundred would take
// more steps than compilers allow a constant evaluation).
template <Shape S>
constexpr OpCount count_group() {
  const OpCount one = count_scan<S, 1>();
  const OpCount two = count_scan<S, 2>();
  auto total = [&](std::uint64_t OpCount::*kind) {
    return one.*kind + (two.*kind - one.*kind) * (CHAINED_COMPRESSIONS - 1);
  };
  return {total(&OpCount::add),    total(&OpCount::bxor),  total(&OpCount::rotr16),
          total(&OpCount::rotr12), total(&OpCount::rotr8), total(&OpCount::rotr7)};
}

// The instruction mix of a chained compression, for the benchmark's measure of this core's limit: per G
// function four adds of state words, one of a message word (8 of a compression's 16 message words are
// live), four xors and the four rotates, and per seven G functions (a compression's 56) the feed-forward
// xor of its eight output words. It runs on CHAINS independent values, one operation at a time across all
// of them, so that only the execution units limit it: Ops::MIX_CHAINS is as many as its registers hold
// beside the constants (fewer leave the units idle waiting for results, more spill). Each value's second
// operand is its neighbour's, which no compiler can fold away, and each value passes an empty barrier
// after every operation: without it GCC hoisted a whole row of shifts ahead of their ors and spilled
// their results, and the mix measured well below what the units do.
// The neighbour is read before its own operation of the row, except the last value's: the first value,
// already a step further, ties the CHAINS chains together, and the longest path grows by one operation
// every CHAINS rows (on 4 values the mix ran as 3 chains, on 8 as 7). Where the registers have room
// (LAST_TAKES_MESSAGE: fewer values than Ops::MIX_CHAINS), the last value takes the message word instead,
// and CHAINS values are CHAINS independent chains. On as many values as the registers hold (the unbounded
// limit) the message word there made GCC spill AVX2's and SSE4.1's values, so that mix keeps the first
// value, and its path is a tenth (10 values) to a sixteenth (16) longer than its chains' own.
template <class Ops, int CHAINS, bool LAST_TAKES_MESSAGE>
[[gnu::always_inline]] constexpr inline void mix_step(Ops& ops, Vec<Ops> (&x)[CHAINS], Vec<Ops> message) {
#define ORVO_ALL(statement)                                   \
  _Pragma("GCC unroll 32") for (int k = 0; k < CHAINS; ++k) { \
    statement;                                                \
    ops.keep(x[k]);                                           \
  }
#define ORVO_NEXT (k + 1 < CHAINS ? x[k + 1] : LAST_TAKES_MESSAGE ? message : x[0])
#pragma GCC unroll 7
  for (int g = 0; g < 7; ++g) {
    ORVO_ALL(x[k] = ops.add(x[k], ORVO_NEXT));
    ORVO_ALL(x[k] = ops.add(x[k], message));
    ORVO_ALL(x[k] = ops.rotr16(ops.bxor(x[k], ORVO_NEXT)));
    ORVO_ALL(x[k] = ops.add(x[k], ORVO_NEXT));
    ORVO_ALL(x[k] = ops.rotr12(ops.bxor(x[k], ORVO_NEXT)));
    ORVO_ALL(x[k] = ops.add(x[k], ORVO_NEXT));
    ORVO_ALL(x[k] = ops.rotr8(ops.bxor(x[k], ORVO_NEXT)));
    ORVO_ALL(x[k] = ops.add(x[k], ORVO_NEXT));
    ORVO_ALL(x[k] = ops.rotr7(ops.bxor(x[k], ORVO_NEXT)));
  }
  ORVO_ALL(x[k] = ops.bxor(x[k], ORVO_NEXT));
#undef ORVO_NEXT
#undef ORVO_ALL
}

template <int CHAINS>
constexpr OpCount count_mix_step() {
  CountingOps ops;
  CountingOps::V x[CHAINS] = {};
  mix_step<CountingOps, CHAINS, false>(ops, x, CountingOps::V{});
  return ops.count;
}

// Runs `steps` steps of the mix on CHAINS values; returns the instructions they took. On Ops::MIX_CHAINS
// values it is the unbounded limit; on as many as the kernel has dependency chains, the limit of a kernel
// that offers the core only that many independent operations at a time.
template <class Ops, int CHAINS = Ops::MIX_CHAINS>
std::uint64_t run_mix(std::uint64_t steps) {
  static_assert(CHAINS >= 1 && CHAINS <= Ops::MIX_CHAINS, "more values than the registers hold spill");
  Vec<Ops> x[CHAINS];
#pragma GCC unroll 32
  for (int k = 0; k < CHAINS; ++k) x[k] = Ops::splat(static_cast<std::uint32_t>(k));
  Vec<Ops> message = Ops::splat(0x9E3779B9);
  Ops::keep(message);
  Ops ops;
  for (std::uint64_t i = 0; i < steps; ++i)
    mix_step<Ops, CHAINS, (CHAINS < Ops::MIX_CHAINS)>(ops, x, message);
  return steps * instructions<Ops>(count_mix_step<CHAINS>());
}

// Runs `steps` times 64 adds, each of the one before's result; returns how many. Their rate is the inverse
// of an add's latency, the time from its start to that of an operation that needs its result. With
// scalar Ops (one cycle on every x86-64 core) that is the clock.
template <class Ops>
std::uint64_t run_dependent_adds(std::uint64_t steps) {
  constexpr int PER_STEP = 64;
  Vec<Ops> x = Ops::splat(1);
  Vec<Ops> step = Ops::splat(0x9E3779B9);
  Ops::keep(step);
  for (std::uint64_t i = 0; i < steps; ++i) {
#pragma GCC unroll 64
    for (int k = 0; k < PER_STEP; ++k) {
      x = Ops::add(x, step);
      Ops::keep(x);
    }
  }
  return steps * PER_STEP;
}

// The descriptor of the kernel of S.groups vectors of Ops in order O. Each COPY is a function of its own,
// with the same code at another address (the kernel files are built without identical code folding).
template <class Ops, Shape S, int COPY = 0>
std::uint64_t scan_group_fn(const BatchInput& input, std::uint64_t first, unsigned count, GroupHashes& out) {
  Ops ops;
  return scan_group<Ops, S, CHAINED_COMPRESSIONS, COPY>(ops, input, first, count, out);
}

template <class Ops, Shape S, int COPY = 0>
constexpr Kernel make_kernel(const char* name, unsigned features, const Kernel* other_copy = nullptr,
                             const Kernel* avx_encoding = nullptr) {
  return {name,
          Ops::LANES,
          Ops::LANES * S.groups,
          features,
          scan_group_fn<Ops, S, COPY>,
          instructions<Ops>(count_group<S>()),
          DEPENDENCY_CHAINS<S>,
          Ops::MIX_CHAINS,
          run_mix<Ops>,
          run_mix<Ops, std::min(DEPENDENCY_CHAINS<S>, Ops::MIX_CHAINS)>,
          run_dependent_adds<Ops>,
          other_copy,
          avx_encoding};
}

}  // namespace body
}  // namespace
}  // namespace orvo::pow::detail
