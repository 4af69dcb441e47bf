// SPDX-License-Identifier: Apache-2.0
// Which solution goes out when, and to which node: what the nodes said of their work units, and the
// answer for one solution. No transfer and no clock of its own (the time is an argument), so that the
// rule is tested without waiting. Private to the mining module and its tests; not thread-safe (the
// submission client guards it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "pow/pow.h"

namespace orvo::mining {

using Bytes32 = pow::Bytes32;

// A solution waiting for the node's word goes out after this long without one: a node whose work
// requests fail must not hold it for ever.
inline constexpr std::chrono::seconds WORD_WAIT{2};

// What the policy knows of one solution.
struct SolutionUnit {
  Bytes32 challenge{};
  Bytes32 target{};
  std::uint64_t height = 0;
  std::string server;  // the node whose unit it solves
};

enum class Turn { Send, Wait, AskNode, Fail };

struct Decision {
  Turn turn = Turn::Send;
  std::string why;  // Fail: the line's reason
};

class SubmissionPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  // The node said it serves this unit.
  void node_serves(const Bytes32& challenge, const std::string& server, std::uint64_t height);
  // The event stream announced a block at this height.
  void block_announced(std::uint64_t height);
  // The node accepted a solution of this unit: the unit's next ones wait for its word.
  void accepted(const Bytes32& challenge, const std::string& server);
  // Mining moved from `from` to `to` (`label` as lines show it), which serves this unit (its probe's word).
  void moved(const std::string& from, const std::string& to, const std::string& label,
             const SolutionUnit& unit);
  // Mining is on `server` again: its solutions are its own.
  void rejoined(const std::string& server) { moves_.erase(server); }

  // A solution of a node mining left goes to the node it moved to when that one serves its very unit
  // (`unit.server` changes); otherwise the reason it fails. Nothing for a node mining did not leave.
  std::optional<std::string> redirect(SolutionUnit& unit) const;

  // The turn of one solution at `now`. `kept`: its last attempt found no node, and it goes again only when
  // `node_back` (the node answered since). `heard`: how many words the node had said when the solution
  // was held; `asked`: since when it waits for a word (WORD_WAIT after that it goes anyway).
  Decision decide(const SolutionUnit& unit, bool kept, bool node_back, std::optional<std::uint64_t> heard,
                  std::optional<Clock::time_point> asked, Clock::time_point now) const;

  // How many times a node said which unit it serves.
  std::uint64_t words() const { return words_; }

 private:
  struct Move {
    std::string to;
    std::string why;
    SolutionUnit unit;
  };
  // How many accepted units are remembered until the node's word on them: more than the units solutions
  // are found for at once.
  static constexpr std::size_t ENDED_KEPT = 16;

  std::optional<Bytes32> served_;  // the unit the node last said it serves; unknown after it accepted a
                                   // solution of that unit, until its next word
  std::string served_by_;          // that node
  std::uint64_t served_height_ = 0;
  std::uint64_t announced_ = 0;  // the highest block the event stream announced
  std::uint64_t words_ = 0;
  std::deque<Bytes32> ended_;                    // units of the last solutions the node accepted
  std::unordered_map<std::string, Move> moves_;  // by the node mining left
};

}  // namespace orvo::mining
