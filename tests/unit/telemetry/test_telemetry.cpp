// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "telemetry/telemetry.h"

namespace orvo::telemetry {
namespace {

TEST(Telemetry, TotalIsTheSumOfEveryWorkersOwnCounter) {
  Telemetry counters(3);
  counters.worker_hashes(0) += 5;
  counters.worker_hashes(2) += 7;
  EXPECT_EQ(counters.total_hashes(), 12u);
  EXPECT_EQ(counters.worker_hashes_value(1), 0u);
  // Each counter has a cache line of its own.
  EXPECT_GE(reinterpret_cast<std::uintptr_t>(&counters.worker_hashes(1)) -
                reinterpret_cast<std::uintptr_t>(&counters.worker_hashes(0)),
            64u);
}

TEST(Telemetry, RateHistoryKeepsTheLastFifteenMinutesAtMost) {
  Telemetry counters(1);
  // Two hours of reports every 5 s: only the newest 180 stay, oldest first.
  for (int i = 0; i < 1440; ++i) counters.report_rate(i, 1000.0 + 5.0 * i);
  auto history = counters.rate_history();
  ASSERT_EQ(history.size(), RATE_HISTORY_POINTS);
  EXPECT_EQ(history.front().hashes_per_second, 1440 - 180);
  EXPECT_EQ(history.back().hashes_per_second, 1439);
  // Reports that come faster than every 5 s still cover no more than 15 minutes; a gap drops what is
  // older than 15 minutes before the newest report.
  counters.report_rate(1, 1000.0 + 5.0 * 1439 + 901);
  history = counters.rate_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_DOUBLE_EQ(counters.hash_rate(), 1);
}

TEST(Telemetry, RequestsMarkTheNodeUpOrDownAndKeepTheLastError) {
  Telemetry counters(1);
  EXPECT_FALSE(counters.node_up());
  EXPECT_FALSE(counters.last_node_error());
  counters.request_failed(NodeRequest::Challenge, "error sending request");
  EXPECT_FALSE(counters.node_up());
  counters.request_succeeded(NodeRequest::SyncStatus);
  EXPECT_TRUE(counters.node_up());
  ASSERT_TRUE(counters.last_node_error());
  EXPECT_EQ(counters.last_node_error()->message, "error sending request");
  EXPECT_EQ(counters.requests(NodeRequest::Challenge, false), 1u);
  EXPECT_EQ(counters.requests(NodeRequest::SyncStatus, true), 1u);
  counters.add_reward(12.5);
  counters.add_reward(50);
  EXPECT_DOUBLE_EQ(counters.reward_vlt(), 62.5);
}

}  // namespace
}  // namespace orvo::telemetry
