// SPDX-License-Identifier: Apache-2.0
#include "api/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace orvo::api {

namespace {

using nlohmann::json;

// Which reply is being parsed, and so which keys may not repeat: Challenge watches the envelope
// and the work unit, Status the envelope alone, Plain none.
enum class Shape { Challenge, Status, Plain };
// What an open nesting level stands for, which picks the key list that applies to it.
enum class Role { Envelope, WorkUnit, Other };

constexpr std::array<std::string_view, 3> ENVELOPE_KEYS = {"success", "data", "error"};
constexpr std::array<std::string_view, 6> WORK_UNIT_KEYS = {
    "challenge_hash", "difficulty_target", "block_height", "vdf_iterations", "block_reward", "expires_at"};

bool is_known_key(Role role, std::string_view key) {
  switch (role) {
    case Role::Envelope:
      return std::ranges::find(ENVELOPE_KEYS, key) != ENVELOPE_KEYS.end();
    case Role::WorkUnit:
      return std::ranges::find(WORK_UNIT_KEYS, key) != WORK_UNIT_KEYS.end();
    case Role::Other:
      return false;
  }
  return false;
}

// Thrown out of the parser callback to stop the reader midway. It does not derive from
// json::exception, so it passes through the catch in parse_json_text and is caught in parse.
struct Refusal {
  std::string reason;
};

// Parses one JSON value with nothing but whitespace after it. The reader keeps the last of two equal
// keys without a word, so the keys whose meaning we read are watched here as they pass: a second
// occurrence refuses the reply. Unknown keys may repeat; they are skipped anyway.
std::expected<json, std::string> parse(std::string_view body, Shape shape) {
  // One object or array that is still open. `last_key` is the key whose value comes next, and
  // `seen` holds the watched keys met so far at this level only.
  struct Level {
    bool object = false;
    Role role = Role::Other;
    std::string last_key;
    std::vector<std::string> seen;
  };
  std::vector<Level> levels;
  // The reader calls this for each event in text order, and the stack mirrors its nesting.
  // Returning true keeps the value; refusals leave by exception instead.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        // Tested before the push, so at most MAX_JSON_DEPTH levels are ever open and a deeper
        // reply is refused while it is still being read.
        if (levels.size() >= MAX_JSON_DEPTH) throw Refusal{"nested too deeply"};
        const bool object = event == json::parse_event_t::object_start;
        Role role = Role::Other;
        // The outermost value gets its role from the shape alone. An outermost array may be marked
        // Envelope too, but it has no keys of its own, and read_envelope refuses it afterwards.
        if (levels.empty()) {
          role = shape == Shape::Plain ? Role::Other : Role::Envelope;
        } else if (object && shape == Shape::Challenge && levels.back().role == Role::Envelope &&
                   levels.back().last_key == "data") {
          // Only an object directly under the envelope's "data" is a work unit. In
          // {"data":{"block_height":1,"block_height":2}} the second key is refused for Challenge,
          // while for Status the same object has role Other and passes.
          role = Role::WorkUnit;
        }
        levels.push_back(Level{object, role, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        levels.pop_back();
        break;
      case json::parse_event_t::key: {
        Level& level = levels.back();
        // The key event comes before the start event of its value, so the name is in place when a
        // nested object opens and looks at its parent.
        level.last_key = parsed.get<std::string>();
        // Unknown keys are not stored, so `seen` never grows past the six work unit names, however
        // many keys the reply has.
        if (is_known_key(level.role, level.last_key)) {
          if (std::ranges::find(level.seen, level.last_key) != level.seen.end()) {
            throw Refusal{fmt::format("duplicate field `{}`", level.last_key)};
          }
          level.seen.push_back(level.last_key);
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  try {
    return parse_json_text(body, watch);
  } catch (const Refusal& refusal) {
    return std::unexpected(node_text(refusal.reason));
  }
}

// Null when `object` is not an object or lacks the key, so callers need not test the kind first. A
// JSON null that is present still gives a pointer. The pointer leads into `object` and must not
// outlive it.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// All six fields are required, unknown ones are ignored, and the first fault met is the one
// returned. The error may quote the server's text, so the caller passes it through node_text.
std::expected<MiningChallenge, std::string> read_work_unit(const json& data) {
  if (!data.is_object()) return std::unexpected("work unit is not an object");
  // Keeps an absent field apart from one of the wrong kind: an explicit null is found here and
  // then fails the type test as an invalid value.
  const auto field = [&](std::string_view key) -> std::expected<const json*, std::string> {
    const json* value = member(data, key);
    if (!value) return std::unexpected(fmt::format("missing field `{}`", key));
    return value;
  };
  const auto wrong = [](std::string_view key) {
    return std::unexpected(fmt::format("invalid value for `{}`", key));
  };

  MiningChallenge challenge;
  // Pairs each key with the member it fills. Only the JSON type is tested here; the strings are
  // not decoded as hex.
  for (const auto& [key, target] : {std::pair{"challenge_hash", &challenge.challenge_hash},
                                    std::pair{"difficulty_target", &challenge.difficulty_target}}) {
    const auto value = field(key);
    if (!value) return std::unexpected(value.error());
    if (!(*value)->is_string()) return wrong(key);
    *target = (*value)->get<std::string>();
  }

  const auto height = field("block_height");
  if (!height) return std::unexpected(height.error());
  const auto height_value = unsigned_literal(**height);
  if (!height_value) return wrong("block_height");
  challenge.block_height = *height_value;

  const auto iterations = field("vdf_iterations");
  if (!iterations) return std::unexpected(iterations.error());
  const auto iterations_value = unsigned_literal(**iterations);
  // The range is tested before the narrowing cast, which would turn 4294967296 into 0.
  if (!iterations_value || *iterations_value > std::numeric_limits<std::uint32_t>::max()) {
    return wrong("vdf_iterations");
  }
  challenge.vdf_iterations = static_cast<std::uint32_t>(*iterations_value);

  const auto reward = field("block_reward");
  if (!reward) return std::unexpected(reward.error());
  // Integer and fractional literals are both accepted: 5 and 5.0 give the same double.
  if (!(*reward)->is_number()) return wrong("block_reward");
  challenge.block_reward = (*reward)->get<double>();

  const auto expires = field("expires_at");
  if (!expires) return std::unexpected(expires.error());
  if (!(*expires)->is_string()) return wrong("expires_at");
  const auto instant = parse_rfc3339((*expires)->get_ref<const std::string&>());
  if (!instant) return std::unexpected(fmt::format("invalid value for `expires_at`: {}", instant.error()));
  challenge.expires_at = *instant;
  return challenge;
}

// The common outer part of a reply. `data` points into the parsed reply, which must stay alive and
// unchanged while the envelope is used.
struct Envelope {
  bool success = false;
  const json* data = nullptr;  // absent or null: no payload
  std::optional<std::string> error;
};

// `success` must be present and a boolean. `error` and `data` may be missing or null, and whether
// they agree with `success` is left to the caller.
std::expected<Envelope, std::string> read_envelope(const json& reply) {
  if (!reply.is_object()) return std::unexpected("reply is not an object");
  Envelope envelope;
  const json* success = member(reply, "success");
  if (!success) return std::unexpected("missing field `success`");
  if (!success->is_boolean()) return std::unexpected("invalid value for `success`");
  envelope.success = success->get<bool>();
  if (const json* error = member(reply, "error"); error && !error->is_null()) {
    if (!error->is_string()) return std::unexpected("invalid value for `error`");
    // Made displayable here, so both decoders can pass it on without treating it again.
    envelope.error = node_text(error->get_ref<const std::string&>());
  }
  if (const json* data = member(reply, "data"); data && !data->is_null()) envelope.data = data;
  return envelope;
}

}  // namespace

// Parses, reads the envelope, then reads the work unit. A reply without a payload still decodes,
// with `data` empty, but a payload that is present must be a complete work unit.
std::expected<ApiResponse<MiningChallenge>, std::string> decode_challenge_reply(std::string_view body) {
  const auto reply = parse(body, Shape::Challenge);
  if (!reply) return std::unexpected(reply.error());
  const auto envelope = read_envelope(*reply);
  if (!envelope) return std::unexpected(envelope.error());
  ApiResponse<MiningChallenge> decoded{envelope->success, std::nullopt, envelope->error};
  if (envelope->data) {
    auto challenge = read_work_unit(*envelope->data);
    if (!challenge) return std::unexpected(node_text(challenge.error()));
    decoded.data = std::move(*challenge);
  }
  return decoded;
}

// The payload is taken as it stands, with no field tested; read_sync_status can then read it
// leniently.
std::expected<ApiResponse<nlohmann::json>, std::string> decode_status_reply(std::string_view body) {
  const auto reply = parse(body, Shape::Status);
  if (!reply) return std::unexpected(reply.error());
  const auto envelope = read_envelope(*reply);
  if (!envelope) return std::unexpected(envelope.error());
  ApiResponse<nlohmann::json> decoded{envelope->success, std::nullopt, envelope->error};
  // Copies the payload, since `reply`, which the pointer leads into, ends with this function.
  if (envelope->data) decoded.data = *envelope->data;
  return decoded;
}

// Asks for no envelope: any JSON value within the depth limit is accepted, and repeated keys keep
// the last one.
std::expected<nlohmann::json, std::string> decode_plain_reply(std::string_view body) {
  return parse(body, Shape::Plain);
}

// Never fails. A missing or mistyped `is_syncing` keeps its default, and a `blocks_behind` such as
// -3 or 2.5 counts as 0.
SyncStatus read_sync_status(const nlohmann::json& data) {
  SyncStatus status;
  if (const json* syncing = member(data, "is_syncing"); syncing && syncing->is_boolean()) {
    status.is_syncing = syncing->get<bool>();
  }
  if (const json* behind = member(data, "blocks_behind"))
    status.blocks_behind = unsigned_literal(*behind).value_or(0);
  return status;
}

// Nothing is returned when the body does not parse or has no data.reward_vlt. Otherwise `text`
// shows the value as sent, and a number also sets either `amount` or `refusal`; a value of another
// kind, such as "5" in quotes or null, sets neither.
std::optional<Reward> read_reward(std::string_view body) {
  const auto reply = decode_plain_reply(body);
  if (!reply) return std::nullopt;
  const json* data = member(*reply, "data");
  const json* value = data ? member(*data, "reward_vlt") : nullptr;
  if (!value) return std::nullopt;
  // The `replace` handler substitutes invalid UTF-8 where the default one would throw.
  Reward reward{.text = node_text(value->dump(-1, ' ', false, json::error_handler_t::replace)),
                .amount = std::nullopt,
                .refusal = std::nullopt};
  if (!value->is_number()) return reward;
  const double amount = value->get<double>();
  // Tested first because a NaN would fail both comparisons below and end up as the amount. Zero
  // and exactly MAX_REWARD_VLT are accepted.
  if (!std::isfinite(amount)) {
    reward.refusal = "not a finite number";
  } else if (amount < 0) {
    reward.refusal = "negative";
  } else if (amount > MAX_REWARD_VLT) {
    reward.refusal = fmt::format("more than the {} VLT one solution can earn", MAX_REWARD_VLT);
  } else {
    reward.amount = amount;
  }
  return reward;
}

}  // namespace orvo::api
