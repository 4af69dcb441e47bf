// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <limits>

#include "mining/mining.h"

namespace orvo::mining {
namespace {

// Checks where workers start in the nonce space, how rewards are printed and which processors may
// be used. The first two run through tables of exact results, while the last depends on the host
// and so checks just the order and that something is there.
TEST(NoncePlan, WorkersSplitTheSpaceEvenlyFromTheBase) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base, index, workers, first;
  };
  // The start is base + index * (2^64 / workers), modulo 2^64. For MAX with worker 1 of 2, adding
  // 2^63 wraps to 2^63 - 1.
  for (const Case& c : std::vector<Case>{
           {0, 0, 1, 0},
           {12345, 0, 1, 12345},
           {0, 1, 2, 1ull << 63},
           {5, 1, 2, (1ull << 63) + 5},
           {MAX, 1, 2, (1ull << 63) - 1},  // wraps
           {0, 1, 3, 6148914691236517205ull},
           {0, 2, 3, 12297829382473034410ull},
           {0, 3, 4, 3ull << 62},
           {0, 7, 8, 7ull << 61},
           {100, 63, 64, (63ull << 58) + 100},
       }) {
    EXPECT_EQ(first_nonce(c.base, c.index, c.workers), c.first)
        << "base " << c.base << " worker " << c.index << " of " << c.workers;
  }
}

TEST(RewardFormat, ShortestDecimalWithoutExponent) {
  struct Case {
    double value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{
           {50.0, "50"},
           {12.5, "12.5"},
           {0.1, "0.1"},
           {1e21, "1000000000000000000000"},
           {1e-7, "0.0000001"},
           {0.0, "0"},
           {-3.25, "-3.25"},
           {123456789.123, "123456789.123"},
       }) {
    EXPECT_EQ(format_reward(c.value), c.text);
  }
}

TEST(AllowedProcessors, AscendingAndNotEmpty) {
  auto processors = allowed_processors();
  ASSERT_FALSE(processors.empty());
  // Strictly less, so a processor listed twice fails too.
  for (std::size_t i = 1; i < processors.size(); ++i) EXPECT_LT(processors[i - 1], processors[i]);
}

}  // namespace
}  // namespace orvo::mining
