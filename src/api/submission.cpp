#include <spdlog/spdlog.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "api/api.h"
#include "api/http_detail.h"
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
  if (result->status < 200 || result->status > 299) {
    spdlog::warn("❌ Solution rejected: HTTP {}", http::status_text(result->status));
    return;
  }
  if (const auto reward = reward_text(result->body))
    spdlog::info("✅ Solution accepted! Earned {} VLT", *reward);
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
  std::string url;
  http::detail::Engine engine;
};

SubmissionClient::SubmissionClient(std::string server_url)
    : impl_(std::make_unique<Impl>(normalize_server_url(server_url) + "/api/v1/mining/submit")) {}

SubmissionClient::~SubmissionClient() = default;

void SubmissionClient::submit(const Solution& solution) {
  // Refused silently once finish() has begun: the run is over and nobody waits for the answer.
  http::detail::Request request;
  request.url = impl_->url;
  request.json_body = submission_body(solution);
  request.policy = http::BodyPolicy::OnlyOnSuccess;
  impl_->engine.start(std::move(request), log_outcome);
}

void SubmissionClient::finish(std::chrono::steady_clock::time_point deadline) {
  impl_->engine.finish(deadline);
}

}  // namespace orvo::api
