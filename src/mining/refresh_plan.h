// SPDX-License-Identifier: Apache-2.0
// When the work source asks the node for work once it has a unit, and what each answer means. Pure: the
// time comes in as an argument, nothing here sleeps, locks or talks to the node, so every rule of the
// pace can be checked at any instant without waiting for it. Private to the mining module and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mining/work_source.h"
#include "pow/pow.h"

namespace orvo::mining {

// Requests abandoned by news in a row before the next is let finish.
inline constexpr int ABANDONED_BEFORE_ONE_FINISHES = 2;

class RefreshPlan {
 public:
  using Clock = std::chrono::steady_clock;

  enum class State {
    Steady,   // the unit in hand is good: the periodic refresh
    Owed,     // a different unit is owed (a block beyond it announced, or its block solved): asked shortly
    Failing,  // refreshes fail: asked again after a growing delay
  };

  // A request to make now.
  struct Request {
    std::optional<Clock::duration> limit;  // abandoned and made again after this; none: the transport's own
    bool abandonable = true;               // a new block or a fresh-work call abandons it
  };

  // From the first unit, taken at `now` with the new-block counter at `signal`.
  RefreshPlan(const WorkSourceTiming& timing, const pow::Bytes32& challenge, std::uint64_t height,
              std::uint64_t signal, Clock::time_point now);

  State state() const;
  // When the next request is due if nothing wakes the source before.
  Clock::time_point due(bool stream_up) const;
  // The counter value the source last answered: a move past it wakes the source.
  std::uint64_t attempted_signal() const { return attempted_signal_; }

  // The alarm's calls, taken at `now` with the counter at `signal`: the request to make, or none yet.
  std::optional<Request> consider(const RefreshAlarm::Calls& calls, std::uint64_t signal, bool stream_up,
                                  Clock::time_point now);

  // How the request from consider() ended at `now`. The node served a unit (decoded): true when the
  // workers are to word it as the answer to a new block.
  [[nodiscard]] bool served(const pow::Bytes32& challenge, std::uint64_t height, Clock::time_point now);
  // It failed, or its unit did not decode: true when the workers are to hear of it.
  [[nodiscard]] bool failed(Clock::time_point now);
  // It was cancelled: by news (something newer came; the next is due at once), or at its limit
  // (`timed_out`).
  void abandoned(bool timed_out, Clock::time_point now);

 private:
  // One more attempt without the unit owed; past the window the usual pace takes over.
  void still_owed();

  WorkSourceTiming timing_;
  pow::Bytes32 challenge_{};  // the unit in hand
  std::uint64_t height_ = 0;
  Clock::time_point last_fetch_;    // the last unit that ended what was owed
  Clock::time_point last_attempt_;  // the last request's end
  // The wording of the workers' lines depends on whether a new block is still unanswered, that is
  // whether the counter moved since the last unit (or a solution of it was accepted); what wakes the
  // source is a move since its last attempt.
  std::uint64_t seen_signal_ = 0;
  std::uint64_t attempted_signal_ = 0;
  std::uint64_t request_signal_ = 0;  // the counter when the request in hand was decided

  // Until the window closes, the node is asked again shortly, whatever it answered, and a request that
  // takes too long is abandoned and made again: a slow node must not keep the workers on a dead block.
  struct Owed {
    std::uint64_t height = 0;  // the highest block announced while owed
    Clock::time_point since;
    int retries = 0;
    Clock::duration limit{};
  };
  std::optional<Owed> owed_;
  bool solved_ = false;  // the unit in hand's block was solved, and no unit since answered it
  // When blocks come faster than the node answers, the next request is let finish (its answer is still
  // newer than the unit in hand) instead of none ever.
  int abandoned_in_a_row_ = 0;
  // The last request was abandoned for something newer: the next is due at once.
  bool again_ = false;
  // Set while refreshes fail in a row (it outlives an owed unit's window); when the workers last heard.
  std::optional<Clock::duration> failure_delay_;
  std::optional<Clock::time_point> failure_told_;
};

}  // namespace orvo::mining
