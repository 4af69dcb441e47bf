// SPDX-License-Identifier: Apache-2.0
#include "mining/submission_policy.h"

#include <algorithm>

namespace orvo::mining {

// Why a solution is not sent: what the node said of its work unit.
constexpr std::string_view UNIT_SOLVED =
    "its block is over (the node accepted another solution of its work unit)";
constexpr std::string_view UNIT_LEFT = "the node no longer serves its work unit";

void SubmissionPolicy::node_serves(const Bytes32& challenge, const std::string& server,
                                   std::uint64_t height) {
  // Another node's announcements say nothing of this one's heights, nor those of a chain that went back.
  if (server != served_by_ || height < served_height_) announced_ = 0;
  served_ = challenge;
  served_by_ = server;
  served_height_ = height;
  ++words_;
  // It still serves the unit whose solution it accepted: it takes several of one unit.
  std::erase(ended_, challenge);
}

void SubmissionPolicy::block_announced(std::uint64_t height) { announced_ = std::max(announced_, height); }

void SubmissionPolicy::accepted(const Bytes32& challenge, const std::string& server) {
  // Solutions of several units may be answered side by side: each keeps its own mark.
  if (std::ranges::find(ended_, challenge) == ended_.end()) ended_.push_back(challenge);
  if (ended_.size() > ENDED_KEPT) ended_.pop_front();
  // Whether the node still serves the unit is for its next word to say.
  if (served_ && *served_ == challenge && served_by_ == server) served_.reset();
}

void SubmissionPolicy::moved(const std::string& from, const std::string& to, const std::string& label,
                             const SolutionUnit& unit) {
  moves_.erase(to);
  moves_[from] = Move{to, "mining moved to " + label + ", which serves another work unit", unit};
  // The probe's unit is the new node's word on what it serves.
  node_serves(unit.challenge, to, unit.height);
}

std::optional<std::string> SubmissionPolicy::redirect(SolutionUnit& unit) const {
  for (int hops = 0; hops < 4; ++hops) {  // A to B to C: each move in turn, never round for ever
    const auto found = moves_.find(unit.server);
    if (found == moves_.end()) return std::nullopt;
    const Move& move = found->second;
    if (move.unit.challenge != unit.challenge || move.unit.target != unit.target ||
        move.unit.height != unit.height)
      return move.why;
    unit.server = move.to;
  }
  return std::nullopt;
}

// A solution goes out as soon as it is found: a node that takes several solutions of a block gets each as
// fast as it answers, and a slow answer holds up no other solution. A refusal (409) is the node's word on
// that solution only. Held back is only what the node said may be over: a solution of a unit whose
// solution it accepted waits for its next word (the same unit and it goes; another and it fails here
// rather than be refused there), and so does one of a unit below a block the stream announced.
Decision SubmissionPolicy::decide(const SolutionUnit& unit, bool kept, bool node_back,
                                  std::optional<std::uint64_t> heard, std::optional<Clock::time_point> asked,
                                  Clock::time_point now) const {
  const bool solved = std::ranges::find(ended_, unit.challenge) != ended_.end();
  if (served_ && (*served_ != unit.challenge || served_by_ != unit.server)) {
    return {Turn::Fail, std::string(solved ? UNIT_SOLVED : UNIT_LEFT)};
  }
  // A kept one waits for the node's word that it serves the unit: its last attempt found no node.
  if (kept && (!served_ || !node_back)) return {Turn::Wait, {}};
  // The node accepted a solution of the unit, or a later block was announced: the unit's block may be
  // over, or the node may not serve the next yet. The node's next word answers that, or WORD_WAIT.
  const bool announced_later = served_ && served_height_ < announced_ && !(heard && words_ > *heard);
  const bool overdue = asked && now - *asked >= WORD_WAIT;
  if ((solved || announced_later) && !overdue) return {Turn::AskNode, {}};
  return {Turn::Send, {}};
}

}  // namespace orvo::mining
