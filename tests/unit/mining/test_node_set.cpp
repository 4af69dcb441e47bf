// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mining/node_set.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Clock = NodeSet::Clock;

// Checks how the miner chooses among its nodes: the health and switching rules of NodeSet, then
// follow_active and the watcher thread that act on them. Reports of started, answered and failed
// requests decide whether the active node is failing; the watcher then probes other nodes and
// switches. A switch stops the session of the node left and may leave a work unit for the new one
// to collect. The health and return rules are tested with made-up times and no waiting, the
// watcher with a real thread and short intervals.
NodeSet three_nodes(NodeTiming timing = {}) {
  return NodeSet({"http://a:1", "http://b:2", "http://c:3"}, timing);
}

// The health rule on a timeline: each step is something a thread saw of a node, then the question
// whether the active node (the first) has failed for the failover time at some moment.
TEST(NodeSet, ActiveFailsOnlyAfterTheFailoverTimeWithoutAGoodAnswer) {
  enum class Seen { Started, Answered, Failed };
  struct Step {
    Seen seen;
    std::size_t node;
    std::chrono::milliseconds at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::milliseconds asked_at;
    bool failing;
  };
  const std::vector<Case> cases{
      {"refused, not yet for long", {{Seen::Failed, 0, 0ms}}, 9999ms, false},
      {"refused for the failover time", {{Seen::Failed, 0, 0ms}}, 10000ms, true},
      {"a request that hangs", {{Seen::Started, 0, 0ms}}, 10000ms, true},
      {"a request answered", {{Seen::Started, 0, 0ms}, {Seen::Answered, 0, 200ms}}, 60000ms, false},
      {"failures go on from the first one",
       {{Seen::Failed, 0, 0ms}, {Seen::Started, 0, 4000ms}, {Seen::Failed, 0, 9000ms}},
       10000ms,
       true},
      {"a good answer restarts the clock",
       {{Seen::Failed, 0, 0ms}, {Seen::Answered, 0, 5000ms}, {Seen::Failed, 0, 8000ms}},
       15000ms,
       false},
      {"another node's failures are not the active one's", {{Seen::Failed, 1, 0ms}}, 60000ms, false},
      {"nothing asked yet", {}, 60000ms, false},
  };
  const auto t0 = Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    NodeSet nodes = three_nodes();
    // A request started is answered or failed by the next step of its node.
    std::vector<std::optional<NodeSet::Ticket>> open(nodes.size());
    for (const Step& step : c.steps) {
      auto& ticket = open[step.node];
      switch (step.seen) {
        case Seen::Started:
          ticket = nodes.request_started(step.node, RequestKind::Work, t0 + step.at);
          break;
        case Seen::Answered:
          ticket ? nodes.answered(step.node, *ticket, t0 + step.at) : nodes.answered(step.node, t0 + step.at);
          ticket.reset();
          break;
        case Seen::Failed:
          ticket ? nodes.failed(step.node, *ticket, t0 + step.at, "refused")
                 : nodes.failed(step.node, t0 + step.at, "refused");
          ticket.reset();
          break;
      }
    }
    EXPECT_EQ(nodes.active_failing(t0 + c.asked_at).has_value(), c.failing) << c.name;
  }
}

// A solution's server picks the node whose health its submission feeds; one the set does not hold (an
// empty server is the client's own) counts for the first.
TEST(NodeSet, IndexOfFindsEachServerAndTheFirstForAnyOther) {
  const NodeSet nodes = three_nodes();
  for (std::size_t node = 0; node < nodes.size(); ++node) EXPECT_EQ(nodes.index_of(nodes.url(node)), node);
  EXPECT_EQ(nodes.index_of(""), 0u);
  EXPECT_EQ(nodes.index_of("http://elsewhere:1"), 0u);
}

TEST(NodeSet, FailoverTriesTheNodesAfterTheActiveOneThenThoseBefore) {
  NodeSet nodes = three_nodes();
  EXPECT_EQ(nodes.failover_order(), (std::vector<std::size_t>{1, 2}));
  nodes.switch_to(1, Clock::now());
  // The order wraps round the list: from node 1 of three it is 2, then 0.
  EXPECT_EQ(nodes.failover_order(), (std::vector<std::size_t>{2, 0}));
  EXPECT_TRUE(NodeSet({"http://a:1"}).failover_order().empty());
}

TEST(NodeSet, ASwitchStartsTheNewNodesHealthAfresh) {
  NodeSet nodes = three_nodes();
  const auto t0 = Clock::time_point{} + 1h;
  nodes.failed(1, t0, "refused");  // a failed failover probe, long ago
  nodes.failed(0, t0 + 1s, "refused");
  nodes.switch_to(1, t0 + 11s);
  EXPECT_EQ(nodes.active(), 1u);
  EXPECT_FALSE(nodes.active_failing(t0 + 30s).has_value());
  EXPECT_EQ(nodes.last_error(0), "refused");
}

TEST(NodeSet, ReturnsToThePreferredNodeAfterTwoGoodProbesInARow) {
  NodeSet nodes = three_nodes();
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(nodes.return_probe_due(t0).has_value()) << "the preferred node is active";

  // With the default timing a node is probed every 30 s and a good answer is confirmed after 5 s.
  // Node 0, left at t0, is due at 30 s, while node 1 is due at once.
  nodes.switch_to(2, t0);
  // The node just left waits a whole interval; one never probed is due at once.
  ASSERT_EQ(nodes.return_probe_due(t0 + 29s), 1u);
  EXPECT_FALSE(nodes.return_probe_done(1, false, t0 + 29s));
  EXPECT_FALSE(nodes.return_probe_due(t0 + 29s).has_value());
  ASSERT_EQ(nodes.return_probe_due(t0 + 30s), 0u);
  EXPECT_FALSE(nodes.return_probe_done(0, true, t0 + 30s));
  // A good answer is confirmed soon, not a whole interval later.
  EXPECT_FALSE(nodes.return_probe_due(t0 + 34s).has_value());
  EXPECT_EQ(nodes.return_probe_due(t0 + 35s), 0u);

  // good, bad, good: not in a row; after the bad one the whole interval again
  EXPECT_FALSE(nodes.return_probe_done(0, false, t0 + 35s));
  // Node 1 failed its probe at 29 s and is due again at 59 s; node 0 failed at 35 s and has to
  // wait until 65 s.
  EXPECT_FALSE(nodes.return_probe_due(t0 + 58s).has_value());
  EXPECT_EQ(nodes.return_probe_due(t0 + 59s), 1u);
  // The bad probe at 35 s cleared the count, so this good one is the first of a new row and the
  // one at 70 s completes it.
  EXPECT_FALSE(nodes.return_probe_done(0, true, t0 + 65s));
  EXPECT_TRUE(nodes.return_probe_done(0, true, t0 + 70s));
}

// A node that passes the probes but fails real work is left soon after each return: each time it waits
// longer for the next (60 s, then 120 s, up to 10 minutes); a stay of 10 minutes forgives it.
TEST(NodeSet, ANodeLeftSoonAfterAReturnWaitsLongerEachTime) {
  NodeSet nodes = NodeSet({"http://a:1", "http://b:2"});
  auto at = Clock::time_point{} + 1h;
  nodes.switch_to(1, at);
  EXPECT_EQ(nodes.return_probe_due(at + 30s), 0u) << "a first failover: the usual interval";
  for (const auto hold : {60s, 120s, 240s, 480s, 600s, 600s}) {
    at += 40s;
    nodes.switch_to(0, at, {}, SwitchReason::Return);
    at += 10s;
    nodes.switch_to(1, at);
    EXPECT_FALSE(nodes.return_probe_due(at + hold - 1s).has_value()) << hold.count();
    EXPECT_EQ(nodes.return_probe_due(at + hold), 0u) << hold.count();
  }
  at += 600s;
  nodes.switch_to(0, at, {}, SwitchReason::Return);
  at += 10min;
  nodes.switch_to(1, at);
  EXPECT_EQ(nodes.return_probe_due(at + 30s), 0u) << "forgiven after a long stay";
}

TEST(NodeSet, ASwitchStopsTheSessionOfTheNodeLeftAndHandsOverItsWorkUnitOnce) {
  NodeSet nodes = three_nodes();
  // Taken before the switch, because the token belongs to this stay on node 0; a session asked for
  // afterwards carries a fresh one.
  const NodeSet::Session first = nodes.session();
  EXPECT_EQ(first.node, 0u);
  EXPECT_FALSE(first.left.stop_requested());

  api::MiningChallenge probed;
  probed.block_height = 7;
  nodes.switch_to(1, Clock::now(), probed);
  EXPECT_TRUE(first.left.stop_requested());
  const NodeSet::Session second = nodes.session();
  EXPECT_EQ(second.node, 1u);
  EXPECT_FALSE(second.left.stop_requested());

  // Asking for the wrong node must not use the work unit up: the next call still finds it.
  EXPECT_FALSE(nodes.take_handover(0).has_value()) << "the work unit is the new node's only";
  ASSERT_TRUE(nodes.take_handover(1).has_value());
  EXPECT_EQ(nodes.take_handover(1), std::nullopt);
}

TEST(FollowActive, RunsAgainOnEachNewNodeUntilTheBodyReturnsOfItsOwn) {
  NodeSet nodes = three_nodes();
  std::vector<std::size_t> ran;
  std::stop_source stop;
  // Runs on node 0, switches to 1, runs there, switches to 2. The third run returns without a
  // switch, which ends the loop although the outer stop was not requested.
  follow_active(nodes, stop.get_token(), [&](std::size_t node, std::stop_token token) {
    ran.push_back(node);
    if (ran.size() < 3) {
      nodes.switch_to((node + 1) % nodes.size(), Clock::now());
      EXPECT_TRUE(token.stop_requested()) << "the switch stops the body on the node left";
    }
  });
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
}

TEST(FollowActive, TheOuterStopEndsIt) {
  NodeSet nodes = three_nodes();
  std::stop_source stop;
  int runs = 0;
  // The body's token answers to the outer stop as well as to a switch. Both leave it stopped, but
  // after the outer stop the body must not be run again.
  follow_active(nodes, stop.get_token(), [&](std::size_t, std::stop_token token) {
    ++runs;
    stop.request_stop();
    EXPECT_TRUE(token.stop_requested());
  });
  EXPECT_EQ(runs, 1);
}

// The watcher against probes the test answers, with times short enough to run in a moment.
class Watcher {
 public:
  // Holds a reference, so the node set must be declared before the watcher and outlive it.
  explicit Watcher(NodeSet& nodes) : nodes_(nodes) {}
  // Assigning an empty thread requests the stop and joins, so no callback runs once the members
  // start to go.
  ~Watcher() { thread_ = {}; }

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      run_node_watcher(
          nodes_,
          [this](std::size_t node, std::stop_token) -> std::expected<api::MiningChallenge, std::string> {
            std::lock_guard lock(mutex_);
            probed_.push_back(node);
            if (!good_[node]) return std::unexpected(std::string("refused"));
            api::MiningChallenge c;
            // The height tells whose probe was handed over: 102 can come from node 2 alone.
            c.block_height = 100 + node;
            return c;
          },
          [this](const NodeSwitch& change) {
            std::lock_guard lock(mutex_);
            switches_.push_back(change);
          },
          stop, 2ms);
    });
  }
  void set_good(std::size_t node, bool good) {
    std::lock_guard lock(mutex_);
    good_[node] = good;
  }
  // A copy made under the lock, since the watcher thread may append while the test reads.
  std::vector<NodeSwitch> switches() const {
    std::lock_guard lock(mutex_);
    return switches_;
  }
  std::vector<std::size_t> probed() const {
    std::lock_guard lock(mutex_);
    return probed_;
  }
  bool wait_for_switches(std::size_t count) const {
    // Polls for up to 5 s and takes the lock just briefly in each round, so the watcher can record
    // its switch meanwhile.
    for (const auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
      if (switches().size() >= count) return true;
    }
    return false;
  }

 private:
  NodeSet& nodes_;
  mutable std::mutex mutex_;
  bool good_[3] = {true, true, true};
  std::vector<std::size_t> probed_;
  std::vector<NodeSwitch> switches_;
  std::jthread thread_;
};

const NodeTiming SHORT{.failover_after = 40ms,
                        .return_probe_interval = 30ms,
                        .return_confirm_interval = 20ms,
                        .failover_retry = 10ms};

TEST(NodeWatcher, FailsOverToTheNextNodeThatAnswersAndHandsOverItsWorkUnit) {
  NodeSet nodes = three_nodes(SHORT);
  Watcher watcher(nodes);
  watcher.set_good(0, false);
  watcher.set_good(1, false);
  nodes.failed(0, Clock::now(), "connection refused");
  watcher.start();
  ASSERT_TRUE(watcher.wait_for_switches(1));
  const NodeSwitch change = watcher.switches().front();
  EXPECT_EQ(change.from, 0u);
  EXPECT_EQ(change.to, 2u);
  EXPECT_EQ(change.reason, SwitchReason::Failover);
  EXPECT_EQ(change.why, "work requests: connection refused");
  EXPECT_EQ(nodes.last_error(1), "refused") << "the backup that did not answer keeps its error";
  const auto handed = nodes.take_handover(2);
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(handed->block_height, 102u);
}

TEST(NodeWatcher, StaysOnAFailingNodeWhileNoOtherAnswersThenLeavesIt) {
  NodeSet nodes = NodeSet({"http://a:1", "http://b:2"}, SHORT);
  Watcher watcher(nodes);
  watcher.set_good(1, false);
  nodes.failed(0, Clock::now(), "HTTP 503");
  watcher.start();
  // Long enough for the 40 ms failover time and several retries 10 ms apart, with room for a slow
  // machine.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(watcher.switches().empty());
  EXPECT_EQ(nodes.active(), 0u);
  EXPECT_GE(watcher.probed().size(), 2u) << "the backup is asked again";
  watcher.set_good(1, true);
  ASSERT_TRUE(watcher.wait_for_switches(1));
  EXPECT_EQ(nodes.active(), 1u);
}

TEST(NodeWatcher, ReturnsToThePreferredNodeOnlyOnceItAnswersAgain) {
  NodeSet nodes = NodeSet({"http://a:1", "http://b:2"}, SHORT);
  Watcher watcher(nodes);
  watcher.set_good(0, false);
  nodes.switch_to(1, Clock::now());
  watcher.start();
  // Spans several 30 ms probe intervals, all of them refused.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(watcher.switches().empty()) << "a preferred node that does not answer is not returned to";
  EXPECT_GE(watcher.probed().size(), 2u);
  for (std::size_t node : watcher.probed()) EXPECT_EQ(node, 0u) << "only the preferred node is probed";

  watcher.set_good(0, true);
  ASSERT_TRUE(watcher.wait_for_switches(1));
  EXPECT_EQ(watcher.switches().front().reason, SwitchReason::Return);
  EXPECT_EQ(nodes.active(), 0u);
  // A return hands over the probe's work unit just as a failover does.
  EXPECT_TRUE(nodes.take_handover(0).has_value());
}

}  // namespace
}  // namespace orvo::mining
