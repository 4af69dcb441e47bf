// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mining/node_health.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Clock = NodeHealth::Clock;

// The rule on a timeline: each step is something a thread saw of one node; then whether it is failing
// at a moment, for how long by then, and a piece of what the switch line would say.
TEST(NodeHealth, JudgesANodeByEveryRequestItGets) {
  enum class Seen { Start, Answer, Fail, Drop, AnswerNow, FailNow, StreamOpen, StreamEnd };
  struct Step {
    Seen seen;
    std::chrono::milliseconds at;
    RequestKind kind = RequestKind::Work;  // Start, FailNow
    std::size_t request = 0;               // Answer, Fail, Drop: the n-th Start of the timeline
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::chrono::milliseconds asked_at;
    std::optional<std::chrono::seconds> failing_for;  // none: not failing
    std::string says = {};
  };
  using enum Seen;
  // A node that refuses every request but one every 9 s, asked every 2 s: never 10 s without a good
  // answer, but mostly failing.
  std::vector<Step> flapping;
  for (int second = 0; second < 30; second += 2) {
    if (second % 9 < 2) {
      flapping.push_back({AnswerNow, std::chrono::seconds(second)});
    } else {
      flapping.push_back({FailNow, std::chrono::seconds(second), RequestKind::Work});
    }
  }
  // A stream that opens and ends at once every 5 s, while every work request is refused: before, each
  // opening counted as a good answer.
  std::vector<Step> short_streams;
  for (int second = 0; second < 20; second += 5) {
    short_streams.push_back({StreamOpen, std::chrono::seconds(second)});
    short_streams.push_back({StreamEnd, std::chrono::seconds(second) + 100ms});
    short_streams.push_back({FailNow, std::chrono::seconds(second) + 2s, RequestKind::Work});
  }
  const std::vector<Case> cases{
      {"nothing asked", {}, 60000ms, std::nullopt},
      {"refused, not yet for long", {{FailNow, 0ms}}, 9999ms, std::nullopt},
      {"refused for the failover time",
       {{FailNow, 0ms, RequestKind::Work}},
       10000ms,
       10s,
       "work requests: x"},
      {"a good answer restarts the clock",
       {{FailNow, 0ms}, {AnswerNow, 5000ms}, {FailNow, 8000ms}},
       15000ms,
       std::nullopt},
      {"answered in time", {{Start, 0ms}, {Answer, 9000ms, RequestKind::Work, 0}}, 60000ms, std::nullopt},
      {"a work request hangs", {{Start, 0ms}}, 10000ms, 10s, "work requests had no answer"},
      {"a submission hangs while work requests answer well",
       {{Start, 0ms, RequestKind::Submission}, {Start, 5000ms}, {Answer, 5100ms, RequestKind::Work, 1}},
       12000ms,
       12s,
       "submissions had no answer"},
      {"a request we abandoned says nothing",
       {{Start, 0ms}, {Drop, 1000ms, RequestKind::Work, 0}},
       60000ms,
       std::nullopt},
      {"submissions refused with 5xx, nothing else asked",
       {{Start, 0ms, RequestKind::Submission}, {Fail, 200ms, RequestKind::Work, 0}},
       10200ms,
       10s,
       "submissions: x"},
      {"flapping: more than half failed", flapping, 29000ms, 27s, "of its last"},
      {"most failed, but only for a moment",
       {{AnswerNow, 0ms},
        {FailNow, 100ms},
        {FailNow, 200ms},
        {FailNow, 300ms},
        {FailNow, 400ms},
        {FailNow, 500ms},
        {FailNow, 600ms}},
       4000ms,
       std::nullopt},
      {"a few failures among answers are not enough",
       {{FailNow, 0ms}, {AnswerNow, 1000ms}, {FailNow, 2000ms}, {FailNow, 3000ms}, {AnswerNow, 4000ms}},
       5000ms,
       std::nullopt},
      {"failures older than the window are forgotten",
       {{FailNow, 0ms},
        {FailNow, 1000ms},
        {FailNow, 2000ms},
        {FailNow, 3000ms},
        {AnswerNow, 4000ms},
        {FailNow, 31000ms},
        {AnswerNow, 32000ms},
        {AnswerNow, 33000ms}},
       34000ms,
       std::nullopt},
      {"streams that end at once, work refused", short_streams, 20000ms, 19s, "work requests: x"},
      {"a stream that ends at once is a failure",
       {{StreamOpen, 0ms}, {StreamEnd, 300ms}},
       10300ms,
       10s,
       "the event stream: it ended as soon as it opened"},
      {"a stream that lasted says nothing", {{StreamOpen, 0ms}, {StreamEnd, 60000ms}}, 80000ms, std::nullopt},
      {"a stream that does not open is a failure", {{StreamEnd, 0ms}}, 10000ms, 10s, "it did not open"},
  };
  const auto t0 = Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    NodeHealth health;
    std::vector<NodeHealth::Ticket> tickets;
    for (const Step& step : c.steps) {
      const auto at = t0 + step.at;
      switch (step.seen) {
        case Start:
          tickets.push_back(health.started(step.kind, at));
          break;
        case Answer:
          health.answered(tickets.at(step.request), at);
          break;
        case Fail:
          health.failed(tickets.at(step.request), at, "x");
          break;
        case Drop:
          health.dropped(tickets.at(step.request));
          break;
        case AnswerNow:
          health.answered_now(at);
          break;
        case FailNow:
          health.failed_now(step.kind, at, "x");
          break;
        case StreamOpen:
          health.stream_opened(at);
          break;
        case StreamEnd:
          health.stream_ended(at);
          break;
      }
    }
    const auto verdict = health.failing(t0 + c.asked_at);
    ASSERT_EQ(verdict.has_value(), c.failing_for.has_value()) << c.name;
    if (!verdict) continue;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(verdict->for_how_long), *c.failing_for)
        << c.name;
    EXPECT_NE(verdict->what.find(c.says), std::string::npos) << c.name << ": " << verdict->what;
  }
}

TEST(NodeHealth, AResetForgetsEverythingButTheLastError) {
  NodeHealth health;
  const auto t0 = Clock::time_point{} + 1h;
  health.started(RequestKind::Submission, t0);
  health.failed_now(RequestKind::Work, t0, "refused");
  ASSERT_TRUE(health.failing(t0 + 10s).has_value());
  health.reset();
  EXPECT_FALSE(health.failing(t0 + 20s).has_value());
  EXPECT_EQ(health.last_error(), "refused");
}

}  // namespace
}  // namespace orvo::mining
