// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "loopback_server.h"
#include "mining/submission.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::LoopbackServer;
using test::Peer;
using test::reply;
using Clock = std::chrono::steady_clock;

Solution sample_solution(std::uint64_t nonce = 7) {
  Solution solution;
  solution.wallet = "VLT0a1b2c3d";
  solution.nonce = nonce;
  solution.hash.fill(0x01);
  solution.target.fill(0xAB);
  solution.challenge.fill(0xCD);
  // Each nonce its own work unit: solutions of different units go out side by side.
  solution.challenge[30] = static_cast<std::uint8_t>(nonce >> 8);
  solution.challenge[31] = static_cast<std::uint8_t>(nonce);
  solution.hash_rate = 12.5;
  return solution;
}

// A solution of the same work unit as `of`.
Solution same_unit(Solution solution, const Solution& of) {
  solution.challenge = of.challenge;
  return solution;
}

// What the pipeline told the rest of the run, as the tests read it.
class RecordedEvents final : public SubmissionEvents {
 public:
  void block_over(const Bytes32& challenge) override {
    std::lock_guard lock(mutex_);
    over_.push_back(challenge);
    ++over;
  }
  void word_wanted() override { ++asked; }
  void settled(std::uint64_t nonce, std::uint64_t height, bool accepted) override {
    std::lock_guard lock(mutex_);
    if (!settled_.emplace(nonce, std::pair{height, accepted}).second) ++settled_twice;
  }
  void answered(const std::string&, std::uint64_t, RequestOutcome health, const std::string& error) override {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(health, error);
  }

  std::vector<Bytes32> blocks_over() const {
    std::lock_guard lock(mutex_);
    return over_;
  }
  // nonce: height, accepted
  std::map<std::uint64_t, std::pair<std::uint64_t, bool>> settled_solutions() const {
    std::lock_guard lock(mutex_);
    return settled_;
  }
  std::vector<std::string> errors(RequestOutcome health) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [was, error] : answers_) {
      if (was == health) out.push_back(error);
    }
    return out;
  }

  std::atomic<int> over{0};
  std::atomic<int> asked{0};
  std::atomic<int> settled_twice{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Bytes32> over_;
  std::map<std::uint64_t, std::pair<std::uint64_t, bool>> settled_;
  std::vector<std::pair<RequestOutcome, std::string>> answers_;
};

class Submission : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = spdlog::default_logger();
    capture();
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  // Sends the log to a new, empty sink.
  void capture() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    sink_->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& line : out) {
      while (line.ends_with('\n') || line.ends_with('\r')) line.pop_back();
    }
    return out;
  }

  // Bounds a wait for lines that a fault would never produce.
  bool wait_for_lines(std::size_t count) const {
    const auto give_up = Clock::now() + 10s;
    while (lines().size() < count && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
    return lines().size() >= count;
  }

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(Submission, LogsOneLineForEachOutcome) {
  struct Case {
    std::string name;
    std::function<void(Peer&)> answer;
    std::vector<std::string> expected;
  };
  const auto canned = [](std::string status_line, std::string body) {
    return [status_line, body](Peer& peer) { peer.send(reply(status_line, body)); };
  };
  const std::vector<Case> cases = {
      {"integer reward",
       canned("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"),
       {"info ✅ Solution accepted! Earned 50 VLT"}},
      {"reward as text",
       canned("200 OK", R"({"success":true,"data":{"reward_vlt":"50"}})"),
       {R"(info ✅ Solution accepted! Earned "50" VLT)"}},
      {"fractional reward",
       canned("201 Created", R"({"data":{"reward_vlt":12.5}})"),
       {"info ✅ Solution accepted! Earned 12.5 VLT"}},
      {"float written with a fraction",
       canned("200 OK", R"({"data":{"reward_vlt":50.0}})"),
       {"info ✅ Solution accepted! Earned 50.0 VLT"}},
      {"null reward",
       canned("200 OK", R"({"data":{"reward_vlt":null}})"),
       {"info ✅ Solution accepted! Earned null VLT"}},
      // Shown as the node sent it, but not counted, and the log says why.
      {"negative reward",
       canned("200 OK", R"({"success":true,"data":{"reward_vlt":-1000000}})"),
       {"info ✅ Solution accepted! Earned -1000000 VLT",
        "warning ⚠️  Reward of -1000000 VLT not counted: negative"}},
      {"reward beyond belief",
       canned("200 OK", R"({"success":true,"data":{"reward_vlt":1.7e308}})"),
       {"info ✅ Solution accepted! Earned 1.7e+308 VLT",
        "warning ⚠️  Reward of 1.7e+308 VLT not counted: more than the 1000000 VLT one solution can "
        "earn"}},
      {"reward text forging a line",
       canned("200 OK", R"({"data":{"reward_vlt":"1\r\n\u001b[2K\u0085\u2028"}})"),
       {R"(info ✅ Solution accepted! Earned "1\r\n\u001b[2K\u0085\u2028" VLT)"}},
      {"refused without data", canned("200 OK", R"({"success":false,"error":"stale"})"), {}},
      {"body not JSON", canned("200 OK", "accepted"), {}},
      {"no reward member", canned("200 OK", R"({"success":true,"data":{"height":5}})"), {}},
      {"conflict",
       canned("409 Conflict", R"({"data":{"reward_vlt":50}})"),
       {"warning ❌ Solution rejected: HTTP 409 Conflict"}},
      {"status without a standard phrase",
       canned("599 Odd", ""),
       {"warning ❌ Solution rejected: HTTP 599 <unknown status code>"}},
      {"rejection whose body never comes",
       [](Peer& peer) {
         peer.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 50\r\n\r\n");
         peer.hang();
       },
       {"warning ❌ Solution rejected: HTTP 400 Bad Request"}},
      {"body over the limit",
       [](Peer& peer) {
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n");
         peer.hang();
       },
       {"info ✅ Solution accepted! (reply unreadable: error reading response body for url ({}): the body is "
        "larger than 4194304 bytes)"}},
      {"credited, then the connection reset mid-reply",
       [](Peer& peer) {
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\"");
         peer.reset();
       },
       {"info ✅ Solution accepted! (reply unreadable: error reading response body for url ({}): Recv "
        "failure: Connection reset by peer)"}},
      {"connection reset before a reply",
       [](Peer& peer) { peer.reset(); },
       {"warning Failed to submit solution: error sending request for url ({})"}},
  };
  for (const Case& c : cases) {
    capture();
    LoopbackServer server([&](Peer& peer, int) {
      if (peer.read_request()) c.answer(peer);
    });
    {
      SubmissionClient client(server.url());
      client.submit(sample_solution());
      client.finish(Clock::now() + 10s);
    }
    std::vector<std::string> expected;
    for (const std::string& line : c.expected) {
      expected.push_back(fmt::format(fmt::runtime(line), server.url("/api/v1/mining/submit")));
    }
    EXPECT_EQ(lines(), expected) << c.name;
  }
}

// Solutions kept for a node that never came back fail at the stop, each with its line.
TEST_F(Submission, WarnsOncePerSolutionWhenTheNodeIsDown) {
  const int port = test::unused_port();
  {
    SubmissionClient client(fmt::format("http://127.0.0.1:{}/", port));
    client.submit(sample_solution(1));
    client.submit(sample_solution(2));
    client.finish(Clock::now() + 10s);
  }
  const std::string line = fmt::format(
      "warning Failed to submit solution: error sending request for url "
      "(http://127.0.0.1:{}/api/v1/mining/submit)",
      port);
  EXPECT_EQ(lines(), (std::vector<std::string>{line, line}));
}

// The line says only that the request failed; what the pipeline reports of the request says why, in
// curl's words (the node's last error, in the run), whether no connection was made (the solution is kept)
// or the node dropped it unanswered.
TEST_F(Submission, AFailedSubmissionReportsCurlsReason) {
  struct Case {
    const char* name;
    bool listening;
    const char* reason;
  };
  const Case cases[] = {
      {"refused", false, "Failed to connect to 127.0.0.1 port"},
      {"dropped unanswered", true, "Empty reply from server"},
  };
  for (const Case& c : cases) {
    std::optional<LoopbackServer> server;
    if (c.listening) server.emplace([](Peer& peer, int) { (void)peer.read_request(); });
    const int port = server ? server->port() : test::unused_port();
    RecordedEvents events;
    {
      SubmissionClient client(fmt::format("http://127.0.0.1:{}/", port), nullptr, &events);
      client.submit(sample_solution(1));
      client.finish(Clock::now() + 10s);
    }
    const std::string message =
        fmt::format("error sending request for url (http://127.0.0.1:{}/api/v1/mining/submit): ", port);
    const std::vector<std::string> failed = events.errors(RequestOutcome::Failed);
    ASSERT_EQ(failed.size(), 1u) << c.name;
    EXPECT_TRUE(failed[0].starts_with(message + c.reason)) << c.name << ": " << failed[0];
    EXPECT_TRUE(events.errors(RequestOutcome::Good).empty()) << c.name;
  }
}

TEST_F(Submission, PostsTheBodyAsJsonToTheNormalisedAddress) {
  std::mutex mutex;
  std::optional<HttpRequest> seen;
  LoopbackServer server([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      seen = request;
    }
    peer.send(reply("200 OK", "{}"));
  });
  {
    SubmissionClient client(server.url("///"));
    client.submit(sample_solution(99));
    client.finish(Clock::now() + 10s);
  }
  std::lock_guard lock(mutex);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/api/v1/mining/submit");
  EXPECT_EQ(seen->header("Content-Type"), "application/json");
  EXPECT_EQ(seen->header("Accept"), "*/*");
  EXPECT_FALSE(seen->header("User-Agent").has_value());
  EXPECT_EQ(seen->body, api::submission_body(sample_solution(99)));
}

TEST_F(Submission, RunsSeveralAtOnce) {
  std::mutex mutex;
  std::condition_variable arrived_changed;
  int arrived = 0;
  LoopbackServer server([&](Peer& peer, int) {
    if (!peer.read_request()) return;
    bool both = false;
    {
      // The first reply waits for the second request: one submission at a time would never get there.
      std::unique_lock lock(mutex);
      ++arrived;
      arrived_changed.notify_all();
      both = arrived_changed.wait_for(lock, 10s, [&] { return arrived >= 2; });
    }
    peer.send(both ? reply("200 OK", R"({"data":{"reward_vlt":1}})") : reply("503 Service Unavailable", ""));
  });
  {
    SubmissionClient client(server.url());
    client.submit(sample_solution(1));
    client.submit(sample_solution(2));
    client.finish(Clock::now() + 20s);
  }
  EXPECT_EQ(lines(), (std::vector<std::string>{"info ✅ Solution accepted! Earned 1 VLT",
                                               "info ✅ Solution accepted! Earned 1 VLT"}));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(Submission, FinishGivesUpSilentlyAtItsDeadline) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](Peer& peer, int) {
    if (peer.read_request()) ++requests;
    peer.hang();
  });
  SubmissionClient client(server.url());
  client.submit(sample_solution());
  // Without the deadline, finish() would wait for the 30-second stall limit and then log a warning.
  client.finish(Clock::now() + 300ms);
  EXPECT_EQ(requests.load(), 1);
  client.submit(sample_solution());  // refused: the run is over
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(lines().empty());
}

TEST_F(Submission, DestructionAbandonsWhatIsInFlight) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](Peer& peer, int) {
    if (peer.read_request()) ++requests;
    peer.hang();
  });
  {
    SubmissionClient client(server.url());
    client.submit(sample_solution());
    const auto give_up = Clock::now() + 10s;
    while (requests.load() == 0 && Clock::now() < give_up) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(requests.load(), 1);
  EXPECT_TRUE(lines().empty());
}

// The nonce a submission body carries.
std::uint64_t nonce_of(const std::string& body) {
  const auto at = body.find("\"nonce\":");
  return std::stoull(body.substr(at + 8));
}

// Counts requests and holds every connection open without answering.
struct SilentNode {
  std::atomic<int> requests{0};
  LoopbackServer server{[this](Peer& peer, int) {
    while (peer.read_request()) ++requests;
  }};

  bool wait_for_requests(int count) const {
    const auto give_up = Clock::now() + 10s;
    while (requests.load() < count && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
    return requests.load() >= count;
  }
};

// The number in each "not submitted" warning among `lines`, in order.
std::vector<std::uint64_t> not_submitted_counts(const std::vector<std::string>& lines) {
  static constexpr std::string_view PREFIX = "warning ⚠️  ";
  static constexpr std::string_view SUFFIX = " solutions not submitted: the node is not keeping up";
  std::vector<std::uint64_t> counts;
  for (const std::string& line : lines) {
    if (line.starts_with(PREFIX) && line.ends_with(SUFFIX)) {
      counts.push_back(std::stoull(line.substr(PREFIX.size(), line.size() - PREFIX.size() - SUFFIX.size())));
    }
  }
  return counts;
}

TEST_F(Submission, QueuesUpToTheLimitAndWarnsOfTheRestOnItsOwn) {
  SilentNode node;
  telemetry::Telemetry counters(1);
  SubmissionClient client(node.server.url(), &counters);
  std::uint64_t nonce = 0;
  // Fill every slot first, so that the queue's room is known exactly.
  for (; nonce < SUBMISSIONS_IN_FLIGHT; ++nonce) client.submit(sample_solution(nonce));
  ASSERT_TRUE(node.wait_for_requests(static_cast<int>(SUBMISSIONS_IN_FLIGHT)));
  constexpr std::uint64_t EXTRA = 37;
  for (std::uint64_t i = 0; i < SUBMISSION_QUEUE + EXTRA; ++i) client.submit(sample_solution(nonce++));
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::NotSubmitted), EXTRA);
  // Nobody asks: the pipeline warns by itself, at once for the first refusal.
  ASSERT_TRUE(wait_for_lines(1));
  const std::vector<std::uint64_t> first = not_submitted_counts(lines());
  ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(lines());
  EXPECT_GE(first[0], 1u);
  client.submit(sample_solution(nonce++));
  // Within the warning interval nothing more is said; the stop tells the rest, so that the warnings
  // together count every refusal once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(not_submitted_counts(lines()).size(), 1u);
  EXPECT_EQ(counters.submissions_in_flight(), SUBMISSIONS_IN_FLIGHT + SUBMISSION_QUEUE);

  // Nothing answers: the solutions sent or queued when the deadline passes are the unanswered ones.
  EXPECT_EQ(client.finish(Clock::now() + 200ms), SUBMISSIONS_IN_FLIGHT + SUBMISSION_QUEUE);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Unanswered),
            SUBMISSIONS_IN_FLIGHT + SUBMISSION_QUEUE);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::NotSubmitted), EXTRA + 1);
  std::uint64_t warned = 0;
  for (std::uint64_t count : not_submitted_counts(lines())) warned += count;
  EXPECT_EQ(warned, EXTRA + 1);
  EXPECT_EQ(lines().size(), not_submitted_counts(lines()).size());
  EXPECT_EQ(counters.submissions_in_flight(), 0u);
  EXPECT_EQ(node.requests.load(), static_cast<int>(SUBMISSIONS_IN_FLIGHT));
  EXPECT_LE(node.server.connections(), static_cast<int>(SUBMISSIONS_IN_FLIGHT));
}

// A solution whose request never reached the node waits for the node. When it answers again, the
// solutions of the unit it serves go out (side by side: a node that takes several a block credits each);
// those of any other unit have failed, each with the reason of its own attempt. A solution whose request may
// have reached the node is never sent twice (EachSolutionReachesTheNodeOnceWhenItDropsConnections).
TEST_F(Submission, KeepsWhatNeverReachedTheNodeUntilItServesItsUnitAgain) {
  const int port = test::unused_port();
  telemetry::Telemetry counters(1);
  RecordedEvents events;
  SubmissionClient client(fmt::format("http://127.0.0.1:{}/", port), &counters, &events);
  const Solution current = sample_solution(1);
  Solution stale = sample_solution(2);
  stale.challenge.fill(0x11);
  const Solution same_block = same_unit(sample_solution(3), current);
  for (const Solution& solution : {current, stale, same_block}) client.submit(solution);
  const auto give_up = Clock::now() + 10s;
  while (events.errors(RequestOutcome::Failed).size() < 3 && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(events.errors(RequestOutcome::Failed).size(), 3u);
  EXPECT_TRUE(lines().empty());  // kept, not reported

  std::atomic<int> requests{0};
  LoopbackServer server(
      [&](Peer& peer, int) {
        auto request = peer.read_request();
        if (!request) return;
        ++requests;
        peer.send(reply("200 OK", fmt::format(R"({{"data":{{"reward_vlt":{}}}}})", nonce_of(request->body))));
      },
      port);
  client.node_serves(current.challenge);
  ASSERT_TRUE(wait_for_lines(3));
  EXPECT_EQ(client.finish(Clock::now() + 10s), 0u);
  const std::string failed = fmt::format(
      "warning Failed to submit solution: error sending request for url "
      "(http://127.0.0.1:{}/api/v1/mining/submit)",
      port);
  std::vector<std::string> logged = lines();
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged.front(), failed) << "the other unit's fails as the node says what it serves";
  std::ranges::sort(logged.begin() + 1, logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{failed, "info ✅ Solution accepted! Earned 1 VLT",
                                              "info ✅ Solution accepted! Earned 3 VLT"}));
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 2u);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Failed), 1u);
  EXPECT_EQ(events.blocks_over(), (std::vector<Bytes32>{current.challenge, current.challenge}));
}

// A refusal (409) is the node's word on that solution only: a balancer whose back ends disagree for a
// moment refuses one and credits the next of the same unit. Every later solution of the unit is still
// sent, and each refusal asks the work source for the node's word without calling the block over.
TEST_F(Submission, ARefusalIsTheNodesWordOnThatSolutionOnly) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    if (++requests == 1) {
      peer.send(reply("409 Conflict", ""));
    } else {
      peer.send(reply("200 OK", fmt::format(R"({{"data":{{"reward_vlt":{}}}}})", nonce_of(request->body))));
    }
  });
  RecordedEvents events;
  SubmissionClient client(server.url(), nullptr, &events);
  const Solution first = sample_solution(1);
  client.submit(first);
  ASSERT_TRUE(wait_for_lines(1));
  client.submit(same_unit(sample_solution(2), first));
  ASSERT_TRUE(wait_for_lines(2));
  EXPECT_EQ(client.finish(Clock::now() + 10s), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{"warning ❌ Solution rejected: HTTP 409 Conflict",
                                               "info ✅ Solution accepted! Earned 2 VLT"}));
  EXPECT_EQ(requests.load(), 2);
  EXPECT_EQ(events.asked.load(), 1);
  EXPECT_EQ(events.over.load(), 1) << "only the accepted one ends the block";
}

// Solutions go out as they are found: a slow answer to one holds up no other, of its unit or another.
// Only after the node accepted a solution of a unit do that unit's next ones wait, for the node's word:
// a node that still serves it (one that takes several solutions of a block) gets them; one that moved on
// would refuse them, so they fail here.
TEST_F(Submission, SolutionsGoOutAsFoundAndOnlyAnAcceptedUnitWaitsForTheNodesWord) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> arrived;
  bool answer_first = false;
  LoopbackServer server([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    const std::uint64_t nonce = nonce_of(request->body);
    {
      std::unique_lock lock(mutex);
      arrived.push_back(nonce);
      changed.notify_all();
      // The unit's first solution is answered only when the test says so.
      if (nonce == 1) changed.wait_for(lock, 10s, [&] { return answer_first; });
    }
    peer.send(reply("200 OK", fmt::format(R"({{"data":{{"reward_vlt":{}}}}})", nonce)));
  });
  // Those that reached the node, once at least `count` did, in order of the nonce.
  const auto arrivals = [&](std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return arrived.size() >= count; });
    std::vector<std::uint64_t> sorted = arrived;
    std::ranges::sort(sorted);
    return sorted;
  };
  RecordedEvents events;
  SubmissionClient client(server.url(), nullptr, &events);
  const Solution first = sample_solution(1);
  client.submit(first);
  client.submit(same_unit(sample_solution(2), first));
  client.submit(sample_solution(3));
  EXPECT_EQ(arrivals(3), (std::vector<std::uint64_t>{1, 2, 3})) << "none waited for the first's answer";
  ASSERT_TRUE(wait_for_lines(2));
  // The unit's second was accepted: its next waits for the node's word.
  client.submit(same_unit(sample_solution(4), first));
  {
    std::lock_guard lock(mutex);
    answer_first = true;
  }
  changed.notify_all();
  ASSERT_TRUE(wait_for_lines(3));
  EXPECT_EQ(arrivals(3).size(), 3u) << "sent before the node said it still serves the unit";
  client.node_serves(first.challenge);
  ASSERT_TRUE(wait_for_lines(4));
  EXPECT_EQ(lines()[3], "info ✅ Solution accepted! Earned 4 VLT");
  // Another, and this time the node has moved on.
  client.submit(same_unit(sample_solution(5), first));
  client.node_serves(sample_solution(6).challenge);
  ASSERT_TRUE(wait_for_lines(5));
  EXPECT_EQ(lines()[4],
            "warning Failed to submit solution: its block is over (the node accepted another solution of "
            "its work unit)");
  EXPECT_EQ(client.finish(Clock::now() + 10s), 0u);
  EXPECT_EQ(arrivals(4), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(events.over.load(), 4);
}

// Some submissions fail before the stop, some are still waiting when its deadline passes: only the
// waiting ones are counted as unanswered, and each outcome is counted once.
TEST_F(Submission, UnansweredCountsOnlyWhatTheDeadlineCutShort) {
  std::atomic<int> requests{0};
  LoopbackServer server([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    const std::uint64_t nonce = nonce_of(request->body);
    ++requests;
    if (nonce < 3) {
      peer.reset();  // refused: a failure reported at once
    } else if (nonce < 5) {
      peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
    } else if (nonce < 6) {
      peer.send(reply("409 Conflict", ""));
    } else {
      peer.hang();  // no answer before the deadline
    }
  });
  telemetry::Telemetry counters(1);
  SubmissionClient client(server.url(), &counters);
  for (std::uint64_t nonce = 0; nonce < 8; ++nonce) client.submit(sample_solution(nonce));
  const auto give_up = Clock::now() + 10s;
  while ((requests.load() < 8 || counters.solutions(telemetry::SolutionOutcome::Failed) < 3 ||
          counters.solutions(telemetry::SolutionOutcome::Accepted) < 2 ||
          counters.solutions(telemetry::SolutionOutcome::Rejected) < 1) &&
         Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  // The two the node holds are in flight until the deadline gives up on them.
  EXPECT_EQ(counters.submissions_in_flight(), 2u);
  // Counted as the deadline gives up on them, while whoever reads the counters (the status endpoint)
  // still can, not only once the pipeline has been taken down.
  client.close(Clock::now() + 200ms);
  const auto counted_by = Clock::now() + 10s;
  while (counters.solutions(telemetry::SolutionOutcome::Unanswered) < 2 && Clock::now() < counted_by) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Unanswered), 2u);
  EXPECT_EQ(counters.submissions_in_flight(), 0u);
  EXPECT_EQ(client.finish(Clock::now()), 2u);
  using telemetry::SolutionOutcome;
  EXPECT_EQ(counters.solutions(SolutionOutcome::Failed), 3u);
  EXPECT_EQ(counters.solutions(SolutionOutcome::Accepted), 2u);
  EXPECT_EQ(counters.solutions(SolutionOutcome::Rejected), 1u);
  EXPECT_EQ(counters.solutions(SolutionOutcome::Unanswered), 2u);
  EXPECT_DOUBLE_EQ(counters.reward_vlt(), 100.0);
}

// Each solution's end reaches the hook with its nonce and block height: accepted, or given up on after
// its body may have reached the node (no answer, or none by the deadline); a refusal is neither.
TEST_F(Submission, SettledHookNamesEachSolutionAcceptedOrGivenUp) {
  LoopbackServer server([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    const std::uint64_t nonce = nonce_of(request->body);
    if (nonce < 3) {
      peer.reset();
    } else if (nonce < 5) {
      peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
    } else if (nonce < 6) {
      peer.send(reply("409 Conflict", ""));
    } else {
      peer.hang();
    }
  });
  RecordedEvents events;
  SubmissionClient client(server.url(), nullptr, &events);
  for (std::uint64_t nonce = 0; nonce < 8; ++nonce) {
    Solution solution = sample_solution(nonce);
    solution.block_height = 100 + nonce;
    client.submit(solution);
  }
  const auto give_up = Clock::now() + 10s;
  while (Clock::now() < give_up) {
    if (events.settled_solutions().size() >= 5) break;
    std::this_thread::sleep_for(5ms);
  }
  client.finish(Clock::now() + 200ms);
  const std::map<std::uint64_t, std::pair<std::uint64_t, bool>> expected = {
      {0, {100, false}}, {1, {101, false}}, {2, {102, false}}, {3, {103, true}},
      {4, {104, true}},  {6, {106, false}}, {7, {107, false}},
  };
  EXPECT_EQ(events.settled_solutions(), expected);
  EXPECT_EQ(events.settled_twice.load(), 0);
}

// Several nodes: each solution goes to the node named in it, whose work unit it solves, and nowhere else.
TEST_F(Submission, EachSolutionGoesToItsOwnNode) {
  struct Node {
    std::mutex mutex;
    std::multiset<std::uint64_t> nonces;
    LoopbackServer server{[this](Peer& peer, int) {
      auto request = peer.read_request();
      if (!request) return;
      {
        std::lock_guard lock(mutex);
        nonces.insert(nonce_of(request->body));
      }
      peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
    }};
  };
  Node first;
  Node second;
  telemetry::Telemetry counters(1);
  SubmissionClient client(first.server.url(), &counters);
  std::multiset<std::uint64_t> for_first;
  std::multiset<std::uint64_t> for_second;
  for (std::uint64_t nonce = 0; nonce < 20; ++nonce) {
    Solution solution = sample_solution(nonce);
    // Unnamed goes to the client's own server, as with a single node.
    if (nonce % 3 == 0) {
      solution.server = second.server.url();
      for_second.insert(nonce);
    } else {
      if (nonce % 3 == 1) solution.server = first.server.url();
      for_first.insert(nonce);
    }
    client.submit(solution);
  }
  EXPECT_EQ(client.finish(Clock::now() + 10s), 0u);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 20u);
  EXPECT_EQ(first.nonces, for_first);
  EXPECT_EQ(second.nonces, for_second);
}

// A node that hangs holds its own slots and no other node's: the next node's solution goes out and is
// answered while every one of those hangs. When mining leaves the node that hangs, what is still on its
// way to it gets until the deadline and then ends unanswered; none goes elsewhere.
TEST_F(Submission, ANodeThatHangsHoldsOnlyItsOwnSlotsAndGetsItsGraceWhenLeft) {
  std::atomic<int> to_left{0};
  LoopbackServer left([&](Peer& peer, int) {
    if (!peer.read_request()) return;
    ++to_left;
    peer.hang();
  });
  std::atomic<int> to_next{0};
  LoopbackServer next([&](Peer& peer, int) {
    if (!peer.read_request()) return;
    ++to_next;
    peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
  });
  telemetry::Telemetry counters(1);
  SubmissionClient client(next.url(), &counters);
  // Each node's own work unit: one accepted by the next node ends nothing the left one serves.
  const auto solution_for = [&](const LoopbackServer& node, std::uint64_t nonce) {
    Solution solution = sample_solution(nonce);
    solution.server = node.url();
    solution.challenge.fill(&node == &left ? 0x1E : 0x2E);
    solution.challenge[31] = static_cast<std::uint8_t>(nonce);
    return solution;
  };
  for (std::uint64_t nonce = 0; nonce < SUBMISSIONS_IN_FLIGHT + 2; ++nonce)
    client.submit(solution_for(left, nonce));
  const auto give_up = Clock::now() + 10s;
  while (to_left.load() < static_cast<int>(SUBMISSIONS_IN_FLIGHT) && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(to_left.load(), static_cast<int>(SUBMISSIONS_IN_FLIGHT)) << "every slot it may have hangs";

  client.submit(solution_for(next, 100));
  while (counters.solutions(telemetry::SolutionOutcome::Accepted) < 1 && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 1u) << "waited for the node that hangs";
  EXPECT_EQ(to_left.load(), static_cast<int>(SUBMISSIONS_IN_FLIGHT));
  client.leave(left.url(), Clock::now() + 100ms);
  // Found after the node was left: it ends unanswered at once, without reaching the node.
  client.submit(solution_for(left, 200));
  EXPECT_EQ(client.finish(Clock::now() + 5s), SUBMISSIONS_IN_FLIGHT + 3);
  EXPECT_EQ(to_left.load(), static_cast<int>(SUBMISSIONS_IN_FLIGHT));
  EXPECT_EQ(to_next.load(), 1);
}

// Mining moved to a node of the same chain that serves the very unit the node left served: what was
// still on its way to the node left (cut off at its grace) and what is found on that unit afterwards
// goes to the new node, which credits it; a solution of another unit fails, saying why, at that moment.
TEST_F(Submission, AFailoverSendsTheLeftNodesSolutionsOfTheSameUnitToTheNewNode) {
  LoopbackServer left([&](Peer& peer, int) {
    if (peer.read_request()) peer.hang();
  });
  std::mutex mutex;
  std::multiset<std::uint64_t> at_next;
  LoopbackServer next([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      at_next.insert(nonce_of(request->body));
    }
    peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
  });
  telemetry::Telemetry counters(1);
  SubmissionClient client(left.url(), &counters);
  const auto solution = [&](std::uint64_t nonce, std::uint8_t unit) {
    Solution s = sample_solution(nonce);
    s.server = left.url();
    s.challenge.fill(unit);
    s.block_height = 7;
    return s;
  };
  const Solution shared = solution(0, 0x1E);
  for (std::uint64_t nonce = 0; nonce < 3; ++nonce) client.submit(solution(nonce, 0x1E));
  client.submit(solution(3, 0x3E));
  const auto give_up = Clock::now() + 10s;
  while (counters.submissions_in_flight() < 4 && Clock::now() < give_up) std::this_thread::sleep_for(5ms);
  client.rejoin(next.url());
  client.moved(left.url(), next.url(), "B", shared.challenge, shared.target, shared.block_height);
  client.leave(left.url(), Clock::now() + 100ms);
  client.submit(solution(4, 0x1E));  // found on the old unit after the switch
  client.submit(solution(5, 0x3E));
  while (counters.solutions(telemetry::SolutionOutcome::Accepted) < 4 && Clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(client.finish(Clock::now() + 5s), 0u);
  EXPECT_EQ(at_next, (std::multiset<std::uint64_t>{0, 1, 2, 4}));
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 4u);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Failed), 2u);
  const std::string moved =
      "warning Failed to submit solution: mining moved to B, which serves another work unit";
  EXPECT_EQ(std::ranges::count(lines(), moved), 2);
}

// Submissions to different nodes never wait on each other: one node whose connections hang in their
// connect (its listen queue full) holds up no solution for another node, which answers at once.
TEST_F(Submission, ANodeWhoseConnectHangsHoldsUpNoOtherNode) {
  // A listener that never accepts, its queue filled by one connection: further connects stay pending.
  const int stuck = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(stuck, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(stuck, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(stuck, 0), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(stuck, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string stuck_url = fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));

  LoopbackServer answering([&](Peer& peer, int) {
    if (peer.read_request()) peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
  });
  telemetry::Telemetry counters(1);
  SubmissionClient client(answering.url(), &counters);
  Solution to_stuck = sample_solution(1);
  to_stuck.server = stuck_url;
  Solution to_answering = sample_solution(2);
  to_answering.server = answering.url();
  client.submit(to_stuck);
  client.submit(to_answering);
  const auto submitted = Clock::now();
  while (counters.solutions(telemetry::SolutionOutcome::Accepted) < 1 && Clock::now() < submitted + 5s) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 1u);
  EXPECT_LT(Clock::now() - submitted, 500ms)
      << "the answering node's solution waited for the other's connect";
  client.leave(stuck_url, Clock::now());
  EXPECT_EQ(client.finish(Clock::now() + 1s), 1u);
  ::close(filler);
  ::close(stuck);
}

TEST_F(Submission, ANodeRejoinedTakesSolutionsAgain) {
  std::atomic<int> received{0};
  LoopbackServer node([&](Peer& peer, int) {
    if (!peer.read_request()) return;
    ++received;
    peer.send(reply("200 OK", R"({"success":true,"data":{"reward_vlt":50}})"));
  });
  telemetry::Telemetry counters(1);
  SubmissionClient client(node.url(), &counters);
  Solution solution = sample_solution();
  solution.server = node.url();
  client.leave(node.url(), Clock::now());
  client.rejoin(node.url());
  client.submit(solution);
  EXPECT_EQ(client.finish(Clock::now() + 5s), 0u);
  EXPECT_EQ(received.load(), 1);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 1u);
}

// A node that takes a request and then drops the connection without a word: a client that reused the
// connection would send the solution again on a new one, and the node would credit it once and refuse it
// the second time. Every POST has a connection of its own, so each reaches the node exactly once.
TEST_F(Submission, EachSolutionReachesTheNodeOnceWhenItDropsConnections) {
  constexpr std::uint64_t COUNT = 40;
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
  LoopbackServer server([&](Peer& peer, int) {
    bool first = true;
    while (auto request = peer.read_request()) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(nonce_of(request->body));
      }
      // The first request of a connection is answered and the connection kept open; a second one is
      // taken and dropped unanswered, as a node does that closes an idle connection just as it comes.
      if (!first) return;
      first = false;
      if (!peer.send(reply("200 OK", R"({"success":true})"))) return;
    }
  });
  {
    SubmissionClient client(server.url());
    for (std::uint64_t nonce = 0; nonce < COUNT; ++nonce) client.submit(sample_solution(nonce));
    EXPECT_EQ(client.finish(Clock::now() + 20s), 0u);
  }
  std::lock_guard lock(mutex);
  std::ranges::sort(seen);
  std::vector<std::uint64_t> once(COUNT);
  for (std::uint64_t i = 0; i < COUNT; ++i) once[i] = i;
  EXPECT_EQ(seen, once);
}

TEST_F(Submission, ReachTheNodeInTheOrderFoundEachOnAConnectionOfItsOwn) {
  constexpr std::uint64_t COUNT = 120;
  struct Arrival {
    std::chrono::nanoseconds at;
    std::uint64_t nonce;
    int connection;
  };
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  LoopbackServer server([&](Peer& peer, int connection) {
    while (auto request = peer.read_request()) {
      {
        std::lock_guard lock(mutex);
        arrivals.push_back({request->arrived, nonce_of(request->body), connection});
      }
      // A short wait keeps every slot busy, so that the queue, not the node, sets the pace.
      std::this_thread::sleep_for(2ms);
      if (!peer.send(reply("200 OK", R"({"success":true})"))) return;
    }
  });
  std::uint64_t unanswered = 0;
  {
    SubmissionClient client(server.url());
    for (std::uint64_t nonce = 0; nonce < COUNT; ++nonce) client.submit(sample_solution(nonce));
    unanswered = client.finish(Clock::now() + 20s);
  }
  EXPECT_EQ(unanswered, 0u);
  EXPECT_TRUE(lines().empty());  // no warning of solutions not submitted either
  std::lock_guard lock(mutex);
  ASSERT_EQ(arrivals.size(), COUNT);
  std::set<int> connections;
  for (const Arrival& arrival : arrivals) {
    ASSERT_NE(arrival.at.count(), 0) << "the kernel gave no arrival time";
    connections.insert(arrival.connection);
  }
  EXPECT_EQ(connections.size(), COUNT) << "a connection carried more than one solution";
  // The session threads read in whichever order they wake up; the kernel's arrival times show the
  // order in which the requests were sent, across every connection.
  std::ranges::stable_sort(arrivals, {}, &Arrival::at);
  for (std::uint64_t i = 0; i < COUNT; ++i) ASSERT_EQ(arrivals[i].nonce, i) << "arrival " << i;
}

// The event stream announced a block above the one the node last served: a solution of that unit may
// be for a block gone by (or the node may not serve the next one yet). It waits for the node's next word,
// asked for at once, and goes out if the node still serves its unit; otherwise it fails here instead of
// being refused there. Once the node serves the announced block, solutions go out at once again. A node
// that never says (its work requests fail) gets the solution anyway, a couple of seconds later.
TEST_F(Submission, ASolutionBelowAnAnnouncedBlockWaitsForTheNodesWord) {
  const Solution found = sample_solution(1);
  const Solution next = sample_solution(2);
  const std::string accepted = "info ✅ Solution accepted! Earned 1 VLT";
  struct Case {
    const char* name;
    const Solution* word;  // the unit the node serves when next asked; none: it never says
    std::vector<std::string> lines;
  };
  for (const Case& c : {
           Case{"still served", &found, {accepted}},
           Case{"moved on",
                &next,
                {"warning Failed to submit solution: the node no longer serves its work unit",
                 "info ✅ Solution accepted! Earned 2 VLT"}},
           Case{"no word", nullptr, {accepted}},
       }) {
    SCOPED_TRACE(c.name);
    capture();
    std::atomic<int> requests{0};
    LoopbackServer server([&](Peer& peer, int) {
      auto request = peer.read_request();
      if (!request) return;
      ++requests;
      peer.send(reply("200 OK", fmt::format(R"({{"data":{{"reward_vlt":{}}}}})", nonce_of(request->body))));
    });
    RecordedEvents events;
    SubmissionClient client(server.url(), nullptr, &events);
    client.node_serves(found.challenge, {}, 10);
    client.block_announced(11);
    client.submit(found);
    EXPECT_EQ(events.asked.load(), 1);
    EXPECT_EQ(requests.load(), 0) << "sent before the node's word";
    if (c.word == &found) client.node_serves(found.challenge, {}, 10);
    if (c.word == &next) {
      client.node_serves(next.challenge, {}, 11);
      // The node serves the announced block: its solutions need no word.
      client.submit(next);
    }
    ASSERT_TRUE(wait_for_lines(c.lines.size()));
    EXPECT_EQ(client.finish(Clock::now() + 10s), 0u);
    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_EQ(events.asked.load(), 1);
  }
}

// After the node accepted a solution of a unit, the unit's next ones wait for its word; at the stop those
// still waiting count as not submitted (one warning), not as failed (a line each).
TEST_F(Submission, AtTheStopSolutionsWaitingForTheNodesWordAreNotSubmitted) {
  LoopbackServer server([&](Peer& peer, int) {
    if (!peer.read_request()) return;
    peer.send(reply("200 OK", R"({"data":{"reward_vlt":1}})"));
  });
  telemetry::Telemetry counters(1);
  SubmissionClient client(server.url(), &counters);
  const Solution first = sample_solution(1);
  client.submit(first);
  ASSERT_TRUE(wait_for_lines(1));
  for (std::uint64_t nonce = 2; nonce <= 4; ++nonce) client.submit(same_unit(sample_solution(nonce), first));
  EXPECT_EQ(client.finish(Clock::now() + 200ms), 0u);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "info ✅ Solution accepted! Earned 1 VLT",
                         "warning ⚠️  3 solutions not submitted: the node is not keeping up"}));
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::NotSubmitted), 3u);
  EXPECT_EQ(counters.solutions(telemetry::SolutionOutcome::Accepted), 1u);
}

TEST_F(Submission, TheDeadlineEndsEveryHangingAndQueuedTransferAtOnce) {
  SilentNode node;
  SubmissionClient client(node.server.url());
  constexpr std::uint64_t COUNT = 300;
  for (std::uint64_t nonce = 0; nonce < COUNT; ++nonce) client.submit(sample_solution(nonce));
  ASSERT_TRUE(node.wait_for_requests(static_cast<int>(SUBMISSIONS_IN_FLIGHT)));
  const auto started = Clock::now();
  EXPECT_EQ(client.finish(started + 300ms), COUNT);
  // Bounds a hang, not a speed: the stall limit would otherwise keep the transfers 30 seconds.
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(node.requests.load(), static_cast<int>(SUBMISSIONS_IN_FLIGHT));
  EXPECT_TRUE(lines().empty());
}

TEST_F(Submission, ClientsClosedTogetherShareOneDeadline) {
  SilentNode node;
  std::vector<std::unique_ptr<SubmissionClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<SubmissionClient>(node.server.url()));
    clients.back()->submit(sample_solution());
  }
  ASSERT_TRUE(node.wait_for_requests(3));
  const auto started = Clock::now();
  const auto deadline = started + 2s;
  for (auto& client : clients) client->close(deadline);
  for (auto& client : clients) EXPECT_EQ(client->finish(deadline), 1u);
  // One grace for all of them, not one after another.
  EXPECT_LT(Clock::now() - started, 4s);
}

}  // namespace
}  // namespace orvo::mining
