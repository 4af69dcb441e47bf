// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

#include "telemetry/credits.h"
#include "telemetry/telemetry.h"

namespace orvo::telemetry {

// Found by the assertions' printer through the type's namespace.
void PrintTo(const CreditCounts& c, std::ostream* out) {
  *out << "{credited " << c.credited << ", after giving up " << c.credited_after_giving_up << ", awaiting "
       << c.awaiting << ", uncredited " << c.uncredited << ", undecided " << c.undecided << "}";
}

namespace {

// One step of a ledger's life, at a time in seconds.
struct Step {
  enum Kind { Accepted, GivenUp, Reward, StreamUp, StreamDown, Settle } kind;
  double at = 0;
  std::uint64_t nonce = 0;
  std::uint64_t height = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  CreditCounts counts;
  std::vector<std::uint64_t> warned;  // heights settle() called uncredited, in order
};

TEST(CreditLedger, FollowsEachAcceptedSolutionToItsRewardOrItsBound) {
  using enum Step::Kind;
  const Case cases[] = {
      {"reward after the answer",
       {{StreamUp}, {Accepted, 0, 7, 10}, {Reward, 1, 7, 10}, {Settle, 100}},
       {.credited = 1},
       {}},
      // The node announces as it credits: the event may overtake the answer.
      {"reward before the answer",
       {{StreamUp}, {Reward, 0, 7, 10}, {Accepted, 0, 7, 10}, {Settle, 100}},
       {.credited = 1},
       {}},
      {"another nonce of the same block is no credit",
       {{StreamUp}, {Accepted, 0, 7, 10}, {Reward, 1, 8, 10}, {Settle, 100}},
       {.uncredited = 1},
       {10}},
      {"the same nonce at another height is no credit",
       {{StreamUp}, {Accepted, 0, 7, 10}, {Reward, 1, 7, 11}, {Settle, 100}},
       {.uncredited = 1},
       {10}},
      {"within the bound it awaits", {{StreamUp}, {Accepted, 0, 7, 10}, {Settle, 59.9}}, {.awaiting = 1}, {}},
      {"warned once",
       {{StreamUp}, {Accepted, 0, 7, 10}, {Settle, 60}, {Settle, 65}, {Settle, 600}},
       {.uncredited = 1},
       {10}},
      {"oldest first",
       {{StreamUp}, {Accepted, 0, 1, 10}, {Accepted, 5, 2, 11}, {Accepted, 50, 3, 12}, {Settle, 70}},
       {.awaiting = 1, .uncredited = 2},
       {10, 11}},
      {"a late reward takes it off the uncredited",
       {{StreamUp}, {Accepted, 0, 7, 10}, {Settle, 61}, {Reward, 62, 7, 10}},
       {.credited = 1},
       {10}},
      {"an outage meanwhile leaves it undecided",
       {{StreamUp}, {Accepted, 0, 7, 10}, {StreamDown, 20}, {StreamUp, 25}, {Settle, 61}},
       {.undecided = 1},
       {}},
      {"accepted while the stream was down",
       {{Accepted, 0, 7, 10}, {StreamUp, 1}, {Settle, 61}},
       {.undecided = 1},
       {}},
      {"down at the bound",
       {{StreamUp}, {Accepted, 0, 7, 10}, {StreamDown, 59}, {Settle, 61}},
       {.undecided = 1},
       {}},
      {"an undecided one credited later",
       {{StreamUp}, {Accepted, 0, 7, 10}, {StreamDown, 20}, {Settle, 61}, {Reward, 70, 7, 10}},
       {.credited = 1},
       {}},
      {"given up on, then announced",
       {{StreamUp}, {GivenUp, 0, 7, 10}, {Reward, 29, 7, 10}},
       {.credited = 1, .credited_after_giving_up = 1},
       {}},
      {"announced, then given up on",
       {{StreamUp}, {Reward, 0, 7, 10}, {GivenUp, 1, 7, 10}},
       {.credited = 1, .credited_after_giving_up = 1},
       {}},
      {"given up on and never announced", {{StreamUp}, {GivenUp, 0, 7, 10}, {Settle, 100}}, {}, {}},
      {"a reward announced twice credits once",
       {{StreamUp}, {Accepted, 0, 7, 10}, {Reward, 1, 7, 10}, {Reward, 2, 7, 10}},
       {.credited = 1},
       {}},
  };
  for (const Case& c : cases) {
    CreditLedger ledger;
    std::vector<std::uint64_t> warned;
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Accepted:
          ledger.accepted(s.nonce, s.height, s.at);
          break;
        case GivenUp:
          ledger.given_up(s.nonce, s.height);
          break;
        case Reward:
          ledger.reward(s.nonce, s.height, 50);
          break;
        case StreamUp:
        case StreamDown:
          ledger.stream(s.kind == StreamUp);
          break;
        case Settle:
          for (const std::uint64_t h : ledger.settle(s.at)) warned.push_back(h);
          break;
      }
    }
    EXPECT_EQ(ledger.counts(), c.counts) << c.name;
    EXPECT_EQ(warned, c.warned) << c.name;
  }
}

// Only a reward the miner had no answer for adds to the total: an accepted one's came with its answer.
TEST(Telemetry, RewardOfASolutionGivenUpOnCountsInTheTotal) {
  Telemetry t(1);
  t.event_stream_connected(true);
  t.solution_accepted(1, 10);
  EXPECT_EQ(t.reward_announced(1, 10, 50), RewardMatch::Accepted);
  t.solution_given_up(2, 11);
  EXPECT_EQ(t.reward_announced(2, 11, 50), RewardMatch::GivenUp);
  EXPECT_EQ(t.reward_announced(3, 12, 25), RewardMatch::Unknown);
  t.solution_given_up(3, 12);  // its announcement came first
  EXPECT_DOUBLE_EQ(t.reward_vlt(), 75);
  EXPECT_EQ(t.credits().credited, 3u);
  EXPECT_EQ(t.credits().credited_after_giving_up, 2u);
}

}  // namespace
}  // namespace orvo::telemetry
