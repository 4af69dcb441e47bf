// SPDX-License-Identifier: Apache-2.0
// Every kernel, through scan_batch (a kernel this processor cannot run is a skipped case): the same hashes as
// the portable path and the official library, the right lanes reported in nonce order, exact counts, tails,
// carries and wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pow/dispatch_detail.h"
#include "pow/kernel.h"
#include "pow/pow.h"
#include "pow_test_support.h"

namespace orvo::pow {

// Test parameters print as the kernel's name.
void PrintTo(const Kernel* kernel, std::ostream* out) { *out << kernel_name(*kernel); }

namespace {

using testing::plus_one;
using testing::random_bytes;
using testing::reference_pow_hash;

constexpr std::uint64_t TWO_POW_32 = std::uint64_t{1} << 32;
constexpr std::uint64_t COUNTER_START = 1'000;

Bytes32 all_ff() {
  Bytes32 out;
  out.fill(0xff);
  return out;
}

struct Found {
  std::uint64_t nonce;
  Bytes32 hash;
  std::uint64_t counted;  // nonces counted by this batch when the solution was handed over
};

struct Scan {
  std::vector<Found> found;
  std::uint64_t counted = 0;
  std::uint64_t next_nonce = 0;
};

Scan scan(const Kernel& kernel, const Bytes32& challenge, const Bytes32& target, std::uint64_t first,
          std::uint64_t batch_size) {
  std::atomic<std::uint64_t> counter{COUNTER_START};
  Scan result;
  result.next_nonce = first;
  auto record = [&](std::uint64_t nonce, const Bytes32& hash) {
    result.found.push_back({nonce, hash, counter.load() - COUNTER_START});
  };
  scan_batch(kernel, challenge, target, result.next_nonce, batch_size, counter, SolutionSink::of(record));
  result.counted = counter.load() - COUNTER_START;
  return result;
}

// What a kernel needs that this processor and operating system lack, as the processor manuals name it;
// empty when it runs here.
std::string missing_features(const Kernel& kernel) {
  const unsigned missing = kernel.features & ~detail::detect_features();
  std::string names;
  for (const auto& [bit, name] :
       {std::pair{detail::FEATURE_SSE41, "SSE4.1"}, std::pair{detail::FEATURE_AVX, "AVX"},
        std::pair{detail::FEATURE_AVX2, "AVX2"}, std::pair{detail::FEATURE_AVX512, "AVX-512"}}) {
    if ((missing & bit) != 0) names += (names.empty() ? "" : ", ") + std::string(name);
  }
  return names;
}

class KernelTest : public ::testing::TestWithParam<const Kernel*> {
 protected:
  // Every build is a case on every processor, so that one this processor cannot run shows as skipped,
  // with the reason, rather than as no cases at all.
  void SetUp() override {
    if (const std::string missing = missing_features(kernel()); !missing.empty()) {
      GTEST_SKIP() << "this processor cannot run the " << kernel_name(kernel()) << " kernel: it lacks "
                   << missing;
    }
  }

  const Kernel& kernel() const { return *GetParam(); }
  unsigned group() const { return kernel_group(kernel()); }

  // With an all-0xff target every nonce of the batch is a solution: the scan must hand over each one,
  // in order, with the hash of the portable path (and, when `check_reference`, of the official library).
  void expect_every_nonce(const Bytes32& challenge, std::uint64_t first, std::uint64_t batch_size,
                          bool check_reference) {
    const Scan result = scan(kernel(), challenge, all_ff(), first, batch_size);
    ASSERT_EQ(result.found.size(), batch_size);
    for (std::uint64_t i = 0; i < batch_size; ++i) {
      const Found& found = result.found[i];
      ASSERT_EQ(found.nonce, first + i) << "lane " << i;
      EXPECT_EQ(found.hash, pow_hash(challenge, found.nonce)) << "nonce " << found.nonce;
      if (check_reference) {
        EXPECT_EQ(found.hash, reference_pow_hash(challenge, found.nonce));
      }
    }
    EXPECT_EQ(result.counted, batch_size);
    EXPECT_EQ(result.next_nonce, first + batch_size);
  }
};

TEST_P(KernelTest, AgreesWithThePortablePathAndTheOfficialLibrary) {
  struct Start {
    const char* name;
    std::uint64_t first;
  };
  std::mt19937_64 rng(11);
  const std::uint64_t half = group() / 2;
  const Start starts[] = {
      {"from 0", 0},
      {"random", rng()},
      {"random below 2^32", rng() >> 32},
      {"crossing 2^32 inside a group", TWO_POW_32 - half - 1},
      {"crossing 2^32 at a group boundary", TWO_POW_32 - group()},
      {"wrapping at 2^64 inside a group", 0 - half - 1},
      {"wrapping at 2^64 at a group boundary", 0 - std::uint64_t{group()}},
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.name);
    // Two full groups and a tail.
    expect_every_nonce(random_bytes(rng), start.first, 2 * group() + 1, true);
  }
}

TEST_P(KernelTest, HashesTailsOfEveryLengthAndNothingBeyond) {
  std::mt19937_64 rng(12);
  const Bytes32 challenge = random_bytes(rng);
  for (unsigned length = 1; length < group(); ++length) {
    SCOPED_TRACE("tail of " + std::to_string(length));
    expect_every_nonce(challenge, TWO_POW_32 - 2, length, false);
  }
  SCOPED_TRACE("a group and a tail");
  expect_every_nonce(challenge, 0 - std::uint64_t{2}, group() + group() / 2 + 1, false);
}

// Consecutive nonces of one challenge and their hashes, computed with the portable path as needed.
class NonceRun {
 public:
  NonceRun(const Bytes32& challenge, std::uint64_t first) : challenge_(challenge), first_(first) {}

  const Bytes32& hash(std::size_t i) {
    while (hashes_.size() <= i) hashes_.push_back(pow_hash(challenge_, first_ + hashes_.size()));
    return hashes_[i];
  }

  // The start of the first window of `width` nonces in which the lanes `lanes` have the smallest hashes.
  std::size_t find_window(unsigned width, const std::vector<unsigned>& lanes) {
    for (std::size_t start = 0;; ++start) {
      Bytes32 highest_chosen{};
      Bytes32 lowest_other = all_ff();
      for (unsigned lane = 0; lane < width; ++lane) {
        const Bytes32& h = hash(start + lane);
        if (std::find(lanes.begin(), lanes.end(), lane) != lanes.end()) {
          highest_chosen = std::max(highest_chosen, h);
        } else {
          lowest_other = std::min(lowest_other, h);
        }
      }
      if (highest_chosen < lowest_other) return start;
    }
  }

  const Bytes32& challenge() const { return challenge_; }
  std::uint64_t first() const { return first_; }

 private:
  Bytes32 challenge_;
  std::uint64_t first_;
  std::vector<Bytes32> hashes_;
};

TEST_P(KernelTest, ReportsExactlyTheLanesBelowTheTarget) {
  const unsigned w = group();
  const unsigned last = w - 1;
  struct Shape {
    const char* name;
    std::vector<unsigned> lanes;  // the lanes with the smallest hashes of the group
    bool target_equals_highest;   // the target is the highest of their hashes, not just above it
  };
  const Shape shapes[] = {
      {"one lane in the middle", {w / 2}, false},
      {"two lanes", {w / 4, (3 * w) / 4}, false},
      {"the first lane", {0}, false},
      {"the last lane", {last}, false},
      {"the first and the last lane", {0, last}, false},
      {"target equal to the only lane's hash", {w / 2}, true},
      {"target equal to the higher of two lanes' hashes", {0, last}, true},
  };
  std::mt19937_64 rng(13);
  NonceRun run(random_bytes(rng), TWO_POW_32 - 3 * w);
  for (const Shape& shape : shapes) {
    std::vector<unsigned> lanes = shape.lanes;
    std::sort(lanes.begin(), lanes.end());
    if (std::adjacent_find(lanes.begin(), lanes.end()) != lanes.end()) continue;  // too few lanes for it
    SCOPED_TRACE(shape.name);
    const std::size_t start = run.find_window(w, lanes);
    Bytes32 highest{};
    for (const unsigned lane : lanes) highest = std::max(highest, run.hash(start + lane));
    const Bytes32 target = shape.target_equals_highest ? highest : plus_one(highest);
    std::vector<unsigned> expected;
    for (const unsigned lane : lanes) {
      if (run.hash(start + lane) < target) expected.push_back(lane);
    }

    const std::uint64_t first = run.first() + start;
    const Scan result = scan(kernel(), run.challenge(), target, first, w);
    ASSERT_EQ(result.found.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(result.found[i].nonce, first + expected[i]);
      EXPECT_EQ(result.found[i].hash, run.hash(start + expected[i]));
    }
    EXPECT_EQ(result.counted, w);
    EXPECT_EQ(result.next_nonce, first + w);
  }
}

TEST_P(KernelTest, ReportsEverySolutionOfABatchInNonceOrderAndCountsPerGroup) {
  std::mt19937_64 rng(14);
  const Bytes32 challenge = random_bytes(rng);
  Bytes32 target{};
  target[0] = 0x30;  // about one hash in five meets it
  const std::uint64_t first = TWO_POW_32 - group() - 3;
  const std::uint64_t batch_size = 3 * group() + group() / 2 + 5;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t i = 0; i < batch_size; ++i) {
    if (meets_target(pow_hash(challenge, first + i), target)) expected.push_back(i);
  }
  ASSERT_GE(expected.size(), 2u);

  const Scan result = scan(kernel(), challenge, target, first, batch_size);
  ASSERT_EQ(result.found.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Found& found = result.found[i];
    EXPECT_EQ(found.nonce, first + expected[i]);
    EXPECT_EQ(found.hash, pow_hash(challenge, found.nonce));
    // The counter has moved by whole groups, up to and including the solution's group, before the hand-over.
    EXPECT_EQ(found.counted, std::min(batch_size, (expected[i] / group() + 1) * group()));
  }
  EXPECT_EQ(result.counted, batch_size);
  EXPECT_EQ(result.next_nonce, first + batch_size);
}

// A tail's unused lanes hash the batch's last nonce again rather than nonces beyond the batch.
TEST_P(KernelTest, TailLanesRepeatTheLastNonceOfTheBatch) {
  std::mt19937_64 rng(15);
  const Bytes32 challenge = random_bytes(rng);
  detail::BatchInput input;
  detail::prepare_batch(challenge.data(), all_ff().data(), input);
  const std::uint64_t first = 0 - std::uint64_t{3};
  for (const unsigned count : {1u, group() / 2, group() - 1}) {
    if (count == 0 || count == group()) continue;
    SCOPED_TRACE("tail of " + std::to_string(count));
    detail::GroupHashes hashes;
    const std::uint64_t candidates = kernel().scan_group(input, first, count, hashes);
    EXPECT_EQ(candidates, ~std::uint64_t{0} >> (64 - count));
    const Bytes32 last_hash = pow_hash(challenge, first + count - 1);
    // Only the lanes of the vectors that were hashed hold hashes: whole vectors up to the tail's end.
    const unsigned lanes = kernel_lanes(kernel());
    const unsigned hashed = (count + lanes - 1) / lanes * lanes;
    for (unsigned lane = count; lane < hashed; ++lane) {
      for (int w = 0; w < 8; ++w) {
        const std::uint32_t word = hashes.words[w][lane];
        for (int b = 0; b < 4; ++b) {
          ASSERT_EQ(static_cast<std::uint8_t>(word >> (8 * b)), last_hash[4 * w + b]) << "lane " << lane;
        }
      }
    }
  }
}

TEST_P(KernelTest, AllZeroTargetIsNeverMet) {
  const std::uint64_t batch_size = 2 * group() + 3;
  const Scan result = scan(kernel(), Bytes32{}, Bytes32{}, 0, batch_size);
  EXPECT_TRUE(result.found.empty());
  EXPECT_EQ(result.counted, batch_size);
  EXPECT_EQ(result.next_nonce, batch_size);
}

TEST_P(KernelTest, EmptyBatchDoesNothing) {
  const Scan result = scan(kernel(), Bytes32{}, all_ff(), 42, 0);
  EXPECT_TRUE(result.found.empty());
  EXPECT_EQ(result.counted, 0u);
  EXPECT_EQ(result.next_nonce, 42u);
}

// Every build of every kernel, by test name, the same on every processor: each kernel as this processor
// runs it (in its AVX encoding where it has AVX) and its other copy of its code, which the dispatcher may
// choose instead; and for a kernel with an AVX encoding, its two-operand build too (what processors
// without AVX run), in both copies.
const std::vector<std::pair<const Kernel*, std::string>>& every_build() {
  static const auto builds = [] {
    std::vector<std::pair<const Kernel*, std::string>> builds;
    auto add = [&](const Kernel* kernel, const std::string& name) {
      builds.emplace_back(kernel, name);
      if (const Kernel* copy = kernel_other_copy(*kernel)) builds.emplace_back(copy, name + "_other_copy");
    };
    for (const Kernel* kernel : all_kernels()) {
      const Kernel* avx = kernel_avx_encoding(*kernel);
      const std::string name(kernel_name(*kernel));
      add(avx != nullptr && missing_features(*avx).empty() ? avx : kernel, name);
      if (avx != nullptr) add(kernel, name + "_two_operand");
    }
    return builds;
  }();
  return builds;
}

std::vector<const Kernel*> kernels_of(const std::vector<std::pair<const Kernel*, std::string>>& builds) {
  std::vector<const Kernel*> kernels;
  for (const auto& build : builds) kernels.push_back(build.first);
  return kernels;
}

// A test's name holds letters, digits and underscores only: avx2-compact is avx2_compact there.
INSTANTIATE_TEST_SUITE_P(Supported, KernelTest, ::testing::ValuesIn(kernels_of(every_build())),
                         [](const ::testing::TestParamInfo<const Kernel*>& info) {
                           std::string name = every_build()[info.index].second;
                           std::ranges::replace(name, '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace orvo::pow
