// SPDX-License-Identifier: Apache-2.0
// Proof of work: 101 chained BLAKE3 compressions per nonce, the target test, and the batch scan that
// hashes many nonces at once with the fastest kernel this processor can run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvo::pow {

using Bytes32 = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t POW_EXTRA_HASHES = 100;
inline constexpr std::uint64_t NONCES_PER_INTENSITY = 100'000;

// H0 = BLAKE3(challenge || nonce as 8 little-endian bytes), Hi = BLAKE3(H(i-1)), result H100.
Bytes32 pow_hash(const Bytes32& challenge, std::uint64_t nonce);

// True when hash < target, both read as 256-bit big-endian unsigned integers.
bool meets_target(const Bytes32& hash, const Bytes32& target);

// Called for every solution of a batch, in nonce order, before the scan goes on.
struct SolutionSink {
  void* context = nullptr;
  void (*call)(void* context, std::uint64_t nonce, const Bytes32& hash) = nullptr;

  template <class F>
  static SolutionSink of(F& f) {
    return {&f,
            [](void* c, std::uint64_t nonce, const Bytes32& hash) { (*static_cast<F*>(c))(nonce, hash); }};
  }
};

struct Kernel;  // defined in kernel.h; opaque to the callers of the scan

// The kernels this processor and operating system can run, widest first; the portable one is always last.
// A kernel with an AVX encoding (kernel_avx_encoding) is listed as that where the processor has AVX.
std::span<const Kernel* const> supported_kernels();
// Every kernel built into the library, widest first, whether or not this processor can run it, each in its
// encoding for processors without AVX.
std::span<const Kernel* const> all_kernels();
// The kernel every scan uses unless told otherwise, chosen once, on first use: the one the environment
// variable ORVO_KERNEL names (a kernel's name, for tests and comparisons), or else the fastest of those
// that pass their self-test, each timed for a few milliseconds (within 100 ms in all); a narrower kernel
// only when it is clearly (5%) faster than a wider one. A kernel built twice (see kernel_other_copy) is
// timed in both copies, and the faster copy hashes. Call it before the workers start.
const Kernel& active_kernel();
// The choice active_kernel makes when ORVO_KERNEL is not set, made again now: for the benchmark, which
// times it and compares it with its own fastest kernel.
const Kernel& choose_fastest_kernel();
std::string_view kernel_name(const Kernel& kernel);
// The same kernel compiled a second time, into other pages of the binary, or nullptr: a large hot loop can
// run far slower from one set of physical pages than from another. Not listed
// by supported_kernels(); its name, lanes and limits are the kernel's own.
const Kernel* kernel_other_copy(const Kernel& kernel);
// The same kernel built for AVX's three-operand encoding of its operations, or nullptr: supported_kernels()
// lists it instead of `kernel` where the processor has AVX. Same name, lanes and operations.
const Kernel* kernel_avx_encoding(const Kernel& kernel);
// Nonces per SIMD vector, and nonces per call of the kernel (lanes times the vectors it keeps in flight):
// a batch is scanned in groups of that many nonces, and the counter moves once per group.
unsigned kernel_lanes(const Kernel& kernel);
unsigned kernel_group(const Kernel& kernel);
// For the benchmark: where the kernel's code (the function that hashes a group) starts, to read its hot
// loop from the binary.
const void* kernel_code(const Kernel& kernel);

// For the benchmark's limits of this core. The vector instructions a nonce costs with `kernel`, counted from
// the kernel's code; and a loop of the same instructions in the same proportions on independent values in
// registers, run for `steps` steps (a compression's worth for each value), returning how many instructions
// it ran. Only for a kernel this processor supports.
double kernel_instructions_per_nonce(const Kernel& kernel);
// The dependency chains of the kernel's code: the independent operations it offers the core at a time.
unsigned kernel_chains(const Kernel& kernel);
// The values the mix runs on: as many as the kernel's registers hold beside the constants (Unbounded), or
// as many as the kernel has dependency chains, but no more than that (KernelChains).
enum class Mix { Unbounded, KernelChains };
unsigned mix_values(const Kernel& kernel, Mix mix);
std::uint64_t run_instruction_mix(const Kernel& kernel, Mix mix, std::uint64_t steps);
// Adds of the kernel's kind, each of the one before's result, 64 a step; returns how many ran. Their rate is
// the inverse of an add's latency; with the portable kernel it is the clock (a scalar add takes one cycle).
std::uint64_t run_dependent_adds(const Kernel& kernel, std::uint64_t steps);

// Tries `batch_size` consecutive nonces from `next_nonce` (advanced in place, wrapping at 2^64), adds the
// number of nonces tried to `counter` once per group of lanes, and hands each solution to `sink`.
void scan_batch(const Bytes32& challenge, const Bytes32& target, std::uint64_t& next_nonce,
                std::uint64_t batch_size, std::atomic<std::uint64_t>& counter, SolutionSink sink);
void scan_batch(const Kernel& kernel, const Bytes32& challenge, const Bytes32& target,
                std::uint64_t& next_nonce, std::uint64_t batch_size, std::atomic<std::uint64_t>& counter,
                SolutionSink sink);

}  // namespace orvo::pow
