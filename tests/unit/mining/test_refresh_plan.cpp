// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "mining/refresh_plan.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Clock = RefreshPlan::Clock;
using State = RefreshPlan::State;
using Calls = RefreshAlarm::Calls;

// Any instant will do: the plan only ever sees the times it is given.
const Clock::time_point T0 = Clock::time_point{} + 1h;

pow::Bytes32 unit_hash(std::uint8_t id) {
  pow::Bytes32 hash{};
  hash.fill(id);
  return hash;
}

// The plan after the first unit (hash 1, block 1), taken at T0 with the counter at 0, under the real timing.
RefreshPlan first_unit(const WorkSourceTiming& timing = {}) {
  return RefreshPlan(timing, unit_hash(1), 1, 0, T0);
}

// What the alarm's calls said, one at a time.
Calls announcement(std::uint64_t height) {
  Calls calls;
  calls.announced_height = height;
  return calls;
}
Calls fresh_work() {
  Calls calls;
  calls.refresh = true;
  return calls;
}
Calls word_wanted() {
  Calls calls;
  calls.word = true;
  return calls;
}
Calls solved(std::uint8_t unit) {
  Calls calls;
  calls.solved = unit_hash(unit);
  return calls;
}

// Each delay between one request's end and the next one's due time, the node answering each at once with
// what `answer` does, while the plan stays in `state`.
template <class Answer>
std::vector<Clock::duration> delays_while(RefreshPlan& plan, State state, bool stream_up,
                                          Clock::time_point now, Answer answer) {
  std::vector<Clock::duration> delays;
  for (int i = 0; i < 20 && plan.state() == state; ++i) {
    const Clock::time_point due = plan.due(stream_up);
    delays.push_back(due - now);
    EXPECT_FALSE(plan.consider({}, plan.attempted_signal(), stream_up, due - 1ms))
        << "asked before it was due";
    EXPECT_TRUE(plan.consider({}, plan.attempted_signal(), stream_up, due)) << "not asked when due";
    now = due;
    answer(plan, now);
  }
  return delays;
}

// A block announced beyond the unit in hand that the node does not serve yet: asked again 100 ms after,
// doubling, until the window of 5 s closes; then the periodic refresh, counted from the last unit served.
TEST(RefreshPlan, AnOwedUnitIsAskedAgainDoublingUntilTheWindowCloses) {
  RefreshPlan plan = first_unit();
  ASSERT_TRUE(plan.consider(announcement(2), 1, true, T0));
  ASSERT_EQ(plan.state(), State::Owed);
  (void)plan.served(unit_hash(1), 1, T0);
  const auto delays = delays_while(plan, State::Owed, true, T0, [](RefreshPlan& p, Clock::time_point now) {
    (void)p.served(unit_hash(1), 1, now);
  });
  // Requests at 0.1, 0.3, 0.7, 1.5 and 3.1 s; the next would be at 6.3 s, past the window's end at 5 s.
  EXPECT_EQ(delays, (std::vector<Clock::duration>{100ms, 200ms, 400ms, 800ms, 1600ms, 1900ms}));
  EXPECT_EQ(plan.state(), State::Steady);
  EXPECT_EQ(plan.due(true), T0 + 5s + 50s);
}

// While a unit is owed a request gets 1 s, doubling each time it runs out, up to 30 s; the window still
// ends the owing, however long the requests took.
TEST(RefreshPlan, AnOwedRequestsLimitDoublesAfterEachTimeout) {
  struct Case {
    const char* name;
    WorkSourceTiming timing;
    std::vector<Clock::duration> limits;
  };
  const std::vector<Case> cases = {
      {"the 5 s window", {}, {1s, 2s, 4s}},
      {"a window longer than the limits", {.new_work_window = 1h}, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit(c.timing);
    Clock::time_point now = T0;
    std::vector<Clock::duration> limits;
    for (auto request = plan.consider(announcement(2), 1, true, now); request && limits.size() < 7;
         request = plan.consider({}, 1, true, now)) {
      ASSERT_TRUE(request->limit) << c.name;
      limits.push_back(*request->limit);
      now += *request->limit;
      plan.abandoned(/*timed_out=*/true, now);
      if (plan.state() != State::Owed) break;
      now = plan.due(true);
    }
    EXPECT_EQ(limits, c.limits) << c.name;
  }
}

// Failing refreshes: asked again after 1 s, doubling up to 30 s, but never more than 2 s apart while the
// event stream is down (no block is announced then, and the node may be back long before the stream).
TEST(RefreshPlan, FailedRefreshesBackOffDoublingCappedWhileTheStreamIsDown) {
  struct Case {
    bool stream_up;
    std::vector<Clock::duration> delays;
  };
  for (const Case& c :
       {Case{true, {1s, 2s, 4s, 8s, 16s, 30s, 30s}}, Case{false, {1s, 2s, 2s, 2s, 2s, 2s, 2s}}}) {
    RefreshPlan plan = first_unit();
    ASSERT_TRUE(plan.consider(fresh_work(), 0, c.stream_up, T0));
    (void)plan.failed(T0);
    ASSERT_EQ(plan.state(), State::Failing);
    auto delays = delays_while(plan, State::Failing, c.stream_up, T0,
                               [](RefreshPlan& p, Clock::time_point now) { (void)p.failed(now); });
    delays.resize(7);
    EXPECT_EQ(delays, c.delays) << "stream up: " << c.stream_up;
  }
}

// However often refreshes fail, the workers hear of it at most every 50 s; a unit served in between
// starts that over.
TEST(RefreshPlan, FailuresAreToldAtMostEveryFiftySeconds) {
  enum class Ends { Failed, Served };
  struct Step {
    Clock::duration at;
    Ends ends;
    bool told = false;
  };
  const std::vector<Step> steps = {
      {0s, Ends::Failed, true},  {1s, Ends::Failed, false},  {49s, Ends::Failed, false},
      {50s, Ends::Failed, true}, {99s, Ends::Failed, false}, {100s, Ends::Failed, true},
      {101s, Ends::Served},      {102s, Ends::Failed, true}, {103s, Ends::Failed, false},
  };
  RefreshPlan plan = first_unit();
  for (const Step& step : steps) {
    ASSERT_TRUE(plan.consider(fresh_work(), 0, true, T0 + step.at));
    if (step.ends == Ends::Served) {
      (void)plan.served(unit_hash(2), 2, T0 + step.at);
    } else {
      EXPECT_EQ(plan.failed(T0 + step.at), step.told) << "failure at " << step.at.count();
    }
  }
}

// A request for fresh work (the stream came back) starts the back-off over; a wish for the node's word
// asks at once without doing so.
TEST(RefreshPlan, AFreshWorkCallStartsTheBackOffOver) {
  struct Case {
    const char* name;
    Calls calls;
    Clock::duration next_delay;
  };
  const std::vector<Case> cases = {
      {"fresh work", fresh_work(), 1s},
      {"the node's word", word_wanted(), 16s},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit();
    Clock::time_point now = T0;
    ASSERT_TRUE(plan.consider(fresh_work(), 0, true, now));
    for (int failure = 0; failure < 4; ++failure) {  // the delay has grown to 8 s
      (void)plan.failed(now);
      now = plan.due(true);
    }
    now -= 3s;  // before it is due
    ASSERT_TRUE(plan.consider(c.calls, 0, true, now)) << c.name;
    (void)plan.failed(now);
    EXPECT_EQ(plan.due(true) - now, c.next_delay) << c.name;
  }
}

// Blocks faster than the node answers: after two requests abandoned in a row for something newer, the
// next may not be abandoned, so that one answer comes. A request that ended otherwise starts the count
// over; one abandoned at its limit does not count.
TEST(RefreshPlan, AfterTwoAbandonedInARowTheNextIsLetFinish) {
  enum class Ends { News, Timeout, Failed, Served };
  struct Case {
    const char* name;
    std::vector<Ends> before;
    bool abandonable;
  };
  const std::vector<Case> cases = {
      {"none before", {}, true},
      {"one abandoned", {Ends::News}, true},
      {"two abandoned", {Ends::News, Ends::News}, false},
      {"a timeout between", {Ends::News, Ends::Timeout}, true},
      {"a timeout does not end the run", {Ends::News, Ends::Timeout, Ends::News}, false},
      {"a failure between", {Ends::News, Ends::Failed, Ends::News}, true},
      {"a unit between", {Ends::News, Ends::Served, Ends::News}, true},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit(WorkSourceTiming{.new_work_window = 1h});
    std::uint64_t signal = 0;
    Clock::time_point now = T0;
    for (const Ends ends : c.before) {
      ASSERT_TRUE(plan.consider(announcement(2), ++signal, true, now)) << c.name;
      now += 10ms;
      switch (ends) {
        case Ends::News:
        case Ends::Timeout:
          plan.abandoned(ends == Ends::Timeout, now);
          break;
        case Ends::Failed:
          (void)plan.failed(now);
          break;
        case Ends::Served:
          (void)plan.served(unit_hash(1), 1, now);
          break;
      }
    }
    const auto request = plan.consider(announcement(2), ++signal, true, now);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->abandonable, c.abandonable) << c.name;
  }
}

// What makes a different unit owed: a block announced beyond the unit in hand, or a solution of that
// very unit that ended its block. Any other call is one request, no more.
// A request abandoned for something newer is made again at once, whatever the plan's state: the news that
// abandoned it may already be counted as attempted (the new-block counter moves before the alarm rings),
// and nothing else would wake the source before the owed retry (100 ms) or the steady refresh (50 s).
TEST(RefreshPlan, ARequestAbandonedForSomethingNewerIsMadeAgainAtOnce) {
  struct Case {
    const char* name;
    Calls calls;
    State state;
  };
  const Case cases[] = {
      {"owed: its block solved", solved(1), State::Owed},
      {"steady: the counter moved, no height yet", Calls{}, State::Steady},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit();
    ASSERT_TRUE(plan.consider(c.calls, 1, true, T0 + 1s)) << c.name;
    EXPECT_EQ(plan.state(), c.state) << c.name;
    plan.abandoned(false, T0 + 1s + 2ms);
    EXPECT_EQ(plan.due(true), T0 + 1s + 2ms) << c.name;
    // Nothing new in the alarm's calls, the counter where it was: the request is still made.
    const auto again = plan.consider(Calls{}, 1, true, T0 + 1s + 2ms);
    ASSERT_TRUE(again) << c.name;
    EXPECT_TRUE(again->abandonable) << c.name << ": one abandoned is not yet a run";
    // Once made, the usual pace again.
    EXPECT_GT(plan.due(true), T0 + 1s + 2ms) << c.name;
  }
}

TEST(RefreshPlan, OnlyABlockBeyondOrTheUnitsOwnSolutionMakesAUnitOwed) {
  struct Case {
    const char* name;
    Calls calls;
    std::uint64_t signal;  // the counter moved when 1
    bool asked;
    State state;
  };
  const std::vector<Case> cases = {
      {"a block beyond announced", announcement(2), 1, true, State::Owed},
      {"the block in hand announced", announcement(1), 1, true, State::Steady},
      {"a block announced without its height", Calls{}, 1, true, State::Steady},
      {"a height without the counter moving", announcement(2), 0, false, State::Steady},
      {"the unit in hand solved", solved(1), 0, true, State::Owed},
      {"an older unit solved", solved(9), 0, false, State::Steady},
      {"fresh work", fresh_work(), 0, true, State::Steady},
      {"the node's word", word_wanted(), 0, true, State::Steady},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit();
    const auto request = plan.consider(c.calls, c.signal, true, T0 + 1s);
    EXPECT_EQ(request.has_value(), c.asked) << c.name;
    EXPECT_EQ(plan.state(), c.state) << c.name;
    if (request) {
      EXPECT_EQ(request->limit.has_value(), c.state == State::Owed) << c.name;
    }
  }
}

// What answers an owed unit: for an announcement, a different unit at least at the height announced;
// for a solved block, any different unit. Anything else keeps it owed.
TEST(RefreshPlan, AnOwedUnitIsAnsweredOnlyByADifferentUnitAtTheHeightOwed) {
  struct Case {
    const char* name;
    Calls calls;
    std::uint8_t hash;
    std::uint64_t height;
    State state;
  };
  const std::vector<Case> cases = {
      {"announced, the unit in hand again", announcement(3), 1, 1, State::Owed},
      {"announced, a unit below the height", announcement(3), 2, 2, State::Owed},
      {"announced, the height announced", announcement(3), 3, 3, State::Steady},
      {"announced, beyond the height", announcement(3), 4, 4, State::Steady},
      {"solved, the unit in hand again", solved(1), 1, 1, State::Owed},
      {"solved, another unit of the same height", solved(1), 2, 1, State::Steady},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit();
    ASSERT_TRUE(plan.consider(c.calls, c.calls.announced_height ? 1 : 0, true, T0)) << c.name;
    (void)plan.served(unit_hash(c.hash), c.height, T0 + 10ms);
    EXPECT_EQ(plan.state(), c.state) << c.name;
  }
}

// Without news, a refresh 50 s after the last unit fetched, 2 s while the event stream is down; such a
// request has no limit of its own and may be abandoned by news.
TEST(RefreshPlan, TheSteadyRefreshComesAfterTheIntervalOrTwoSecondsWithTheStreamDown) {
  for (const auto& [stream_up, interval] :
       {std::pair{true, Clock::duration{50s}}, std::pair{false, Clock::duration{2s}}}) {
    RefreshPlan plan = first_unit();
    EXPECT_EQ(plan.due(stream_up), T0 + interval) << "stream up: " << stream_up;
    EXPECT_FALSE(plan.consider({}, 0, stream_up, T0 + interval - 1ms)) << "stream up: " << stream_up;
    const auto request = plan.consider({}, 0, stream_up, T0 + interval);
    ASSERT_TRUE(request) << "stream up: " << stream_up;
    EXPECT_FALSE(request->limit) << "stream up: " << stream_up;
    EXPECT_TRUE(request->abandonable) << "stream up: " << stream_up;
    (void)plan.served(unit_hash(2), 2, T0 + interval + 5ms);
    EXPECT_EQ(plan.due(stream_up), T0 + 2 * interval + 5ms) << "stream up: " << stream_up;
  }
}

// The workers word a unit as the answer to a new block when a block was announced or the unit's block
// solved since the last unit, even when a failed request came between; otherwise as a plain refresh.
TEST(RefreshPlan, AUnitIsWordedAsANewBlockOnlyAfterAnAnnouncementOrASolution) {
  struct Case {
    const char* name;
    Calls calls;
    std::uint64_t signal;
    bool failure_first;
    bool new_block;
  };
  const std::vector<Case> cases = {
      {"announced", announcement(2), 1, false, true},
      {"announced, a failure first", announcement(2), 1, true, true},
      {"announced without a height", Calls{}, 1, false, true},
      {"the unit in hand solved", solved(1), 0, false, true},
      {"fresh work", fresh_work(), 0, false, false},
      {"the node's word", word_wanted(), 0, false, false},
  };
  for (const Case& c : cases) {
    RefreshPlan plan = first_unit();
    ASSERT_TRUE(plan.consider(c.calls, c.signal, true, T0)) << c.name;
    Clock::time_point now = T0;
    if (c.failure_first) {
      (void)plan.failed(now);
      now = plan.due(true);
      ASSERT_TRUE(plan.consider({}, c.signal, true, now)) << c.name;
    }
    EXPECT_EQ(plan.served(unit_hash(2), 2, now + 5ms), c.new_block) << c.name;
    // The news is answered: the next periodic refresh is a plain one.
    ASSERT_TRUE(plan.consider({}, c.signal, true, plan.due(true))) << c.name;
    EXPECT_FALSE(plan.served(unit_hash(3), 3, plan.due(true))) << c.name;
  }
}

}  // namespace
}  // namespace orvo::mining
