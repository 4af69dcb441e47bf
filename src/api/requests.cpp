// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include "api/api.h"
#include "api/http.h"
#include "api/records.h"

namespace orvo::api {

namespace {

// Keeps only the message and whether the transfer was cancelled; Send, Body and TooLarge failures
// look alike to the caller.
Error transport_error(const http::Error& error) {
  return Error{error.message, error.kind == http::ErrorKind::Cancelled};
}

}  // namespace

std::expected<MiningChallenge, Error> fetch_mining_challenge(const std::string& server,
                                                             std::stop_token stop) {
  const std::string url = normalize_server_url(server) + "/api/v1/mining/challenge";
  // Under OnlyOnSuccess a non-2xx reply is still a Response, with its status and an empty body, so
  // the status has to be checked before anything is decoded.
  const auto response = http::get(url, http::BodyPolicy::OnlyOnSuccess, std::move(stop));
  if (!response) return std::unexpected(transport_error(response.error()));
  if (!http::is_success(response->status)) {
    return std::unexpected(
        Error{fmt::format("Failed to fetch mining challenge: HTTP {}", http::status_text(response->status))});
  }
  auto reply = decode_challenge_reply(response->body);
  if (!reply) return std::unexpected(Error{"error decoding response body"});
  if (reply->success) {
    // The envelope can claim success and still carry no payload; without this check the next line
    // would dereference an empty optional.
    if (!reply->data) return std::unexpected(Error{"Missing challenge data in API response"});
    return std::move(*reply->data);
  }
  return std::unexpected(
      Error{fmt::format("API returned error: {}", reply->error.value_or("Unknown error"))});
}

std::expected<SyncStatus, Error> check_server_sync_status(const std::string& server, std::stop_token stop) {
  const std::string url = normalize_server_url(server) + "/api/v1/status";
  // The node may answer this one with any status: the envelope decides.
  const auto response = http::get(url, http::BodyPolicy::Always, std::move(stop));
  if (!response) return std::unexpected(transport_error(response.error()));
  const auto reply = decode_status_reply(response->body);
  if (!reply) return std::unexpected(Error{"error decoding response body"});
  if (!reply->success) {
    // The error text is shown as a quoted optional: a reply with the error busy gives API error:
    // Some("busy"), one without an error gives API error: None.
    const std::string detail = reply->error ? fmt::format("Some({})", debug_quoted(*reply->error)) : "None";
    return std::unexpected(Error{fmt::format("API error: {}", detail)});
  }
  if (!reply->data) return std::unexpected(Error{"No data in response"});
  // Missing members become false and 0 here, so an incomplete payload counts as a success, not an
  // error.
  return read_sync_status(*reply->data);
}

}  // namespace orvo::api
