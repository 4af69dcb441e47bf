// SPDX-License-Identifier: Apache-2.0
#include "mining/refresh_plan.h"

#include <algorithm>

namespace orvo::mining {

RefreshPlan::RefreshPlan(const WorkSourceTiming& timing, const pow::Bytes32& challenge, std::uint64_t height,
                         std::uint64_t signal, Clock::time_point now)
    : timing_(timing),
      challenge_(challenge),
      height_(height),
      last_fetch_(now),
      last_attempt_(now),
      seen_signal_(signal),
      attempted_signal_(signal),
      request_signal_(signal) {}

RefreshPlan::State RefreshPlan::state() const {
  if (owed_) return State::Owed;
  if (failure_delay_) return State::Failing;
  return State::Steady;
}

RefreshPlan::Clock::time_point RefreshPlan::due(bool stream_up) const {
  // What abandoned the last request may already be counted as attempted (the counter moves before the
  // alarm rings): nothing else would wake the source for it.
  if (again_) return last_attempt_;
  if (owed_) {
    const auto delay = timing_.new_work_retry * (1 << std::clamp(owed_->retries - 1, 0, 16));
    return std::min(last_attempt_ + delay, owed_->since + timing_.new_work_window);
  }
  if (failure_delay_) {
    // Without the stream no block is announced, and its return may be long after the node's.
    if (!stream_up) return last_attempt_ + std::min(*failure_delay_, timing_.stream_down_refresh);
    return last_attempt_ + *failure_delay_;
  }
  return last_fetch_ + (stream_up ? timing_.refresh_interval : timing_.stream_down_refresh);
}

std::optional<RefreshPlan::Request> RefreshPlan::consider(const RefreshAlarm::Calls& calls,
                                                          std::uint64_t signal, bool stream_up,
                                                          Clock::time_point now) {
  const bool announced = signal != attempted_signal_;
  // Asked at once even while the answer is owed: the next solution of a unit the node accepted one of
  // waits for its word on whether it still serves the unit. A solution of an older unit says nothing of
  // the one in hand.
  const bool solved_now = calls.solved && *calls.solved == challenge_;
  if (!announced && !solved_now && !calls.refresh && !calls.word && now < due(stream_up)) return std::nullopt;
  attempted_signal_ = signal;
  request_signal_ = signal;
  again_ = false;
  // Fresh work asked for: the stream came back (so did the node, and the failures before say nothing of
  // it now) or ended with other nodes to fail over to (a quick answer feeds the failover's clock).
  if (calls.refresh) failure_delay_.reset();
  const bool beyond = announced && calls.announced_height && *calls.announced_height > height_;
  if (beyond || solved_now) {
    if (!owed_)
      owed_ = Owed{.height = 0, .since = now, .retries = 0, .limit = timing_.new_work_request_limit};
    if (announced && calls.announced_height) owed_->height = std::max(owed_->height, *calls.announced_height);
    solved_ = solved_ || solved_now;
  }
  return Request{.limit = owed_ ? std::optional(owed_->limit) : std::nullopt,
                 .abandonable = abandoned_in_a_row_ < ABANDONED_BEFORE_ONE_FINISHES};
}

bool RefreshPlan::served(const pow::Bytes32& challenge, std::uint64_t height, Clock::time_point now) {
  last_attempt_ = now;
  abandoned_in_a_row_ = 0;
  failure_delay_.reset();
  failure_told_.reset();
  const bool moved = challenge != challenge_ || height != height_;
  const bool new_block = request_signal_ != seen_signal_ || solved_;
  challenge_ = challenge;
  height_ = height;
  if (owed_ && (!moved || height < owed_->height)) {
    // The node announced a block it does not serve yet (another may have come between), or still
    // serves the one just solved.
    still_owed();
    if (owed_) return new_block;
  }
  owed_.reset();
  solved_ = false;
  seen_signal_ = request_signal_;
  last_fetch_ = last_attempt_;
  return new_block;
}

bool RefreshPlan::failed(Clock::time_point now) {
  last_attempt_ = now;
  abandoned_in_a_row_ = 0;
  failure_delay_ =
      failure_delay_ ? std::min(*failure_delay_ * 2, timing_.refresh_retry_limit) : timing_.refresh_retry;
  const bool tell = !failure_told_ || now - *failure_told_ >= timing_.refresh_failure_news;
  if (tell) failure_told_ = now;
  still_owed();
  return tell;
}

void RefreshPlan::abandoned(bool timed_out, Clock::time_point now) {
  last_attempt_ = now;
  if (!timed_out) {
    ++abandoned_in_a_row_;
    again_ = true;
    return;
  }
  if (owed_) owed_->limit = std::min(owed_->limit * 2, timing_.refresh_retry_limit);
  still_owed();
}

void RefreshPlan::still_owed() {
  if (!owed_) return;
  ++owed_->retries;
  if (last_attempt_ - owed_->since >= timing_.new_work_window) owed_.reset();
}

}  // namespace orvo::mining
