// SPDX-License-Identifier: Apache-2.0
#include "mining/submission.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/api.h"
#include "http/http.h"
#include "mining/submission_policy.h"

namespace orvo::mining {

using api::Reward;

namespace {

// Runs on the client's thread. A cancelled or abandoned submission says nothing here (the stop counts
// it); every other outcome is one line, a 2xx whose reply broke off included: the node took the solution.
// A readable 2xx reply without a reward says nothing either.
// Beyond a few a second, lines are summed by `lines` (when given) instead of written.
bool may_log(console::LineBudget* lines, console::SolutionLine line) {
  return !lines || lines->admit(line, std::chrono::steady_clock::now());
}

void log_outcome(const http::Engine::Result& result, const std::optional<Reward>& reward,
                 console::LineBudget* lines) {
  using console::SolutionLine;
  if (!result) {
    switch (result.error().kind) {
      case http::ErrorKind::Send:
        if (may_log(lines, SolutionLine::Failed))
          spdlog::warn("Failed to submit solution: {}", result.error().message);
        break;
      case http::ErrorKind::Body:
      case http::ErrorKind::TooLarge:
        if (may_log(lines, SolutionLine::Accepted))
          spdlog::info("✅ Solution accepted! (reply unreadable: {})", result.error().message);
        break;
      case http::ErrorKind::HttpStatus:
      case http::ErrorKind::Cancelled:
        break;
    }
    return;
  }
  if (!http::is_success(result->status)) {
    if (may_log(lines, SolutionLine::Rejected))
      spdlog::warn("❌ Solution rejected: HTTP {}", http::status_text(result->status));
    return;
  }
  if (!reward) return;
  if (may_log(lines, SolutionLine::Accepted))
    spdlog::info("✅ Solution accepted! Earned {} VLT", reward->text);
  if (reward->refusal)
    spdlog::warn("⚠️  Reward of {} VLT not counted: {}", reward->text, *reward->refusal);
}

// What a failed submission leaves as its node's last error: the message and, when curl gave one, its
// reason for the connection or handshake that failed (already made inert by the transport).
std::string detailed(const http::Error& error) {
  return error.reason.empty() ? error.message : error.message + ": " + error.reason;
}

}  // namespace

struct SubmissionClient::Impl {
  using Clock = std::chrono::steady_clock;
  using Result = http::Engine::Result;

  // What a submission needs to be sent.
  struct Pending {
    std::string body;
    SolutionUnit unit;         // its server empty: the client's own
    std::uint64_t ticket = 0;  // what the node's health rule calls this request
    std::uint64_t nonce = 0;   // what a reward of it names, with its unit's height
  };
  // A solution not sent yet: its request never reached the node (`error` says why), or it waits for the
  // node's word (`error` empty).
  struct Held {
    Pending pending;
    std::string error;
    std::uint64_t words = 0;                 // how many words the node had said when it was held
    std::optional<Clock::time_point> asked;  // since when it waits for the node's word
  };

  Impl(std::string submit_url, telemetry::Telemetry* counters, SubmissionEvents* given,
       console::LineBudget* budget)
      : url(std::move(submit_url)),
        telemetry(counters),
        events(given ? *given : none),
        lines(budget),
        engine(
            {.max_in_flight = 2 * SUBMISSIONS_IN_FLIGHT,
             .max_queued = SUBMISSION_QUEUE,
             .max_in_flight_per_group = SUBMISSIONS_IN_FLIGHT},
            [this](std::uint64_t tag, Result result) { on_done(tag, result); },
            [this] { return tick(Clock::now()); }) {}

  // Under the mutex: the policy's turn for a solution.
  Decision turn(const Pending& pending, bool kept, bool node_back, std::optional<std::uint64_t> heard,
                std::optional<Clock::time_point> asked = std::nullopt,
                Clock::time_point now = Clock::now()) const {
    return policy.decide(pending.unit, kept, node_back, heard, asked, now);
  }

  // Under the mutex, after `held` changed: the gauge of those waiting.
  void note_held() const {
    if (telemetry) telemetry->set_solutions_waiting(held.size());
  }

  std::uint64_t ticket_of(std::uint64_t tag) {
    std::lock_guard lock(mutex);
    const auto found = sent.find(tag);
    return found == sent.end() ? 0 : found->second.ticket;
  }

  // Under the mutex: a new tag for the submission, in the map of those queued or in flight.
  std::uint64_t admit(const Pending& pending) {
    const std::uint64_t tag = ++last_tag;
    sent.emplace(tag, pending);
    return tag;
  }

  // Hands an admitted submission to the engine; counts it as not submitted when the queue is full.
  void launch(std::uint64_t tag, Pending pending) {
    http::Request request;
    request.url = pending.unit.server.empty() ? url : api::submission_url(pending.unit.server);
    request.group = pending.unit.server;
    request.json_body = std::move(pending.body);
    request.policy = http::BodyPolicy::OnlyOnSuccess;
    request.tag = tag;
    {
      const std::uint64_t ticket = events.sending(pending.unit.server);
      std::lock_guard lock(mutex);
      if (auto found = sent.find(tag); found != sent.end()) found->second.ticket = ticket;
    }
    // Before the engine may already be done with it, so that the gauge never dips below zero.
    if (telemetry) telemetry->submission_started();
    if (engine.start(std::move(request))) return;
    if (telemetry) telemetry->submission_ended();
    // Never sent: its ticket ends without a word on the node.
    events.answered(pending.unit.server, ticket_of(tag), RequestOutcome::Dropped, {});
    {
      std::lock_guard lock(mutex);
      sent.erase(tag);
    }
    refused(1);
  }

  void submit(Pending pending) {
    std::uint64_t tag = 0;
    std::string failure;
    bool no_room = false;
    bool ask = false;
    {
      std::lock_guard lock(mutex);
      const auto moved_away = policy.redirect(pending.unit);
      const Decision decision =
          moved_away ? Decision{Turn::Fail, *moved_away} : turn(pending, false, false, {});
      const Turn turn_now = decision.turn;
      if (turn_now == Turn::Send) {
        tag = admit(pending);
      } else if (turn_now == Turn::Fail) {
        failure = decision.why;
      } else if (held.size() >= SUBMISSION_QUEUE) {
        no_room = true;
      } else {
        held.push_back(Held{std::move(pending), {}, policy.words(), std::nullopt});
        note_held();
        ask = turn_now == Turn::AskNode;
        if (ask) wait_for_word(held.back(), Clock::now());
      }
    }
    if (tag != 0) {
      launch(tag, std::move(pending));
    } else if (!failure.empty()) {
      fail(failure);
    } else if (no_room) {
      refused(1);
    } else if (ask) {
      ask_node();
    }
  }

  // Under the mutex: `h` waits for the node's word from `now` on, unless it already did.
  void wait_for_word(Held& h, Clock::time_point now) {
    if (!h.asked) h.asked = now;
    word_due = std::min(word_due.value_or(Clock::time_point::max()), *h.asked + WORD_WAIT);
  }

  // Solutions wait for the node's word: the work source is asked for it, and the engine's tick learns
  // when the first of them has waited WORD_WAIT.
  void ask_node() {
    engine.poke();
    events.word_wanted();
  }

  void refused(std::uint64_t count) {
    if (telemetry) telemetry->count(telemetry::SolutionOutcome::NotSubmitted, count);
    bool first = false;
    {
      std::lock_guard lock(mutex);
      first = not_submitted == 0;
      not_submitted += count;
    }
    // The engine's thread warns: wake it for the first refusal since its last warning.
    if (first) engine.poke();
  }

  // On the engine's thread at every pass: held solutions that waited for the node's word long enough, and
  // the warning when one is due; when the next of either may be.
  std::optional<Clock::time_point> tick(Clock::time_point now) {
    std::optional<Clock::time_point> due;
    {
      std::lock_guard lock(mutex);
      due = word_due;
    }
    if (due && now >= *due) release(false, now);
    const auto warning = warn_not_submitted(now);
    std::lock_guard lock(mutex);
    if (!word_due) return warning;
    return warning ? std::min(*warning, *word_due) : *word_due;
  }

  // The warning when one is due; when the next may be.
  std::optional<Clock::time_point> warn_not_submitted(Clock::time_point now) {
    std::uint64_t count = 0;
    {
      std::lock_guard lock(mutex);
      if (not_submitted == 0) return std::nullopt;
      if (last_warning && now - *last_warning < NOT_SUBMITTED_WARNING_INTERVAL) {
        return *last_warning + NOT_SUBMITTED_WARNING_INTERVAL;
      }
      last_warning = now;
      count = std::exchange(not_submitted, 0);
    }
    spdlog::warn("⚠️  {} solutions not submitted: the node is not keeping up", count);
    return std::nullopt;
  }

  void on_done(std::uint64_t tag, const Result& result) {
    Pending pending;
    {
      std::lock_guard lock(mutex);
      auto found = sent.find(tag);
      if (found != sent.end()) {
        pending = std::move(found->second);
        sent.erase(found);
      }
    }
    if (telemetry) telemetry->submission_ended();
    {
      const bool cancelled = !result && result.error().kind == http::ErrorKind::Cancelled;
      // A refusal is an answer; a 5xx is an answer from a node of no use now; no answer is a failure.
      const bool server_error = result && result->status >= 500;
      std::string error;
      if (server_error) {
        error = "HTTP " + http::status_text(result->status);
      } else if (!answered(result) && !cancelled) {
        error = detailed(result.error());
      }
      events.answered(pending.unit.server, pending.ticket,
                      cancelled           ? RequestOutcome::Dropped
                      : server_error      ? RequestOutcome::Unfit
                      : !answered(result) ? RequestOutcome::Failed
                                          : RequestOutcome::Good,
                      error);
    }
    if (!result && result.error().kind == http::ErrorKind::Cancelled && resend_elsewhere(pending)) return;
    if (!result && result.error().kind == http::ErrorKind::Cancelled) {
      unanswered.fetch_add(1, std::memory_order_relaxed);
      // Counted now, while the status endpoint still serves, not once the stop is over.
      if (telemetry) telemetry->count(telemetry::SolutionOutcome::Unanswered);
      settled(pending, false);
      return;
    }
    if (!result && result.error().unsent && keep(pending, result.error().message)) {
      release(false);  // the next of its unit tries in its turn
      return;
    }
    std::optional<Reward> reward;
    if (result && http::is_success(result->status)) reward = api::read_reward(result->body);
    count(result, reward);
    log_outcome(result, reward, lines);
    // Taken (a 2xx, its body read or not), or no answer at all: a refusal has nothing to be credited.
    const bool taken = answered(result) && (!result || http::is_success(result->status));
    if (taken || !answered(result)) settled(pending, taken);
    if (answered(result)) {
      // A body that broke off followed a 2xx head: only those are read.
      const bool accepted = !result || http::is_success(result->status);
      const bool refused_as_stale = result && result->status == 409;
      if (accepted) {
        std::lock_guard lock(mutex);
        policy.accepted(pending.unit.challenge, pending.unit.server);
      }
      if (accepted) events.block_over(pending.unit.challenge);
      // The node may have moved on: its next word says, without holding back the unit's other solutions.
      if (refused_as_stale) events.word_wanted();
    }
    // Its unit's next solution may go out now; kept ones too, when the node answered.
    release(answered(result));
  }

  void settled(const Pending& pending, bool accepted) {
    events.settled(pending.nonce, pending.unit.height, accepted);
  }

  // A submission to a node mining left, cut off at its grace without an answer: the node mining moved
  // to gets it when it serves the same unit. Not at the stop.
  bool resend_elsewhere(Pending& pending) {
    std::optional<std::string> moved_away;
    {
      std::lock_guard lock(mutex);
      const std::string from = pending.unit.server;
      if (closing) return false;
      moved_away = policy.redirect(pending.unit);
      if (!moved_away && pending.unit.server == from) return false;  // mining did not leave its node
      if (!moved_away) {
        if (held.size() >= SUBMISSION_QUEUE) return false;
        held.push_back(Held{std::move(pending), {}, policy.words(), std::nullopt});
        note_held();
      }
    }
    if (moved_away) {
      settled(pending, false);  // it may have reached the node left: a reward of it credits it after all
      fail(*moved_away);
      return true;
    }
    release(true);
    return true;
  }

  // Keeps a submission that never reached the node, unless its work unit is known to be over or the
  // held ones already fill a queue.
  bool keep(Pending& pending, const std::string& error) {
    std::lock_guard lock(mutex);
    if (policy.redirect(pending.unit)) return false;
    if (held.size() >= SUBMISSION_QUEUE || turn(pending, true, false, {}).turn == Turn::Fail) {
      return false;
    }
    held.push_back(Held{std::move(pending), error, policy.words(), std::nullopt});
    note_held();
    return true;
  }

  // Sends each held solution whose turn has come, in the order found, and fails those whose unit is
  // over, each kept one with the reason of its own attempt. `node_back`: the node answered just now.
  void release(bool node_back, Clock::time_point now = Clock::now()) {
    std::vector<std::string> failed;
    std::vector<std::pair<std::uint64_t, Pending>> ready;
    bool ask = false;
    {
      std::lock_guard lock(mutex);
      word_due.reset();
      if (held.empty()) return;
      std::deque<Held> left;
      for (Held& h : held) {
        const Decision decision = turn(h.pending, !h.error.empty(), node_back, h.words, h.asked, now);
        const Turn turn_now = decision.turn;
        if (turn_now == Turn::Send) {
          const std::uint64_t tag = admit(h.pending);
          ready.emplace_back(tag, std::move(h.pending));
        } else if (turn_now == Turn::Fail) {
          failed.push_back(h.error.empty() ? decision.why : std::move(h.error));
        } else {
          if (turn_now == Turn::AskNode) {
            ask = true;
            wait_for_word(h, now);
          }
          left.push_back(std::move(h));
        }
      }
      held.swap(left);
      note_held();
    }
    for (const std::string& error : failed) fail(error);
    for (auto& [tag, pending] : ready) launch(tag, std::move(pending));
    if (ask) ask_node();
  }

  void fail(std::string_view error) {
    if (telemetry) telemetry->count(telemetry::SolutionOutcome::Failed);
    if (may_log(lines, console::SolutionLine::Failed)) spdlog::warn("Failed to submit solution: {}", error);
  }

  // A head that arrived is the node's answer, even when its body then failed.
  static bool answered(const Result& result) {
    return result || result.error().kind == http::ErrorKind::Body ||
           result.error().kind == http::ErrorKind::TooLarge;
  }

  void count(const Result& result, const std::optional<Reward>& reward) {
    if (!telemetry) return;
    using telemetry::SolutionOutcome;
    if (!answered(result)) {
      telemetry->count(SolutionOutcome::Failed);
      return;
    }
    if (result && http::is_success(result->status)) {
      telemetry->count(SolutionOutcome::Accepted);
      if (reward && reward->amount) telemetry->add_reward(*reward->amount);
    } else if (result) {
      telemetry->count(SolutionOutcome::Rejected);
    } else {
      telemetry->count(SolutionOutcome::Accepted);  // a 2xx head whose body could not be read
    }
  }

  std::string url;
  telemetry::Telemetry* telemetry;
  SubmissionEvents none;  // when nobody listens
  SubmissionEvents& events;
  console::LineBudget* lines;
  std::atomic<std::uint64_t> unanswered{0};
  std::mutex mutex;  // the members below
  std::uint64_t last_tag = 0;
  std::unordered_map<std::uint64_t, Pending> sent;  // queued or in flight, by tag
  std::deque<Held> held;
  bool closing = false;  // close() or finish() began: nothing is sent anew
  SubmissionPolicy policy;
  std::optional<Clock::time_point> word_due;  // when the first solution waiting for a word has waited enough
  std::uint64_t not_submitted = 0;            // since the last warning
  std::optional<Clock::time_point> last_warning;
  http::Engine engine;  // last: its thread reads the members above
};

SubmissionClient::SubmissionClient(std::string server_url, telemetry::Telemetry* telemetry,
                                   SubmissionEvents* events, console::LineBudget* lines)
    : impl_(std::make_unique<Impl>(api::submission_url(server_url), telemetry, events, lines)) {}

SubmissionClient::~SubmissionClient() = default;

void SubmissionClient::submit(const Solution& solution) {
  impl_->submit(Impl::Pending{.body = api::submission_body(solution),
                              .unit = {.challenge = solution.challenge,
                                       .target = solution.target,
                                       .height = solution.block_height,
                                       .server = solution.server},
                              .ticket = 0,
                              .nonce = solution.nonce});
}

void SubmissionClient::node_serves(const Bytes32& challenge, const std::string& server,
                                   std::uint64_t height) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->policy.node_serves(challenge, server, height);
  }
  impl_->release(true);
}

void SubmissionClient::moved(const std::string& from, const std::string& to, const std::string& label,
                             const Bytes32& challenge, const Bytes32& target, std::uint64_t height) {
  std::vector<std::string> failed;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->policy.moved(from, to, label, SolutionUnit{challenge, target, height, to});
    std::deque<Impl::Held> left;
    for (Impl::Held& h : impl_->held) {
      if (h.pending.unit.server != from) {
        left.push_back(std::move(h));
      } else if (auto why = impl_->policy.redirect(h.pending.unit)) {
        failed.push_back(std::move(*why));
      } else {
        // A fresh start on the new node: its old attempt's error is no reason to wait for that one.
        h.error.clear();
        left.push_back(std::move(h));
      }
    }
    impl_->held.swap(left);
    impl_->note_held();
  }
  for (const std::string& error : failed) impl_->fail(error);
  impl_->release(true);
}

void SubmissionClient::block_announced(std::uint64_t height) {
  std::lock_guard lock(impl_->mutex);
  impl_->policy.block_announced(height);
}

void SubmissionClient::leave(const std::string& server, std::chrono::steady_clock::time_point deadline) {
  impl_->engine.expire_group(server, deadline);
}

void SubmissionClient::rejoin(const std::string& server) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->policy.rejoined(server);
  }
  impl_->engine.keep_group(server);
}

void SubmissionClient::close(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->engine.close(deadline);
}

std::uint64_t SubmissionClient::finish(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closing = true;
  }
  impl_->engine.finish(deadline);
  // The engine's thread has ended: nothing changes the counts any more.
  std::deque<Impl::Held> held;
  std::uint64_t not_submitted = 0;
  {
    std::lock_guard lock(impl_->mutex);
    held.swap(impl_->held);
    impl_->note_held();
    not_submitted = std::exchange(impl_->not_submitted, 0);
  }
  // Those kept failed with their own attempt; those waiting for their turn were never sent, as those the
  // queue had no room for: the node did not keep up.
  std::uint64_t waiting = 0;
  for (const Impl::Held& h : held) {
    if (h.error.empty()) {
      ++waiting;
    } else {
      impl_->fail(h.error);
    }
  }
  if (waiting > 0 && impl_->telemetry)
    impl_->telemetry->count(telemetry::SolutionOutcome::NotSubmitted, waiting);
  not_submitted += waiting;
  if (not_submitted > 0)
    spdlog::warn("⚠️  {} solutions not submitted: the node is not keeping up", not_submitted);
  return impl_->unanswered.load();
}

}  // namespace orvo::mining
