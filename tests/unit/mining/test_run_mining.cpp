// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../../support/log_capture.h"
#include "api/api.h"
#include "loopback_server.h"
#include "mining/mining.h"
#include "mining/submission.h"
#include "mining/work_source.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LoopbackServer;
using test::Peer;
using test::reply;

const std::string WALLET = "vlt" + std::string(64, '0');

// A node whose target no hash meets: workers mine without end and never submit. Its event stream stays
// open and silent.
class QuietNode {
 public:
  QuietNode()
      : server_([this](Peer& peer, int) {
          while (auto request = peer.read_request()) {
            if (request->target == "/api/v1/status") {
              peer.send(reply("200 OK", R"({"success":true,"data":{"is_syncing":false,"blocks_behind":0}})"));
            } else if (request->target == "/api/v1/mining/challenge") {
              ++challenges_;
              peer.send(reply("200 OK", R"({"success":true,"data":{"challenge_hash":")" +
                                            std::string(64, 'a') + R"(","difficulty_target":")" +
                                            std::string(64, '0') +
                                            R"(","block_height":7,"vdf_iterations":1000,"block_reward":50.0,)"
                                            R"("expires_at":"2030-01-01T00:00:00Z"}})"));
            } else if (request->target.starts_with("/api/v1/events")) {
              peer.send(
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
              peer.hang();
              return;
            } else {
              peer.send(reply("404 Not Found", ""));
            }
          }
        }) {}

  std::string url() const { return server_.url(); }

  // Bounded: true once `count` work units were handed out.
  bool wait_for_challenges(int count) const {
    const auto give_up = Clock::now() + 20s;
    while (challenges_.load() < count && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return challenges_.load() >= count;
  }

 private:
  std::atomic<int> challenges_{0};
  LoopbackServer server_;
};

class Mining : public ::testing::Test {
 protected:
  bool logged(const std::string& line) const {
    for (std::string text : log_.lines()) {
      while (text.ends_with('\n') || text.ends_with('\r')) text.pop_back();
      if (text == line) return true;
    }
    return false;
  }

  // Bounded: true once a line starting with `prefix` was logged.
  bool wait_for_line_starting(const std::string& prefix) const {
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
      for (const std::string& text : log_.lines()) {
        if (text.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  test_support::LogCapture log_;
};

TEST_F(Mining, AWorkerEndsWhenItsStopTokenIsRequested) {
  QuietNode node;
  telemetry::Telemetry counters(1);
  SharedState state(counters);  // the flag stays set: only the token can end the worker
  SubmissionClient submissions(node.url());
  NewsFeed feed;
  auto unit = std::make_shared<WorkUnit>();
  unit->challenge.block_height = 7;  // an all-zero target: no hash meets it
  feed.publish(News::of_work(unit, false));
  // The highest intensity: a batch of 25.5 million nonces must not delay the stop.
  const WorkerSetup setup{
      .index = 0, .wallet = WALLET, .server = node.url(), .intensity = 255, .first_nonce = 0};
  std::promise<void> ended;
  std::jthread worker([&](std::stop_token stop) {
    mining_thread(setup, state, feed, submissions, stop);
    ended.set_value();
  });
  ASSERT_TRUE(wait_for_line_starting("📋 Thread 0 fetched challenge: block #7"));
  const auto give_up = Clock::now() + 20s;
  while (counters.total_hashes() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  worker.request_stop();
  const bool ended_in_time = ended.get_future().wait_for(20s) == std::future_status::ready;
  state.running_flag.store(false);  // lets a faulty worker end too, so that the join below returns
  EXPECT_TRUE(ended_in_time);
  worker.join();
  EXPECT_GT(counters.total_hashes(), 0u);
  EXPECT_TRUE(logged("🛑 CPU mining thread 0 stopped"));
  submissions.finish(Clock::now());
}

struct ExitCase {
  std::string name;
  // The thread the starter refuses: its role and how many of that role start before it.
  std::optional<ThreadRole> refused_role;
  int refused_after = 0;
  int signal_wait_result = 0;  // what the first signal wait returns
  std::string expected_error;  // empty: success
};

class RunMiningExit : public Mining, public ::testing::WithParamInterface<ExitCase> {};

// Every way out of run_mining ends every thread it started: run_mining returns at all only after joining
// them, so a stop that cannot end shows as a call that does not return.
TEST_P(RunMiningExit, EndsEveryThreadItStarted) {
  const ExitCase& c = GetParam();
  QuietNode node;
  std::atomic<int> started[5] = {};
  std::atomic<int> signal_waits{0};
  telemetry::Telemetry counters(2);
  MiningSeams seams = default_seams();
  seams.start_thread = [&](ThreadRole role, std::function<void(std::stop_token)> body) {
    const int before = started[static_cast<int>(role)].fetch_add(1);
    if (c.refused_role == role && before == c.refused_after) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::jthread(std::move(body));
  };
  seams.wait_for_signal = [&](const sigset_t&, int& signal_number) {
    if (signal_waits.fetch_add(1) > 0) return EINVAL;  // a watcher for a second signal: never one
    if (c.signal_wait_result != 0) return c.signal_wait_result;
    // The work source has fetched the work unit the workers mine before the "signal" comes.
    EXPECT_TRUE(node.wait_for_challenges(1));
    signal_number = SIGINT;
    return 0;
  };

  std::packaged_task<std::expected<void, std::string>()> task(
      [&] { return run_mining(WALLET, {node.url()}, 2, 0, false, counters, seams); });
  auto result = task.get_future();
  std::thread runner(std::move(task));
  if (result.wait_for(60s) != std::future_status::ready) {
    // The threads it left running hold this test's objects: nothing can be cleaned up safely.
    std::fprintf(stderr, "%s: run_mining did not end within 60 s\n", c.name.c_str());
    std::abort();
  }
  runner.join();
  const auto outcome = result.get();
  if (c.expected_error.empty()) {
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(logged("👋 Veltrane miner stopped. Total hashes: 0"));
  } else {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), c.expected_error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, RunMiningExit,
    ::testing::Values(ExitCase{"SecondWorkerRefused", ThreadRole::Worker, 1, 0,
                               "cannot start a thread: Resource temporarily unavailable"},
                      ExitCase{"WorkSourceRefused", ThreadRole::WorkSource, 0, 0,
                               "cannot start a thread: Resource temporarily unavailable"},
                      ExitCase{"MonitorRefused", ThreadRole::Monitor, 0, 0,
                               "cannot start a thread: Resource temporarily unavailable"},
                      ExitCase{"ListenerRefused", ThreadRole::Listener, 0, 0,
                               "cannot start a thread: Resource temporarily unavailable"},
                      ExitCase{"SignalWatcherRefused", ThreadRole::SignalWatcher, 0, 0, ""},
                      ExitCase{"SignalWaitFails", std::nullopt, 0, EINVAL,
                               "cannot watch the interrupt signal: Invalid argument"}),
    [](const ::testing::TestParamInfo<ExitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace orvo::mining
