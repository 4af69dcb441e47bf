// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "mining/node_ledger.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Request = NodeLedger::Request;
using Outcome = NodeLedger::Outcome;
using telemetry::NodeRequest;

// One request's end, told once, and everything that follows from it: the node's health (failing for the
// failover time after it, or not), the counts by kind of request and by server, and the last errors the
// status shows. A second node's request never touches the first's health.
TEST(NodeLedger, OneReportFeedsTheHealthRuleAndEveryCount) {
  struct Case {
    const char* name;
    Request request;
    Outcome outcome;
    bool failing;                     // the node, 10 s after
    std::uint64_t kind_ok, kind_bad;  // by kind of request
    std::uint64_t server_ok, server_bad;
    const char* server_error;  // the server's last error, "" for none
    const char* node_error;    // the miner's last node error, "" for none
  };
  const Case cases[] = {
      {"work unit answered", Request::Challenge, Outcome::Good, false, 1, 0, 1, 0, "", ""},
      {"work unit refused", Request::Challenge, Outcome::Failed, true, 0, 1, 0, 1, "refused (curl: 7)",
       "refused (curl: 7)"},
      {"node syncing", Request::SyncStatus, Outcome::Unfit, true, 1, 0, 1, 0, "", ""},
      {"work request abandoned", Request::Challenge, Outcome::Dropped, false, 0, 0, 0, 0, "", ""},
      {"submission answered", Request::Submission, Outcome::Good, false, 1, 0, 0, 0, "", ""},
      {"submission answered 503", Request::Submission, Outcome::Unfit, true, 1, 0, 0, 0, "refused (curl: 7)",
       ""},
      {"submission unanswered", Request::Submission, Outcome::Failed, true, 0, 1, 0, 0, "refused (curl: 7)",
       "refused (curl: 7)"},
      {"submission cut off at a switch", Request::Submission, Outcome::Dropped, false, 0, 0, 0, 0, "", ""},
  };
  const auto t0 = NodeLedger::Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeSet nodes({"http://a:1", "http://b:2"});
    telemetry::Telemetry telemetry(1);
    telemetry.set_servers({"http://a:1", "http://b:2"});
    NodeLedger ledger(nodes, telemetry);
    // The other node's failure, told first, is its own.
    ledger.ended(ledger.started(1, Request::Challenge, t0), Outcome::Failed, t0, "down");
    const NodeLedger::Ticket ticket = ledger.started(0, c.request, t0);
    ledger.ended(ticket, c.outcome, t0 + 1s, "refused", "refused (curl: 7)");

    EXPECT_EQ(nodes.active_failing(t0 + 11s).has_value(), c.failing);
    if (c.failing) {
      EXPECT_EQ(nodes.last_error(0), "refused");
    }
    const NodeRequest kind = c.request == Request::SyncStatus  ? NodeRequest::SyncStatus
                             : c.request == Request::Challenge ? NodeRequest::Challenge
                                                               : NodeRequest::Submit;
    const std::uint64_t other_failed = kind == NodeRequest::Challenge ? 1 : 0;
    EXPECT_EQ(telemetry.requests(kind, true), c.kind_ok);
    EXPECT_EQ(telemetry.requests(kind, false), c.kind_bad + other_failed);
    const auto servers = telemetry.servers();
    EXPECT_EQ(servers[0].requests_succeeded, c.server_ok);
    EXPECT_EQ(servers[0].requests_failed, c.server_bad);
    EXPECT_EQ(servers[0].last_error ? servers[0].last_error->message : "", c.server_error);
    EXPECT_EQ(servers[1].requests_failed, 1u);
    // The miner's last node error is the newest failure of a request counted by kind.
    const auto last = telemetry.last_node_error();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->message, *c.node_error ? c.node_error : "down");
  }
}

}  // namespace
}  // namespace orvo::mining
