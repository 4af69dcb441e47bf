// SPDX-License-Identifier: Apache-2.0
// Strict decoding of the node's replies, shared by the node client's files and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"

namespace orvo::api {

// Replies nested deeper than this are refused: writing such a value back out recurses once per level.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

template <class T>
struct ApiResponse {
  bool success = false;
  std::optional<T> data;
  std::optional<std::string> error;
};

// One JSON value with nothing but whitespace after it, the only way a reply or an event payload is
// read. `watch` sees the reader's parse events; what it throws to refuse the text passes through.
std::expected<nlohmann::json, std::string> parse_json_text(
    std::string_view text, const nlohmann::json::parser_callback_t& watch = nullptr);

// Each returns the reader's reason on failure; callers show their own fixed text instead.
std::expected<ApiResponse<MiningChallenge>, std::string> decode_challenge_reply(std::string_view body);
// A `data` of null counts as no payload.
std::expected<ApiResponse<nlohmann::json>, std::string> decode_status_reply(std::string_view body);
std::expected<nlohmann::json, std::string> decode_plain_reply(std::string_view body);

// A count as the node writes it: a JSON integer literal without sign, fraction or exponent that fits in
// 64 bits. "-0" is a negative literal and refused like "-1". The one reading of every field that refuses
// negative integers, in the replies and in the events alike.
std::optional<std::uint64_t> unsigned_literal(const nlohmann::json& value);

// `is_syncing` and `blocks_behind`, false and 0 wherever they are missing or of another kind.
SyncStatus read_sync_status(const nlohmann::json& data);

using telemetry::MAX_REWARD_VLT;

// RFC 3339 date-time with its offset, as an instant in UTC. Instants beyond what the clock type holds
// (before 1677 or after 2262) are pinned to its ends.
std::expected<std::chrono::sys_time<std::chrono::nanoseconds>, std::string> parse_rfc3339(
    std::string_view text);

using text::debug_quoted;

}  // namespace orvo::api
