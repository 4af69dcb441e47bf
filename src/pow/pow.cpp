// SPDX-License-Identifier: Apache-2.0
// The target test and the batch scan: the part of the proof of work that every kernel shares.
#include "pow/pow.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pow/kernel.h"

namespace orvo::pow {

// Hashes a run of consecutive nonces group by group and hands the hashes below the target to a
// sink. The kernel does the hashing and returns a bit mask of candidate lanes; the scan rebuilds
// each candidate's bytes from the lane-wise words, and the full comparison then decides. The
// remaining functions forward to the fields and function pointers of the kernel they are given.
static_assert(detail::CHAINED_COMPRESSIONS == POW_EXTRA_HASHES);

// memcmp compares unsigned bytes from index 0, which makes byte 0 the most significant. An equal
// hash does not pass, so nothing meets an all-zero target.
bool meets_target(const Bytes32& hash, const Bytes32& target) {
  return std::memcmp(hash.data(), target.data(), hash.size()) < 0;
}

std::string_view kernel_name(const Kernel& kernel) { return kernel.name; }
const Kernel* kernel_other_copy(const Kernel& kernel) { return kernel.other_copy; }
const Kernel* kernel_avx_encoding(const Kernel& kernel) { return kernel.avx_encoding; }
unsigned kernel_lanes(const Kernel& kernel) { return kernel.lanes; }
unsigned kernel_group(const Kernel& kernel) { return kernel.group; }
const void* kernel_code(const Kernel& kernel) { return reinterpret_cast<const void*>(kernel.scan_group); }

double kernel_instructions_per_nonce(const Kernel& kernel) {
  return static_cast<double>(kernel.instructions_per_group) / kernel.group;
}

unsigned kernel_chains(const Kernel& kernel) { return kernel.chains; }

unsigned mix_values(const Kernel& kernel, Mix mix) {
  return mix == Mix::Unbounded ? kernel.mix_values : std::min(kernel.chains, kernel.mix_values);
}

std::uint64_t run_instruction_mix(const Kernel& kernel, Mix mix, std::uint64_t steps) {
  return mix == Mix::Unbounded ? kernel.run_mix(steps) : kernel.run_chain_mix(steps);
}

std::uint64_t run_dependent_adds(const Kernel& kernel, std::uint64_t steps) {
  return kernel.run_dependent_adds(steps);
}

void scan_batch(const Bytes32& challenge, const Bytes32& target, std::uint64_t& next_nonce,
                std::uint64_t batch_size, std::atomic<std::uint64_t>& counter, SolutionSink sink) {
  scan_batch(active_kernel(), challenge, target, next_nonce, batch_size, counter, sink);
}

void scan_batch(const Kernel& kernel, const Bytes32& challenge, const Bytes32& target,
                std::uint64_t& next_nonce, std::uint64_t batch_size, std::atomic<std::uint64_t>& counter,
                SolutionSink sink) {
  if (batch_size == 0) return;
  detail::BatchInput input;
  detail::prepare_batch(challenge.data(), target.data(), input);
  detail::GroupHashes hashes;
  std::uint64_t nonce = next_nonce;
  std::uint64_t left = batch_size;
  while (left != 0) {
    // The last group of a batch may be narrower than the kernel's: the kernel hashes only its nonces.
    const unsigned count = left < kernel.group ? static_cast<unsigned>(left) : kernel.group;
    std::uint64_t candidates = kernel.scan_group(input, nonce, count, hashes);
    // Relaxed is enough for a plain tally that orders no other memory. The group is counted before
    // its solutions reach the sink.
    counter.fetch_add(count, std::memory_order_relaxed);
    while (candidates != 0) {
      const int lane = std::countr_zero(candidates);
      // Clears the lowest set bit, as in 0b10100 to 0b10000, so lanes come out in rising nonce
      // order.
      candidates &= candidates - 1;
      Bytes32 hash;
      for (int w = 0; w < 8; ++w) {
        // Words are stored by word index first, then lane; 0x04030201 unpacks to the bytes 01 02
        // 03 04.
        const std::uint32_t word = hashes.words[w][lane];
        for (int b = 0; b < 4; ++b) hash[4 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
      }
      if (meets_target(hash, target) && sink.call != nullptr) {
        sink.call(sink.context, nonce + static_cast<std::uint64_t>(lane), hash);
      }
    }
    nonce += count;
    left -= count;
  }
  // Written back only here: during the batch a sink still sees the starting nonce in the caller's
  // variable.
  next_nonce = nonce;
}

}  // namespace orvo::pow
