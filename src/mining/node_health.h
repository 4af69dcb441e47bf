// SPDX-License-Identifier: Apache-2.0
// Whether a node is failing, judged from every request it gets: work requests, the event stream,
// submissions and probes. Takes the time as an argument, so that the rule is tested without waiting.
// Private to the mining module and its tests; not thread-safe (the node set guards it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

namespace orvo::mining {

enum class RequestKind { Work, Stream, Submission, Probe };

// How one request to a node ended, for its health and its counts alike.
enum class RequestOutcome {
  Good,     // the answer asked for (a refusal of a solution too: it is the node's word)
  Unfit,    // an answer that says the node is of no use now: it syncs, or a submission got a 5xx
  Failed,   // no answer
  Dropped,  // abandoned by us (a stop, a newer block, a switch's grace): it says nothing of the node
};

struct HealthRules {
  // No request answered well for this long while one was due, or one in flight this long: failing.
  std::chrono::steady_clock::duration silence = std::chrono::seconds(10);
  // Or more than half of the requests that ended within this window failed, when at least
  // `min_outcomes` did: a node that answers now and then is left too.
  std::chrono::steady_clock::duration window = std::chrono::seconds(30);
  std::size_t min_outcomes = 6;
  // and the first of those failures came at least this long ago: a blip of a second is no verdict.
  std::chrono::steady_clock::duration majority_after = std::chrono::seconds(5);
  // A stream that ends sooner than this after it opened has not answered well.
  std::chrono::steady_clock::duration stream_short = std::chrono::seconds(5);
};

// Why a node is failing, as the switch line tells it.
struct FailingVerdict {
  std::chrono::steady_clock::duration for_how_long{};
  std::string what;
};

class NodeHealth {
 public:
  using Clock = std::chrono::steady_clock;
  using Ticket = std::uint64_t;

  explicit NodeHealth(HealthRules rules = {}) : rules_(rules) {}

  // A request went out; its ticket ends it with one of the three calls below.
  Ticket started(RequestKind kind, Clock::time_point now);
  void answered(Ticket ticket, Clock::time_point now);
  void failed(Ticket ticket, Clock::time_point now, const std::string& error);
  // Abandoned by us (a stop, a newer block): it says nothing of the node.
  void dropped(Ticket ticket);

  // What happened without a request of ours in flight: an event the stream delivered, a stream that
  // ended at once, a probe that failed.
  void answered_now(Clock::time_point now);
  void failed_now(RequestKind kind, Clock::time_point now, const std::string& error);

  // The event stream opened, or ended (or failed to open): one that ends within `stream_short` of its
  // opening, or never opens, has failed; one that lasted says nothing either way.
  void stream_opened(Clock::time_point now) { stream_since_ = now; }
  void stream_ended(Clock::time_point now);

  // Why the node is failing by `now`, or nothing while it is not.
  std::optional<FailingVerdict> failing(Clock::time_point now) const;
  const std::string& last_error() const { return last_error_; }

  // Forgets everything: mining starts on this node afresh.
  void reset();

 private:
  struct Outcome {
    Clock::time_point at;
    bool good = false;
  };
  struct InFlight {
    RequestKind kind;
    Clock::time_point since;
  };
  void record(Clock::time_point now, bool good);
  static constexpr std::size_t MAX_OUTCOMES = 512;

  HealthRules rules_;
  Ticket next_ = 0;
  std::map<Ticket, InFlight> in_flight_;
  // Since when a request was due with no good answer after it.
  std::optional<Clock::time_point> due_since_;
  std::string last_error_;
  RequestKind last_failed_kind_ = RequestKind::Work;
  std::optional<Clock::time_point> stream_since_;
  // The last window's outcomes, oldest first.
  std::deque<Outcome> outcomes_;
};

// As a line names a kind of request: "a submission", "the event stream".
const char* request_name(RequestKind kind);

}  // namespace orvo::mining
