// SPDX-License-Identifier: Apache-2.0
// The kernel list, the choice of the active kernel and its self-test.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "pow/kernel.h"
#include "pow/pow.h"

namespace orvo::pow {
namespace {

TEST(Dispatch, ListsTheWidestFirstAndThePortableKernelLast) {
  const auto kernels = supported_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernel_name(*kernels.back()), "portable");
  EXPECT_EQ(kernel_lanes(*kernels.back()), 1u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    names.insert(kernel_name(*kernels[i]));
    EXPECT_GE(kernel_group(*kernels[i]), kernel_lanes(*kernels[i]));
    EXPECT_LE(kernel_group(*kernels[i]), detail::MAX_GROUP);
    if (i > 0) {
      EXPECT_GT(kernel_lanes(*kernels[i - 1]), kernel_lanes(*kernels[i]));
    }
  }
  EXPECT_EQ(names.size(), kernels.size());
}

TEST(Dispatch, EveryKernelPassesTheSelfTest) {
  for (const Kernel* kernel : supported_kernels()) {
    EXPECT_TRUE(detail::agrees_with_portable(*kernel)) << kernel_name(*kernel);
  }
}

TEST(Dispatch, UsesTheWidestKernelThatPassesItsSelfTest) {
  EXPECT_EQ(&active_kernel(), supported_kernels().front());
}

// A kernel that gets one word of one lane wrong.
std::uint64_t off_by_one(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                         detail::GroupHashes& hashes) {
  const std::uint64_t candidates = detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes);
  hashes.words[3][0] ^= 1;
  return candidates;
}

std::uint64_t no_candidates(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                            detail::GroupHashes& hashes) {
  detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes);
  return 0;
}

// A kernel that reports lanes past the end of a tail.
std::uint64_t past_the_tail(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                            detail::GroupHashes& hashes) {
  return detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes) | 2;
}

TEST(Dispatch, SelfTestCatchesAWrongKernelAndFallsBackToThePortableOne) {
  const Kernel wrong_hash{"wrong-hash", 1, 1, 0, off_by_one, 0, 0, 0, nullptr, nullptr, nullptr};
  const Kernel blind{"blind", 1, 1, 0, no_candidates, 0, 0, 0, nullptr, nullptr, nullptr};
  const Kernel overreaching{"overreaching", 1, 2, 0, past_the_tail, 0, 0, 0, nullptr, nullptr, nullptr};
  for (const Kernel* wrong : {&wrong_hash, &blind, &overreaching}) {
    EXPECT_FALSE(detail::agrees_with_portable(*wrong)) << kernel_name(*wrong);
    EXPECT_EQ(&detail::choose_kernel(*wrong), &detail::KERNEL_PORTABLE) << kernel_name(*wrong);
  }
  for (const Kernel* kernel : supported_kernels()) EXPECT_EQ(&detail::choose_kernel(*kernel), kernel);
}

TEST(Dispatch, ScanWithoutAKernelUsesTheActiveOne) {
  Bytes32 target;
  target.fill(0xff);
  std::atomic<std::uint64_t> counter{0};
  std::uint64_t next_nonce = 0;
  std::uint64_t reported = 0;
  auto record = [&](std::uint64_t nonce, const Bytes32& hash) {
    EXPECT_EQ(nonce, reported++);
    EXPECT_EQ(hash, pow_hash(Bytes32{}, nonce));
  };
  scan_batch(Bytes32{}, target, next_nonce, 5, counter, SolutionSink::of(record));
  EXPECT_EQ(reported, 5u);
  EXPECT_EQ(counter.load(), 5u);
  EXPECT_EQ(next_nonce, 5u);
}

}  // namespace
}  // namespace orvo::pow
