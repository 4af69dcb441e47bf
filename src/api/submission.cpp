// SPDX-License-Identifier: Apache-2.0
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "api/api.h"
#include "api/engine.h"
#include "api/records.h"

namespace orvo::api {

namespace {

// Runs on the client's thread. A cancelled or abandoned submission says nothing, and neither does one
// whose reply body could not be read: only a reply that never came, a refusal or a reward is news.
void log_outcome(const http::detail::Engine::Result& result, const std::optional<Reward>& reward) {
  if (!result) {
    if (result.error().kind == http::ErrorKind::Send) {
      spdlog::warn("Failed to submit solution: {}", result.error().message);
    }
    return;
  }
  if (!http::is_success(result->status)) {
    spdlog::warn("❌ Solution rejected: HTTP {}", http::status_text(result->status));
    return;
  }
  if (reward) spdlog::info("✅ Solution accepted! Earned {} VLT", reward->text);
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

struct SubmissionClient::Impl {
  Impl(std::string submit_url, telemetry::Telemetry* counters)
      : url(std::move(submit_url)),
        telemetry(counters),
        engine({.max_in_flight = SUBMISSIONS_IN_FLIGHT, .max_queued = SUBMISSION_QUEUE},
               [this](http::detail::Engine::Result result) { on_done(result); }) {}

  void on_done(const http::detail::Engine::Result& result) {
    if (!result && result.error().kind == http::ErrorKind::Cancelled) {
      unanswered.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::optional<Reward> reward;
    if (result && http::is_success(result->status)) reward = read_reward(result->body);
    count(result, reward);
    log_outcome(result, reward);
  }

  void count(const http::detail::Engine::Result& result, const std::optional<Reward>& reward) {
    if (!telemetry) return;
    using telemetry::SolutionOutcome;
    // A head that arrived is the node's answer, even when its body then failed.
    const bool answered = result || result.error().kind == http::ErrorKind::Body ||
                          result.error().kind == http::ErrorKind::TooLarge;
    if (!answered) {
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
  std::atomic<std::uint64_t> unanswered{0};
  std::mutex warning_mutex;         // the two below
  std::uint64_t not_submitted = 0;  // since the last warning
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  http::detail::Engine engine;  // last: its thread reads the members above
};

SubmissionClient::SubmissionClient(std::string server_url, telemetry::Telemetry* telemetry)
    : impl_(std::make_unique<Impl>(normalize_server_url(server_url) + "/api/v1/mining/submit", telemetry)) {}

SubmissionClient::~SubmissionClient() = default;

void SubmissionClient::submit(const Solution& solution) {
  http::detail::Request request;
  request.url =
      solution.server.empty() ? impl_->url : normalize_server_url(solution.server) + "/api/v1/mining/submit";
  request.group = solution.server;
  request.json_body = submission_body(solution);
  request.policy = http::BodyPolicy::OnlyOnSuccess;
  if (!impl_->engine.start(std::move(request))) {
    if (impl_->telemetry) impl_->telemetry->count(telemetry::SolutionOutcome::NotSubmitted);
    std::lock_guard lock(impl_->warning_mutex);
    ++impl_->not_submitted;
  }
}

std::uint64_t SubmissionClient::take_not_submitted_warning() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(impl_->warning_mutex);
  if (impl_->not_submitted == 0) return 0;
  if (impl_->last_warning && now - *impl_->last_warning < NOT_SUBMITTED_WARNING_INTERVAL) return 0;
  impl_->last_warning = now;
  return std::exchange(impl_->not_submitted, 0);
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
  // The engine's thread has ended: the count is final.
  const std::uint64_t unanswered = impl_->unanswered.load();
  if (impl_->telemetry) impl_->telemetry->count(telemetry::SolutionOutcome::Unanswered, unanswered);
  return unanswered;
}

}  // namespace orvo::api
