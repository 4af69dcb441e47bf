// SPDX-License-Identifier: Apache-2.0
// The node's REST API: hex, reply records, the two read requests and what a submission says on the wire
// (its body, its address, its reply's reward). Which solution goes out when is mining's
// (mining/submission.h); the transport under it, server addresses included, is src/http's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "pow/pow.h"
#include "telemetry/telemetry.h"
#include "text/text.h"

namespace orvo::api {

using pow::Bytes32;

struct Error {
  std::string message;
  bool cancelled = false;  // the stop abandoned the request: not a failure worth a message
  // Why a connection or TLS handshake failed, in curl's words made inert, when `message` does not say.
  std::string reason = {};
  // The message and its reason: what is kept as the node's last error.
  std::string detailed() const { return reason.empty() ? message : message + ": " + reason; }
};

struct MiningChallenge {
  std::string challenge_hash;
  std::string difficulty_target;
  std::uint64_t block_height = 0;
  std::uint32_t vdf_iterations = 0;
  double block_reward = 0.0;
  std::chrono::sys_time<std::chrono::nanoseconds> expires_at{};
};

struct SyncStatus {
  bool is_syncing = false;
  std::uint64_t blocks_behind = 0;
};

// Text from outside the program made inert (see text/text.h): the node client shows it everywhere.
using text::node_text;
using text::NODE_TEXT_MAX_BYTES;

std::expected<Bytes32, std::string> hex_to_bytes(std::string_view text);
std::string to_hex(const Bytes32& bytes);  // 64 lower-case digits

std::expected<MiningChallenge, Error> fetch_mining_challenge(const std::string& server,
                                                             std::stop_token stop = {});
std::expected<SyncStatus, Error> check_server_sync_status(const std::string& server,
                                                          std::stop_token stop = {});

struct Solution {
  std::string wallet;
  std::uint64_t nonce = 0;
  Bytes32 hash{};
  Bytes32 target{};
  Bytes32 challenge{};
  double hash_rate = 0.0;  // thousands of hashes per second; written as null when not finite
  // The node whose work unit it solves, which alone can accept it; empty: the client's own server.
  std::string server;
  std::uint64_t block_height = 0;  // of the work unit it solves: not sent, but what a reward names
};

// The compact JSON body of a submission, keys in protocol order.
std::string submission_body(const Solution& solution);

// Where solutions are posted on a node (`server` as given, normalised here).
std::string submission_url(const std::string& server);

// `data`.`reward_vlt` in a submission reply: its compact JSON text for the log line (as node text) and,
// when it is a number from 0 to telemetry::MAX_REWARD_VLT, the amount the node credited, for the miner's
// own count. Any other number is not counted, and `refusal` says why.
struct Reward {
  std::string text;
  std::optional<double> amount;
  std::optional<std::string> refusal;
};
// Empty unless the reply decodes and both members exist.
std::optional<Reward> read_reward(std::string_view body);

}  // namespace orvo::api
