// SPDX-License-Identifier: Apache-2.0
// Private to src/pow: the kernel descriptor and the constants every kernel shares.
//
// Each kernel source file is compiled with its own instruction-set flags. This header is included by
// all of them, so it holds only constants, plain types and declarations: an inline function defined
// here could be emitted by the AVX-512 file and chosen by the linker for every caller.
#pragma once

#include <cstdint>

namespace orvo::pow::detail {

inline constexpr std::uint32_t IV[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                        0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds.
inline constexpr std::uint8_t MSG_SCHEDULE[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Every compression of the proof of work hashes a whole one-block message: first block of its chunk,
// last block of its chunk, and the root of the tree; counter 0, key = IV.
inline constexpr std::uint32_t CHUNK_START = 1;
inline constexpr std::uint32_t CHUNK_END = 2;
inline constexpr std::uint32_t ROOT = 8;
inline constexpr std::uint32_t POW_FLAGS = CHUNK_START | CHUNK_END | ROOT;
inline constexpr std::uint32_t FIRST_BLOCK_LEN = 40;        // challenge (32 bytes) and nonce (8 bytes)
inline constexpr std::uint32_t CHAINED_BLOCK_LEN = 32;      // the previous hash
inline constexpr std::uint64_t CHAINED_COMPRESSIONS = 100;  // POW_EXTRA_HASHES, checked in pow.cpp

// The most nonces any kernel hashes in one call.
inline constexpr unsigned MAX_GROUP = 32;

// What a batch's nonces share, prepared once per batch by prepare_batch.
struct BatchInput {
  // The challenge as little-endian words: message words 0 to 7 of the first compression.
  std::uint32_t challenge[8];
  // Target bytes 0 to 3 as a big-endian number: a hash whose first word is above it cannot meet the target.
  std::uint32_t target_word0;
};

// Hash words of the lanes, as word w of lane i in words[w][i]: the little-endian words of each hash.
struct GroupHashes {
  alignas(64) std::uint32_t words[8][MAX_GROUP];
};

// Hashes the `count` (1 to the kernel's group) consecutive nonces from `first_nonce` (wrapping at 2^64).
// Returns a bit for every lane below `count` whose hash's first big-endian word is not above the
// target's: the candidates. Writes `hashes` for every lane when there is at least one candidate.
using GroupFn = std::uint64_t (*)(const BatchInput& input, std::uint64_t first_nonce, unsigned count,
                                  GroupHashes& hashes);

// Processor and operating-system features a kernel needs (see dispatch.cpp).
enum Feature : unsigned {
  FEATURE_SSE41 = 1u << 0,   // SSSE3 and SSE4.1
  FEATURE_AVX2 = 1u << 1,    // AVX and AVX2, YMM state enabled by the OS
  FEATURE_AVX512 = 1u << 2,  // AVX-512F, opmask and ZMM state enabled by the OS
  FEATURE_AVX = 1u << 3,     // AVX (the three-operand encoding), YMM state enabled by the OS
};

}  // namespace orvo::pow::detail

namespace orvo::pow {

struct Kernel {
  const char* name;
  unsigned lanes;     // nonces per vector
  unsigned group;     // nonces per call (lanes times the vectors kept in flight); the counter's step
  unsigned features;  // detail::Feature bits
  detail::GroupFn scan_group;
  // For the benchmark: the vector instructions of one call of scan_group, counted from the kernel's code
  // (kernel_body.h); the dependency chains that code offers the core at a time; and loops that return how
  // many instructions they ran: the same instructions on `mix_values` independent values (as many as the
  // registers hold), the same on the kernel's own chains (no more than `mix_values`), and dependent adds.
  std::uint64_t instructions_per_group;
  unsigned chains;
  unsigned mix_values;
  std::uint64_t (*run_mix)(std::uint64_t steps);
  std::uint64_t (*run_chain_mix)(std::uint64_t steps);
  std::uint64_t (*run_dependent_adds)(std::uint64_t steps);
  // The same kernel compiled a second time, into other pages of the binary (nullptr where there is none).
  // A hot loop spread over several pages can run far slower when two of those pages land on physical
  // pages that conflict with each other, and at full speed from any others; the dispatcher times
  // both copies and hashes with the faster.
  const Kernel* other_copy = nullptr;
  // The same kernel built for AVX's three-operand encoding of the same operations (nullptr where there is
  // none). Where the processor has AVX, the kernel list holds it instead of this one, under the same name:
  // it needs none of the loads and register copies the two-operand encoding makes.
  const Kernel* avx_encoding = nullptr;
};

}  // namespace orvo::pow

namespace orvo::pow::detail {

extern const Kernel KERNEL_PORTABLE;
extern const Kernel KERNEL_SSE41;
extern const Kernel KERNEL_SSE41_AVX;
extern const Kernel KERNEL_SSE41_COMPACT;
extern const Kernel KERNEL_SSE41_COMPACT_AVX;
extern const Kernel KERNEL_AVX2;
extern const Kernel KERNEL_AVX2_COMPACT;
extern const Kernel KERNEL_AVX512;

// Defined with the portable kernel.
void prepare_batch(const std::uint8_t* challenge32, const std::uint8_t* target32, BatchInput& out);
// BLAKE3 of an input of at most 64 bytes (one compression), as the portable kernel computes it.
void blake3_one_block(const std::uint8_t* input, std::uint32_t length, std::uint8_t* out32);
void pow_hash_words(const std::uint32_t (&challenge)[8], std::uint64_t nonce, std::uint32_t (&out)[8]);

// Whether `kernel` gives the portable kernel's hashes and candidates on a fixed input (dispatch.cpp).
bool agrees_with_portable(const Kernel& kernel);

}  // namespace orvo::pow::detail
