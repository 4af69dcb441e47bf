// SPDX-License-Identifier: Apache-2.0
#include "events/handlers.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "api/records.h"

namespace orvo::events {

namespace {

using nlohmann::json;

// A payload that is not an object has no keys at all.
const json* find_key(const json& payload, const char* key) {
  if (!payload.is_object()) {
    return nullptr;
  }
  const auto it = payload.find(key);
  // Null means the key is missing; a key holding JSON null still gives a pointer. The pointer
  // leads into the payload and is valid only as long as the payload is.
  return it == payload.end() ? nullptr : &*it;
}

bool text_equals(const json& payload, const char* key, std::string_view expected) {
  const json* value = find_key(payload, key);
  // The type is tested first because get_ref throws on a value that is not a string. A missing key
  // or a number simply compares as unequal.
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The replies' reading of a count: 1523.0, -1, -0 and "1523" are not counts.
std::optional<std::uint64_t> unsigned_value(const json& payload, const char* key) {
  const json* value = find_key(payload, key);
  return value == nullptr ? std::nullopt : api::unsigned_literal(*value);
}

// Integers are accepted as well as fractions, so 5 reads as 5.0. A missing or non-numeric amount
// becomes 0.0, which keeps a display from failing.
double amount_value(const json& payload, const char* key) {
  const json* value = find_key(payload, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0.0;
}

// What every handler may touch besides its payload.
struct EventContext {
  const std::string& wallet;
  std::atomic<std::uint64_t>& new_block_signal;
  std::optional<std::uint64_t>& announced;
  const std::function<void(const RewardNotice&)>& on_reward;
};

void on_new_block(const json& payload, const EventContext& context) {
  const auto height = unsigned_value(payload, "height");
  // Without a usable height the event has no effect at all: the counter stays put and no height is
  // reported, so the two cannot disagree.
  if (!height) {
    return;
  }
  context.announced = height;
  // fetch_add returns the value before the addition, so the added one gives the value this event
  // produced: a counter at 4 logs signal 5, even if another thread adds to it in between.
  const std::uint64_t signal = context.new_block_signal.fetch_add(1, std::memory_order_seq_cst) + 1;
  spdlog::info("🔔 NEW BLOCK #{} detected via SSE - signaling mining threads (signal: {})", *height, signal);
}

void on_mining_reward(const json& payload, const EventContext& context) {
  if (!text_equals(payload, "miner_address", context.wallet)) {
    return;
  }
  const double reward = amount_value(payload, "reward_vlt");
  const std::uint64_t block_height = unsigned_value(payload, "block_height").value_or(0);
  const std::uint64_t nonce = unsigned_value(payload, "nonce").value_or(0);
  // One record, so that no other thread's line (a submission's answer, a worker's) splits the frame.
  spdlog::info(
      "\n"
      "╔═══════════════════════════════════════════════════╗\n"
      "║   💎 MINING REWARD RECEIVED!                      ║\n"
      "╠═══════════════════════════════════════════════════╣\n"
      "║   Reward: {:<40} ║\n"
      "║   Block:  {:<40} ║\n"
      "║   Nonce:  {:<40} ║\n"
      "╚═══════════════════════════════════════════════════╝\n",
      fmt::format("{:.8f} VLT", reward), fmt::format("#{}", block_height), nonce);
  // Only a reward that names its solution can credit one: the defaults shown above name none.
  const auto named_nonce = unsigned_value(payload, "nonce");
  const auto named_height = unsigned_value(payload, "block_height");
  if (context.on_reward && named_nonce && named_height)
    context.on_reward({*named_nonce, *named_height, reward});
}

void on_balance_updated(const json& payload, const EventContext& context) {
  // Both conditions must hold, so a change of this wallet's balance for another reason stays
  // unlogged.
  if (!text_equals(payload, "wallet_address", context.wallet) ||
      !text_equals(payload, "change_reason", "mining_reward")) {
    return;
  }
  spdlog::info("💰 Balance Updated: {:.8f} VLT", amount_value(payload, "new_balance"));
}

struct EventHandler {
  std::string_view type;
  void (*handle)(const json& payload, const EventContext& context);
  std::string_view parse_failure;  // followed by the reader's description of the problem
};

// Types are compared exactly, byte for byte; any other type is dropped without a word.
constexpr std::array<EventHandler, 3> HANDLERS = {{
    {"new-block", on_new_block, "Failed to parse new-block event"},
    {"mining_reward", on_mining_reward, "Failed to parse mining_reward event"},
    {"balance_updated", on_balance_updated, "Failed to parse balance_updated event"},
}};

}  // namespace

std::optional<std::uint64_t> handle_event(std::string_view type, std::string_view data,
                                          const std::string& wallet,
                                          std::atomic<std::uint64_t>& new_block_signal,
                                          const std::function<void(const RewardNotice&)>& on_reward) {
  // The type is checked before the payload is read: unknown events cost nothing and say nothing.
  const auto handler = std::ranges::find(HANDLERS, type, &EventHandler::type);
  if (handler == HANDLERS.end()) {
    return std::nullopt;
  }
  const auto payload = api::parse_json_text(data);
  if (!payload) {
    spdlog::warn("{}: {}", handler->parse_failure, payload.error());
    return std::nullopt;
  }
  std::optional<std::uint64_t> announced;
  handler->handle(*payload, EventContext{wallet, new_block_signal, announced, on_reward});
  return announced;
}

}  // namespace orvo::events
