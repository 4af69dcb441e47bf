// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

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
}

// The node is up when it answers the requests for work; submissions, answered or not, change nothing,
// so a node that takes solutions and gives no work reads down, steadily.
TEST(Telemetry, OnlyRequestsForWorkMoveTheNodeUpOrDown) {
  struct Step {
    NodeRequest request;
    bool succeeded;
    bool up_after;
  };
  const std::vector<Step> steps = {
      {NodeRequest::Submit, true, false},      {NodeRequest::SyncStatus, true, true},
      {NodeRequest::Submit, false, true},      {NodeRequest::Challenge, false, false},
      {NodeRequest::Submit, true, false},      {NodeRequest::Submit, true, false},
      {NodeRequest::Challenge, true, true},    {NodeRequest::Submit, false, true},
      {NodeRequest::SyncStatus, false, false},
  };
  Telemetry counters(1);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (step.succeeded) {
      counters.request_succeeded(step.request);
    } else {
      counters.request_failed(step.request, "failure " + std::to_string(i));
    }
    EXPECT_EQ(counters.node_up(), step.up_after) << "after step " << i;
  }
  // Every failure is still the last error, a submission's too.
  ASSERT_TRUE(counters.last_node_error());
  EXPECT_EQ(counters.last_node_error()->message, "failure 8");
  EXPECT_EQ(counters.requests(NodeRequest::Submit, true), 3u);
}

// The reward total only grows and stays finite, whatever amounts it is handed.
TEST(Telemetry, RewardTotalRefusesAmountsThatWouldMakeItLie) {
  const double infinity = std::numeric_limits<double>::infinity();
  struct Step {
    double amount;
    bool counted;
    double total_after;
  };
  const std::vector<Step> steps = {
      {12.5, true, 12.5},
      {50, true, 62.5},
      {-1000000, false, 62.5},
      {-0.0, true, 62.5},
      {0, true, 62.5},
      {infinity, false, 62.5},
      {-infinity, false, 62.5},
      {std::numeric_limits<double>::quiet_NaN(), false, 62.5},
      {1.7e308, false, 62.5},
      {MAX_REWARD_VLT, true, 62.5 + MAX_REWARD_VLT},
      {std::nextafter(MAX_REWARD_VLT, infinity), false, 62.5 + MAX_REWARD_VLT},
  };
  Telemetry counters(1);
  for (const Step& step : steps) {
    EXPECT_EQ(counters.add_reward(step.amount), step.counted) << step.amount;
    EXPECT_DOUBLE_EQ(counters.reward_vlt(), step.total_after) << step.amount;
  }
}

// A failed submission names its server's last error, but the server's counts stay those of the
// requests for work, as the status labels them.
TEST(Telemetry, ASubmissionErrorIsTheServersLastErrorWithoutCountingAsItsRequest) {
  Telemetry t(1);
  t.set_servers({"http://a", "http://b"});
  t.server_request(1, false, "work: refused");
  t.server_error(1, "submit: dropped");
  t.server_error(2, "no such server");
  const std::vector<ServerState> servers = t.servers();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_FALSE(servers[0].last_error.has_value());
  ASSERT_TRUE(servers[1].last_error.has_value());
  EXPECT_EQ(servers[1].last_error->message, "submit: dropped");
  EXPECT_EQ(servers[1].requests_failed, 1u);
  EXPECT_EQ(servers[1].requests_succeeded, 0u);
}

}  // namespace
}  // namespace orvo::telemetry
