// SPDX-License-Identifier: Apache-2.0
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/engine.h"
#include "api/records.h"

namespace orvo::api {

namespace {

// Runs on the client's thread. A cancelled or abandoned submission says nothing here (the stop counts
// it); every other outcome is one line, a 2xx whose reply broke off included: the node took the solution.
// A readable 2xx reply without a reward says nothing either.
void log_outcome(const http::detail::Engine::Result& result, const std::optional<Reward>& reward) {
  if (!result) {
    switch (result.error().kind) {
      case http::ErrorKind::Send:
        spdlog::warn("Failed to submit solution: {}", result.error().message);
        break;
      case http::ErrorKind::Body:
      case http::ErrorKind::TooLarge:
        spdlog::info("✅ Solution accepted! (reply unreadable: {})", result.error().message);
        break;
      case http::ErrorKind::HttpStatus:
      case http::ErrorKind::Cancelled:
        break;
    }
    return;
  }
  if (!http::is_success(result->status)) {
    spdlog::warn("❌ Solution rejected: HTTP {}", http::status_text(result->status));
    return;
  }
  if (!reward) return;
  spdlog::info("✅ Solution accepted! Earned {} VLT", reward->text);
  if (reward->refusal)
    spdlog::warn("⚠️  Reward of {} VLT not counted: {}", reward->text, *reward->refusal);
}

}  // namespace

std::string submission_body(const Solution& solution) {
  nlohmann::ordered_json body;
  body["miner_address"] = solution.wallet;
  body["nonce"] = solution.nonce;
  body["hash"] = to_hex(solution.hash);
  body["difficulty_target"] = to_hex(solution.target);
  body["challenge_hash"] = to_hex(solution.challenge);
  if (std::isfinite(solution.hash_rate)) {
    body["hash_rate"] = solution.hash_rate;
  } else {
    body["hash_rate"] = nullptr;
  }
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Why a solution of a unit the node called stale is not sent.
constexpr std::string_view UNIT_STALE = "its work unit is stale (the node refused a solution of it with 409)";

struct SubmissionClient::Impl {
  using Clock = std::chrono::steady_clock;
  using Result = http::detail::Engine::Result;

  // What a submission needs to be sent again.
  struct Pending {
    std::string body;
    Bytes32 challenge{};
    std::string server;  // the node whose work unit it solves; empty: the client's own
  };
  // A submission whose request never reached the node, with the reason.
  struct Kept {
    Pending pending;
    std::string error;
  };

  Impl(std::string submit_url, telemetry::Telemetry* counters, Hooks given)
      : url(std::move(submit_url)),
        telemetry(counters),
        hooks(std::move(given)),
        engine(
            {.max_in_flight = SUBMISSIONS_IN_FLIGHT, .max_queued = SUBMISSION_QUEUE},
            [this](std::uint64_t tag, Result result) { on_done(tag, result); },
            [this] { return warn_not_submitted(Clock::now()); }) {}

  // Queues the submission under a new tag; its tag, or nothing when the queue is full.
  std::optional<std::uint64_t> start(Pending pending) {
    std::uint64_t tag = 0;
    {
      std::lock_guard lock(mutex);
      tag = ++last_tag;
      sent.emplace(tag, pending);
    }
    http::detail::Request request;
    request.url =
        pending.server.empty() ? url : normalize_server_url(pending.server) + "/api/v1/mining/submit";
    request.group = pending.server;
    request.json_body = std::move(pending.body);
    request.policy = http::BodyPolicy::OnlyOnSuccess;
    request.tag = tag;
    // Before the engine may already be done with it, so that the gauge never dips below zero.
    if (telemetry) telemetry->submission_started();
    if (engine.start(std::move(request))) return tag;
    if (telemetry) telemetry->submission_ended();
    std::lock_guard lock(mutex);
    sent.erase(tag);
    return std::nullopt;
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

  // On the engine's thread at every pass: the warning when one is due; when the next may be.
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
      if (resending == tag) resending.reset();
    }
    if (telemetry) telemetry->submission_ended();
    if (!result && result.error().kind == http::ErrorKind::Cancelled) {
      unanswered.fetch_add(1, std::memory_order_relaxed);
      // Counted now, while the status endpoint still serves, not once the stop is over.
      if (telemetry) telemetry->count(telemetry::SolutionOutcome::Unanswered);
      return;
    }
    if (!result && result.error().unsent && keep(pending, result.error().message)) {
      if (telemetry) telemetry->request_failed(telemetry::NodeRequest::Submit, result.error().message);
      return;
    }
    std::optional<Reward> reward;
    if (result && http::is_success(result->status)) reward = read_reward(result->body);
    count(result, reward);
    log_outcome(result, reward);
    if (answered(result)) {
      // A body that broke off followed a 2xx head: only those are read.
      const bool accepted = !result || http::is_success(result->status);
      const bool refused_as_stale = result && result->status == 409;
      {
        std::lock_guard lock(mutex);
        if (accepted) ended = pending.challenge;
        if (refused_as_stale) stale = pending.challenge;
      }
      if ((accepted || refused_as_stale) && hooks.block_over) hooks.block_over(pending.challenge);
      release_kept();
    }
  }

  // Keeps a submission that never reached the node, unless its work unit is known to be over or the
  // kept ones already fill a queue.
  bool keep(Pending& pending, const std::string& error) {
    std::lock_guard lock(mutex);
    if (kept.size() >= SUBMISSION_QUEUE ||
        (served && (*served != pending.challenge || served_by != pending.server)) ||
        over(pending.challenge)) {
      return false;
    }
    kept.push_back(Kept{std::move(pending), error});
    return true;
  }

  // The node answers. Kept submissions of a unit it no longer serves, or whose block a solution already
  // ended, have failed. Those of the unit it serves go out one at a time: the first the node accepts ends
  // the block, and the others would only be refused.
  void release_kept() {
    std::vector<Kept> failed;
    std::optional<Kept> next;
    {
      std::lock_guard lock(mutex);
      if (kept.empty() || !served) return;
      std::deque<Kept> left;
      for (Kept& k : kept) {
        if (k.pending.challenge != *served || k.pending.server != served_by || over(k.pending.challenge)) {
          failed.push_back(std::move(k));
        } else {
          left.push_back(std::move(k));
        }
      }
      kept.swap(left);
      if (!resending && !kept.empty()) {
        next = std::move(kept.front());
        kept.pop_front();
      }
    }
    for (const Kept& k : failed) fail(k.error);
    if (!next) return;
    if (const auto tag = start(std::move(next->pending))) {
      std::lock_guard lock(mutex);
      // Unless it already ended on the engine's thread.
      if (sent.contains(*tag)) resending = tag;
    } else {
      refused(1);
    }
  }

  // Under the mutex: the node accepted a solution of this unit, or refused one as stale.
  bool over(const Bytes32& challenge) const {
    return (ended && *ended == challenge) || (stale && *stale == challenge);
  }
  bool called_stale(const Bytes32& challenge) {
    std::lock_guard lock(mutex);
    return stale && *stale == challenge;
  }

  void fail(std::string_view error) {
    if (telemetry) telemetry->count(telemetry::SolutionOutcome::Failed);
    spdlog::warn("Failed to submit solution: {}", error);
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
      telemetry->request_failed(telemetry::NodeRequest::Submit, result.error().message);
      return;
    }
    telemetry->request_succeeded(telemetry::NodeRequest::Submit);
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
  Hooks hooks;
  std::atomic<std::uint64_t> unanswered{0};
  std::mutex mutex;  // the members below
  std::uint64_t last_tag = 0;
  std::unordered_map<std::uint64_t, Pending> sent;  // queued or in flight, by tag
  std::deque<Kept> kept;
  std::optional<Bytes32> served;           // the work unit the node last said it serves
  std::optional<Bytes32> ended;            // the unit of the last solution the node accepted
  std::optional<Bytes32> stale;            // the unit of the last solution it refused as stale (409)
  std::optional<std::uint64_t> resending;  // the kept submission out again, until it ends
  std::string served_by;                   // that node: a kept solution goes to its own node only
  std::uint64_t not_submitted = 0;         // since the last warning
  std::optional<Clock::time_point> last_warning;
  http::detail::Engine engine;  // last: its thread reads the members above
};

SubmissionClient::SubmissionClient(std::string server_url, telemetry::Telemetry* telemetry, Hooks hooks)
    : impl_(std::make_unique<Impl>(normalize_server_url(server_url) + "/api/v1/mining/submit", telemetry,
                                   std::move(hooks))) {}

SubmissionClient::~SubmissionClient() = default;

void SubmissionClient::submit(const Solution& solution) {
  // The node said the unit is stale: it would refuse this one too. Only its own word stops a fresh
  // solution: after an accepted one the work source fetches new work at once, and a node that credits
  // several solutions of one unit still gets them.
  if (impl_->called_stale(solution.challenge)) {
    impl_->fail(UNIT_STALE);
    return;
  }
  if (!impl_->start(Impl::Pending{submission_body(solution), solution.challenge, solution.server})) {
    impl_->refused(1);
  }
}

void SubmissionClient::node_serves(const Bytes32& challenge, const std::string& server) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->served = challenge;
    impl_->served_by = server;
  }
  impl_->release_kept();
}

void SubmissionClient::leave(const std::string& server, std::chrono::steady_clock::time_point deadline) {
  impl_->engine.expire_group(server, deadline);
}

void SubmissionClient::rejoin(const std::string& server) { impl_->engine.keep_group(server); }

void SubmissionClient::close(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.close(deadline);
}

std::uint64_t SubmissionClient::finish(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.finish(deadline);
  // The engine's thread has ended: nothing changes the counts any more.
  std::deque<Impl::Kept> kept;
  std::uint64_t not_submitted = 0;
  {
    std::lock_guard lock(impl_->mutex);
    kept.swap(impl_->kept);
    not_submitted = std::exchange(impl_->not_submitted, 0);
  }
  for (const Impl::Kept& k : kept) impl_->fail(k.error);
  if (not_submitted > 0)
    spdlog::warn("⚠️  {} solutions not submitted: the node is not keeping up", not_submitted);
  return impl_->unanswered.load();
}

}  // namespace orvo::api
