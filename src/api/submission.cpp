#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/api.h"
#include "api/engine.h"
#include "api/records.h"

namespace orvo::api {

namespace {

// Runs on the client's thread. A cancelled or abandoned submission says nothing, and neither does one
// whose reply body could not be read: only a reply that never came, a refusal or a reward is news.
void log_outcome(const http::detail::Engine::Result& result) {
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
  if (const auto reward = reward_text(result->body))
    spdlog::info("✅ Solution accepted! Earned {} VLT", *reward);
}

// Telemetry: the outcome of one submission, and what the node credited for an accepted one.
void count_outcome(telemetry::Telemetry& telemetry, const http::detail::Engine::Result& result) {
  using telemetry::NodeRequest;
  using telemetry::SolutionOutcome;
  if (result) {
    telemetry.request_succeeded(NodeRequest::Submit);
    if (!http::is_success(result->status)) {
      telemetry.count(SolutionOutcome::Rejected);
      return;
    }
    telemetry.count(SolutionOutcome::Accepted);
    const auto reply = nlohmann::json::parse(result->body, nullptr, false);
    if (reply.is_object() && reply.contains("data") && reply["data"].is_object()) {
      const auto& data = reply["data"];
      if (data.contains("reward_vlt") && data["reward_vlt"].is_number()) {
        telemetry.add_reward(data["reward_vlt"].get<double>());
      }
    }
    return;
  }
  switch (result.error().kind) {
    case http::ErrorKind::Cancelled:
      telemetry.count(SolutionOutcome::Unanswered);
      return;
    case http::ErrorKind::Body:
    case http::ErrorKind::TooLarge:
      // Only a 2xx head is followed by its body: the node took the solution, its reply was lost.
      telemetry.count(SolutionOutcome::Accepted);
      telemetry.request_failed(NodeRequest::Submit, result.error().message);
      return;
    default:
      telemetry.count(SolutionOutcome::Failed);
      telemetry.request_failed(NodeRequest::Submit, result.error().message);
      return;
  }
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
  Impl(std::string submit_url, telemetry::Telemetry* telemetry_)
      : url(std::move(submit_url)),
        telemetry(telemetry_),
        engine({.max_in_flight = SUBMISSIONS_IN_FLIGHT, .max_queued = SUBMISSION_QUEUE},
               [this](http::detail::Engine::Result result) { on_done(result); }) {}

  void on_done(const http::detail::Engine::Result& result) {
    // A head that arrived is the node's answer, even when its body then failed.
    if (result || result.error().kind == http::ErrorKind::Body ||
        result.error().kind == http::ErrorKind::TooLarge) {
      answered.fetch_add(1, std::memory_order_relaxed);
    }
    log_outcome(result);
    if (telemetry != nullptr) count_outcome(*telemetry, result);
  }

  std::string url;
  telemetry::Telemetry* telemetry;
  std::atomic<std::uint64_t> found{0};
  std::atomic<std::uint64_t> not_submitted{0};  // since the last take_not_submitted()
  std::atomic<std::uint64_t> answered{0};
  http::detail::Engine engine;  // last: its thread reads the members above
};

SubmissionClient::SubmissionClient(std::string server_url, telemetry::Telemetry* telemetry)
    : impl_(std::make_unique<Impl>(normalize_server_url(server_url) + "/api/v1/mining/submit", telemetry)) {}

SubmissionClient::~SubmissionClient() = default;

void SubmissionClient::submit(const Solution& solution) {
  impl_->found.fetch_add(1, std::memory_order_relaxed);
  http::detail::Request request;
  request.url = impl_->url;
  request.json_body = submission_body(solution);
  request.policy = http::BodyPolicy::OnlyOnSuccess;
  if (!impl_->engine.start(std::move(request))) {
    impl_->not_submitted.fetch_add(1, std::memory_order_relaxed);
    if (impl_->telemetry != nullptr) impl_->telemetry->count(telemetry::SolutionOutcome::NotSubmitted);
  }
}

std::uint64_t SubmissionClient::take_not_submitted() { return impl_->not_submitted.exchange(0); }

void SubmissionClient::close(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.close(deadline);
}

std::uint64_t SubmissionClient::finish(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.finish(deadline);
  // The engine's thread has ended: every count is final.
  return impl_->found.load() - impl_->answered.load();
}

}  // namespace orvo::api
