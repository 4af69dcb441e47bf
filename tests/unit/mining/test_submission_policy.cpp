// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "mining/submission_policy.h"

namespace orvo::mining {
namespace {

using namespace std::chrono_literals;
using Clock = SubmissionPolicy::Clock;

// Drives a SubmissionPolicy by direct calls to see what becomes of a found solution. The first
// test plays a script of node words into a fresh policy for each row, then asks for one turn and
// its reason. The second keeps one policy through a move to another node and back, so its steps
// depend on their order: redirect answers from what moved, and later rejoined, told the policy.
// Solutions and node words name their units by small ids, which unit_hash spreads over a whole
// hash, so equal ids mean equal hashes.
Bytes32 unit_hash(std::uint8_t id) {
  Bytes32 hash{};
  hash.fill(id);
  return hash;
}

// The id varies the challenge alone; the target is the same for all units built here, so a row
// that needs another target has to overwrite it.
SolutionUnit unit(std::uint8_t id, std::string server = "http://a", std::uint64_t height = 7) {
  return SolutionUnit{unit_hash(id), unit_hash(0xAB), height, std::move(server)};
}

// What the nodes said, then one solution's turn: the policy on its own, the time passed in.
TEST(SubmissionPolicy, SendsAsFoundAndHoldsBackOnlyWhatTheNodeSaidMayBeOver) {
  enum class Said { Serves, Accepted, Announced };
  // The defaults match unit(1), so a bare {Said::Serves} means the node serves the very unit the
  // solution belongs to.
  struct Word {
    Said said;
    std::uint8_t id = 1;
    std::uint64_t height = 7;
    std::string server = "http://a";
  };
  struct Case {
    const char* name;
    std::vector<Word> words;
    SolutionUnit solution;
    bool kept = false;
    bool node_back = false;
    std::optional<std::chrono::milliseconds> waited;  // since it was held for a word
    Turn turn;
    // Stays empty for every turn but Turn::Fail, and is compared in those rows too, so a stray
    // reason fails the test.
    std::string why = {};
  };
  const std::vector<Case> cases{
      {"nothing said yet", {}, unit(1), false, false, {}, Turn::Send},
      {"the unit served", {{Said::Serves}}, unit(1), false, false, {}, Turn::Send},
      {"another unit served",
       {{Said::Serves, 2}},
       unit(1),
       false,
       false,
       {},
       Turn::Fail,
       "the node no longer serves its work unit"},
      {"served by another node",
       {{Said::Serves, 1, 7, "http://b"}},
       unit(1),
       false,
       false,
       {},
       Turn::Fail,
       "the node no longer serves its work unit"},
      {"accepted, no word since",
       {{Said::Serves}, {Said::Accepted}},
       unit(1),
       false,
       false,
       {},
       Turn::AskNode},
      {"accepted, then still served",
       {{Said::Serves}, {Said::Accepted}, {Said::Serves}},
       unit(1),
       false,
       false,
       {},
       Turn::Send},
      {"accepted, then another served",
       {{Said::Serves}, {Said::Accepted}, {Said::Serves, 2}},
       unit(1),
       false,
       false,
       {},
       Turn::Fail,
       "its block is over (the node accepted another solution of its work unit)"},
      {"accepted, waited for a word long enough",
       {{Said::Serves}, {Said::Accepted}},
       unit(1),
       false,
       false,
       2000ms,
       Turn::Send},
      {"accepted, not waited long enough",
       {{Said::Serves}, {Said::Accepted}},
       unit(1),
       false,
       false,
       1999ms,
       Turn::AskNode},
      {"another unit accepted since",
       {{Said::Serves}, {Said::Accepted}, {Said::Accepted, 3}},
       unit(1),
       false,
       false,
       {},
       Turn::AskNode},
      {"a later block announced",
       {{Said::Serves}, {Said::Announced, 1, 8}},
       unit(1),
       false,
       false,
       {},
       Turn::AskNode},
      {"the block in hand announced",
       {{Said::Serves}, {Said::Announced, 1, 7}},
       unit(1),
       false,
       false,
       {},
       Turn::Send},
      {"kept, the node not back", {{Said::Serves}}, unit(1), true, false, {}, Turn::Wait},
      {"kept, the node back serving it", {{Said::Serves}}, unit(1), true, true, {}, Turn::Send},
      {"kept, nothing said yet", {}, unit(1), true, true, {}, Turn::Wait},
  };
  // A fixed instant keeps the limit exact: with 2000ms waited the solution is sent, with 1999ms
  // the node is still asked.
  const auto t0 = Clock::time_point{} + 1h;
  for (const Case& c : cases) {
    // A new policy for each row, so that no word carries over into the next.
    SubmissionPolicy policy;
    for (const Word& word : c.words) {
      // Accepted ignores the word's height, and Announced uses nothing else: in {Said::Announced,
      // 1, 8} the 1 only fills the place before the height.
      switch (word.said) {
        case Said::Serves:
          policy.node_serves(unit_hash(word.id), word.server, word.height);
          break;
        case Said::Accepted:
          policy.accepted(unit_hash(word.id), word.server);
          break;
        case Said::Announced:
          policy.block_announced(word.height);
          break;
      }
    }
    // Empty means that the solution was not yet held for a word; otherwise the moment it was held,
    // counted back from t0.
    const std::optional<Clock::time_point> asked =
        c.waited ? std::optional(t0 - *c.waited) : std::optional<Clock::time_point>();
    const Decision decision = policy.decide(c.solution, c.kept, c.node_back, policy.words(), asked, t0);
    EXPECT_EQ(decision.turn, c.turn) << c.name;
    EXPECT_EQ(decision.why, c.why) << c.name;
  }
}

// A refusal says nothing of the unit: there is no call for it, and the unit's next solution goes out.
// Mining moved: a solution of the very same unit (challenge, target, height) goes to the new node; any
// other fails with the reason; a return makes the node's solutions its own again.
TEST(SubmissionPolicy, AMoveSendsTheSameUnitOnAndFailsTheRest) {
  SubmissionPolicy policy;
  policy.node_serves(unit_hash(1), "http://a", 7);
  // The new node's unit equals unit(1) except for its server, so the move must compare units
  // without it.
  policy.moved("http://a", "http://b", "B", unit(1, "http://b"));
  struct Case {
    const char* name;
    SolutionUnit solution;
    std::optional<std::string> why;
    std::string server;
  };
  const std::string other = "mining moved to B, which serves another work unit";
  SolutionUnit other_target = unit(1);
  other_target.target = unit_hash(0xCD);
  const std::vector<Case> cases{
      {"the same unit", unit(1), std::nullopt, "http://b"},
      {"another challenge", unit(2), other, "http://a"},
      {"another height", unit(1, "http://a", 8), other, "http://a"},
      {"another target", other_target, other, "http://a"},
      {"a node mining did not leave", unit(2, "http://c"), std::nullopt, "http://c"},
  };
  // A copy, because redirect rewrites the solution's server and the table is const.
  for (Case c : cases) {
    // No value means the solution may go out; a refused one gets the reason and keeps its old
    // server.
    EXPECT_EQ(policy.redirect(c.solution), c.why) << c.name;
    EXPECT_EQ(c.solution.server, c.server) << c.name;
  }
  // The probe's unit is the new node's word: the redirected solution goes out there.
  SolutionUnit moved = unit(1);
  ASSERT_FALSE(policy.redirect(moved).has_value());
  const auto now = Clock::time_point{} + 1h;
  EXPECT_EQ(policy.decide(moved, false, false, policy.words(), {}, now).turn, Turn::Send);

  // unit(2) from this node was refused above; after the return it passes with its server
  // unchanged.
  policy.rejoined("http://a");
  SolutionUnit back = unit(2);
  EXPECT_FALSE(policy.redirect(back).has_value());
  EXPECT_EQ(back.server, "http://a");
}

}  // namespace
}  // namespace orvo::mining
