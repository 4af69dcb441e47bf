// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "telemetry/outlook.h"
#include "telemetry/telemetry.h"

namespace orvo::telemetry {
namespace {

using Target = std::array<std::uint8_t, 32>;

// A target whose leading bytes are `leading`, big-endian, the rest zero.
Target target_of(std::initializer_list<std::uint8_t> leading) {
  Target t{};
  std::size_t i = 0;
  for (const std::uint8_t byte : leading) t[i++] = byte;
  return t;
}

TEST(ExpectedHashes, IsTwoToThe256OverTheTargetReadBigEndian) {
  Target low{};
  low[31] = 1;  // the smallest target a hash can meet: only the zero hash
  Target ones;
  ones.fill(0xff);
  const struct {
    const char* name;
    Target target;
    double expected;
  } cases[] = {
      {"top bit", target_of({0x80}), 2},
      {"one in 2^16", target_of({0x00, 0x01}), 65536},
      {"one in 2^32", target_of({0x00, 0x00, 0x00, 0x01}), 0x1p32},
      {"three quarters", target_of({0xc0}), 4.0 / 3.0},
      {"last byte one", low, 0x1p256},
      {"all ones", ones, 1},  // one hash in 2^256 misses; a double cannot tell
      {"zero: nothing meets it", Target{}, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(expected_hashes(c.target), c.expected) << c.name;
}

TEST(ExpectedSeconds, IsTheHashesOverTheRateOrNoneWithoutEither) {
  const struct {
    double hashes, rate, seconds;
  } cases[] = {
      {11'640'000'000, 970'000, 12'000},
      {1e6, 2e5, 5},
      {1e6, 0, 0},
      {0, 1e6, 0},
      {1e6, std::numeric_limits<double>::quiet_NaN(), 0},
      {0x1p256, 1e-300, 0},  // beyond a double: no figure rather than infinity
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(expected_seconds(c.hashes, c.rate), c.seconds) << c.hashes << " at " << c.rate;
}

TEST(ExpectedTime, ReadsAsTheTwoLargestUnitsAndTheRate) {
  const struct {
    double seconds, rate;
    const char* text;
  } cases[] = {
      {12'000, 970'000, "about 3 h 20 min at 0.97 MH/s"},
      {0.44, 2.25e6, "about 0.4 s at 2.25 MH/s"},
      {9.94, 1e6, "about 9.9 s at 1.00 MH/s"},
      {9.96, 1e6, "about 10 s at 1.00 MH/s"},
      {59.4, 512'000, "about 59 s at 0.51 MH/s"},
      {59.6, 512'000, "about 1 min 0 s at 0.51 MH/s"},  // rounded before the unit is chosen
      {725, 850, "about 12 min 5 s at 850 H/s"},
      {725, 8'500, "about 12 min 5 s at 8.50 kH/s"},
      {3599.6, 1e6, "about 1 h 0 min at 1.00 MH/s"},
      {86'369, 1e6, "about 23 h 59 min at 1.00 MH/s"},
      {86'390, 1e6, "about 1 d 0 h at 1.00 MH/s"},
      {3 * 86'400 + 5 * 3600 + 1799, 1.5e9, "about 3 d 5 h at 1500.00 MH/s"},
      {364 * 86'400 + 23 * 3600, 1e6, "about 364 d 23 h at 1.00 MH/s"},
      {365.25 * 86'400 * 2.4, 1e6, "about 2 years at 1.00 MH/s"},
      {0x1p60 / 0.92e6, 0.92e6, "about 39711 years at 0.92 MH/s"},
      {0x1p256, 1e6, "about 3.67e+69 years at 1.00 MH/s"},
      {0, 1e6, ""},
      {std::numeric_limits<double>::infinity(), 1e6, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_expected_time(c.seconds, c.rate), c.text) << c.seconds;
}

// Against the regularised upper incomplete gamma function Q(k + 1, mean), to 30 digits; a billionth
// apart at most (the logarithm of a term of 10^5 carries 10^-11 of its own).
TEST(PoissonAtMost, MatchesTheIncompleteGammaFunction) {
  const struct {
    std::uint64_t found;
    double mean, probability;
  } cases[] = {
      {0, 1, 0.36787944117144232},
      {2, 3, 0.42319008112684352},
      {10, 10, 0.58303975019298551},
      {1000, 1000, 0.50840936716850599},
      {900, 1000, 0.00069776732779630678},
      {0, 50, 1.9287498479639178e-22},
      {30, 5, 0.99999999999999548},
      {100'000, 100'000, 0.50084104309934012},
      {5, 1e-9, 1},
      {7, 0, 1},  // nothing expected yet: any count is as likely as can be
      {std::numeric_limits<std::uint64_t>::max(), 3, 1},
  };
  for (const auto& c : cases) {
    const double got = poisson_at_most(c.found, c.mean);
    EXPECT_NEAR(got, c.probability, c.probability * 1e-9 + 1e-15) << c.found << " of " << c.mean;
  }
}

// Each unit's hashes count against its own target, whatever came before it.
TEST(Telemetry, ExpectedSolutionsSumEachUnitsHashesOverItsTarget) {
  Telemetry t(2);
  t.worker_hashes(0) += 50;  // before any unit: against nothing
  EXPECT_DOUBLE_EQ(t.expected_solutions(), 0);
  t.work_target(100);
  t.worker_hashes(0) += 200;
  t.worker_hashes(1) += 100;
  EXPECT_DOUBLE_EQ(t.expected_solutions(), 3);
  t.work_target(1000);
  t.worker_hashes(1) += 2000;
  EXPECT_DOUBLE_EQ(t.expected_solutions(), 5);
  EXPECT_DOUBLE_EQ(t.expected_hashes_per_solution(), 1000);
  // A unit whose target nothing meets adds nothing, and keeps what came before.
  t.work_target(0);
  t.worker_hashes(0) += 10'000;
  EXPECT_DOUBLE_EQ(t.expected_solutions(), 5);
}

}  // namespace
}  // namespace orvo::telemetry
