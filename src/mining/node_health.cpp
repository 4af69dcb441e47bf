// SPDX-License-Identifier: Apache-2.0
#include "mining/node_health.h"

namespace orvo::mining {

const char* request_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::Work:
      return "work requests";
    case RequestKind::Stream:
      return "the event stream";
    case RequestKind::Submission:
      return "submissions";
    case RequestKind::Probe:
      return "probes";
  }
  return "requests";
}

NodeHealth::Ticket NodeHealth::started(RequestKind kind, Clock::time_point now) {
  const Ticket ticket = ++next_;
  in_flight_.emplace(ticket, InFlight{kind, now});
  return ticket;
}

void NodeHealth::answered(Ticket ticket, Clock::time_point now) {
  in_flight_.erase(ticket);
  answered_now(now);
}

void NodeHealth::failed(Ticket ticket, Clock::time_point now, const std::string& error) {
  const auto found = in_flight_.find(ticket);
  if (found == in_flight_.end()) return failed_now(RequestKind::Work, now, error);
  // The node has been failing since this request went out.
  const InFlight request = found->second;
  in_flight_.erase(found);
  if (!due_since_) due_since_ = request.since;
  failed_now(request.kind, now, error);
}

void NodeHealth::dropped(Ticket ticket) { in_flight_.erase(ticket); }

void NodeHealth::answered_now(Clock::time_point now) {
  // Requests still in flight keep their own clocks: an answer to one says nothing of another that hangs.
  due_since_.reset();
  record(now, true);
}

void NodeHealth::failed_now(RequestKind kind, Clock::time_point now, const std::string& error) {
  if (!due_since_) due_since_ = now;
  last_error_ = error;
  last_failed_kind_ = kind;
  record(now, false);
}

void NodeHealth::stream_ended(Clock::time_point now) {
  if (!stream_since_) {
    failed_now(RequestKind::Stream, now, "it did not open");
  } else if (now - *stream_since_ < rules_.stream_short) {
    failed_now(RequestKind::Stream, now, "it ended as soon as it opened");
  }
  stream_since_.reset();
}

void NodeHealth::record(Clock::time_point now, bool good) {
  outcomes_.push_back(Outcome{now, good});
  // The window's, and no more than the latest MAX_OUTCOMES of them: a flood of solutions is no more
  // telling than a few hundred, and must not grow the list.
  while (!outcomes_.empty() &&
         (now - outcomes_.front().at > rules_.window || outcomes_.size() > MAX_OUTCOMES)) {
    outcomes_.pop_front();
  }
}

std::optional<FailingVerdict> NodeHealth::failing(Clock::time_point now) const {
  // A request in flight this long is failing, whatever else answered meanwhile: a node that hangs
  // submissions while it serves work still loses every solution.
  const InFlight* oldest = nullptr;
  for (const auto& [ticket, request] : in_flight_) {
    if (!oldest || request.since < oldest->since) oldest = &request;
  }
  if (oldest && now - oldest->since >= rules_.silence) {
    return FailingVerdict{now - oldest->since, std::string(request_name(oldest->kind)) + " had no answer"};
  }
  const std::string last = last_error_.empty()
                               ? std::string("no answer")
                               : std::string(request_name(last_failed_kind_)) + ": " + last_error_;
  if (due_since_ && now - *due_since_ >= rules_.silence) return FailingVerdict{now - *due_since_, last};
  std::size_t counted = 0;
  std::size_t bad = 0;
  std::optional<Clock::time_point> first_bad;
  for (const Outcome& outcome : outcomes_) {
    if (now - outcome.at > rules_.window) continue;
    ++counted;
    if (!outcome.good) {
      ++bad;
      if (!first_bad) first_bad = outcome.at;
    }
  }
  if (counted >= rules_.min_outcomes && bad * 2 > counted && now - *first_bad >= rules_.majority_after) {
    return FailingVerdict{now - *first_bad, std::to_string(bad) + " of its last " + std::to_string(counted) +
                                                " requests failed; " + last};
  }
  return std::nullopt;
}

void NodeHealth::reset() {
  in_flight_.clear();
  due_since_.reset();
  stream_since_.reset();
  outcomes_.clear();
}

}  // namespace orvo::mining
