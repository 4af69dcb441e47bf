// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <set>
#include <utility>

#include "api/api.h"
#include "api/records.h"
#include "http/http.h"

namespace orvo::api {

namespace {

// The reason of each kind of failure is logged once per server, beside the line the caller logs for
// every failure: enough to diagnose a certificate without repeating it every few seconds.
void log_reason_once(const std::string& server, const http::Error& error) {
  static std::mutex mutex;
  static std::set<std::pair<std::string, int>> logged;
  const std::string label = http::redact_url(http::normalize_server_url(server));
  {
    std::lock_guard lock(mutex);
    if (!logged.emplace(label, error.code).second) return;
  }
  spdlog::warn("⚠️  Why {} could not be reached: {}", label, error.reason);
}

Error transport_error(const std::string& server, const http::Error& error) {
  if (!error.reason.empty()) log_reason_once(server, error);
  return Error{error.message, error.kind == http::ErrorKind::Cancelled, error.reason};
}

}  // namespace

std::expected<MiningChallenge, Error> fetch_mining_challenge(const std::string& server,
                                                             std::stop_token stop) {
  const std::string url = http::normalize_server_url(server) + "/api/v1/mining/challenge";
  const auto response = http::get(url, http::BodyPolicy::OnlyOnSuccess, std::move(stop));
  if (!response) return std::unexpected(transport_error(server, response.error()));
  if (!http::is_success(response->status)) {
    return std::unexpected(
        Error{fmt::format("Failed to fetch mining challenge: HTTP {}", http::status_text(response->status))});
  }
  auto reply = decode_challenge_reply(response->body);
  if (!reply) return std::unexpected(Error{"error decoding response body"});
  if (reply->success) {
    if (!reply->data) return std::unexpected(Error{"Missing challenge data in API response"});
    return std::move(*reply->data);
  }
  return std::unexpected(
      Error{fmt::format("API returned error: {}", reply->error.value_or("Unknown error"))});
}

std::expected<SyncStatus, Error> check_server_sync_status(const std::string& server, std::stop_token stop) {
  const std::string url = http::normalize_server_url(server) + "/api/v1/status";
  // The node may answer this one with any status: the envelope decides.
  const auto response = http::get(url, http::BodyPolicy::Always, std::move(stop));
  if (!response) return std::unexpected(transport_error(server, response.error()));
  const auto reply = decode_status_reply(response->body);
  if (!reply) return std::unexpected(Error{"error decoding response body"});
  if (!reply->success) {
    const std::string detail = reply->error ? fmt::format("Some({})", debug_quoted(*reply->error)) : "None";
    return std::unexpected(Error{fmt::format("API error: {}", detail)});
  }
  if (!reply->data) return std::unexpected(Error{"No data in response"});
  return read_sync_status(*reply->data);
}

}  // namespace orvo::api
