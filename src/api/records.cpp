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

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The UTF-8 sequence at the start of `text`, or nothing when it is not one.
std::optional<CodePoint> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

// One character as it appears between quotes in a debug form: control characters as escapes, the
// quote in use and the backslash behind a backslash, everything else as it is.
void append_escaped(std::string& out, std::string_view encoded, char32_t value, char quote) {
  switch (value) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (value == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (value < 0x20 || value == 0x7F || (value >= 0x80 && value <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(value));
  } else {
    out += encoded;
  }
}

// The character at byte `position` of `text` in single quotes, for the hex error text.
std::string quoted_char(std::string_view text, std::size_t position) {
  const std::string_view rest = text.substr(position);
  std::string out = "'";
  if (const auto point = decode_utf8(rest)) {
    append_escaped(out, rest.substr(0, point->length), point->value, '\'');
  } else {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(rest[0]));
  }
  out += '\'';
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Shape { Challenge, Status, Plain };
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

struct Refusal {
  std::string reason;
};

// Parses one JSON value with nothing but whitespace after it. The reader keeps the last of two equal
// keys without a word, so the keys whose meaning we read are watched here as they pass: a second
// occurrence refuses the reply. Unknown keys may repeat; they are skipped anyway.
std::expected<json, std::string> parse(std::string_view body, Shape shape) {
  struct Level {
    bool object = false;
    Role role = Role::Other;
    std::string last_key;
    std::vector<std::string> seen;
  };
  std::vector<Level> levels;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        if (levels.size() >= MAX_JSON_DEPTH) throw Refusal{"nested too deeply"};
        const bool object = event == json::parse_event_t::object_start;
        Role role = Role::Other;
        if (levels.empty()) {
          role = shape == Shape::Plain ? Role::Other : Role::Envelope;
        } else if (object && shape == Shape::Challenge && levels.back().role == Role::Envelope &&
                   levels.back().last_key == "data") {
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
        level.last_key = parsed.get<std::string>();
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

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::expected<MiningChallenge, std::string> read_work_unit(const json& data) {
  if (!data.is_object()) return std::unexpected("work unit is not an object");
  const auto field = [&](std::string_view key) -> std::expected<const json*, std::string> {
    const json* value = member(data, key);
    if (!value) return std::unexpected(fmt::format("missing field `{}`", key));
    return value;
  };
  const auto wrong = [](std::string_view key) {
    return std::unexpected(fmt::format("invalid value for `{}`", key));
  };

  MiningChallenge challenge;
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
  if (!iterations_value || *iterations_value > std::numeric_limits<std::uint32_t>::max()) {
    return wrong("vdf_iterations");
  }
  challenge.vdf_iterations = static_cast<std::uint32_t>(*iterations_value);

  const auto reward = field("block_reward");
  if (!reward) return std::unexpected(reward.error());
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

struct Envelope {
  bool success = false;
  const json* data = nullptr;  // absent or null: no payload
  std::optional<std::string> error;
};

std::expected<Envelope, std::string> read_envelope(const json& reply) {
  if (!reply.is_object()) return std::unexpected("reply is not an object");
  Envelope envelope;
  const json* success = member(reply, "success");
  if (!success) return std::unexpected("missing field `success`");
  if (!success->is_boolean()) return std::unexpected("invalid value for `success`");
  envelope.success = success->get<bool>();
  if (const json* error = member(reply, "error"); error && !error->is_null()) {
    if (!error->is_string()) return std::unexpected("invalid value for `error`");
    envelope.error = node_text(error->get_ref<const std::string&>());
  }
  if (const json* data = member(reply, "data"); data && !data->is_null()) envelope.data = data;
  return envelope;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text,
                                                           const nlohmann::json::parser_callback_t& watch) {
  // The reader's lexer takes a NUL byte for the end of its input, whatever the input's length, so
  // `{...}\0junk` would pass its test for text after the value. JSON has no place for a raw NUL, between
  // tokens or inside a string, so one refuses the text wherever it sits.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected(fmt::format("unexpected NUL byte at offset {}", nul));
  }
  try {
    return json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    // The reader quotes the text it stopped at.
    return std::unexpected(node_text(e.what()));
  }
}

// The reader stores every literal without a minus sign as unsigned and every one with it as signed, so
// the kind alone tells "-0" from "0".
std::optional<std::uint64_t> unsigned_literal(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

std::string redact_url(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  const std::size_t userinfo = scheme_end != std::string_view::npos && scheme_end < at ? scheme_end + 3 : 0;
  std::string out(url.substr(0, userinfo));
  out += "***";
  out += url.substr(at);
  return out;
}

namespace {

// Invisible characters that change how the text around them reads: the soft hyphen and the format
// characters (general category Cf, Unicode 15), bidirectional controls among them. "R\u202e0.05\u2069"
// would show a reward the node never wrote.
constexpr std::array<std::pair<char32_t, char32_t>, 20> FORMAT_CHARACTERS = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool is_format_character(char32_t value) {
  return std::ranges::any_of(FORMAT_CHARACTERS, [value](const auto& range) {
    return value >= range.first && value <= range.second;
  });
}

// The escaped form of one character of node text, or the character itself when it is harmless.
void append_inert(std::string& out, std::string_view encoded, std::optional<char32_t> value) {
  if (!value) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(encoded[0]));
    return;
  }
  switch (*value) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (*value < 0x20 || *value == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*value));
  } else if ((*value >= 0x80 && *value <= 0x9F) || *value == 0x2028 || *value == 0x2029 ||
             is_format_character(*value)) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*value));
  } else {
    out += encoded;
  }
}

// Room kept for the cut's marker: its fixed text and the most digits a count of bytes has.
constexpr std::string_view CUT_MARKER_START = "… (";
constexpr std::string_view CUT_MARKER_END = " bytes cut)";
constexpr std::size_t CUT_MARKER_ROOM = CUT_MARKER_START.size() + 20 + CUT_MARKER_END.size();
static_assert(NODE_TEXT_MAX_BYTES > 2 * CUT_MARKER_ROOM);

}  // namespace

std::string node_text(std::string_view raw) {
  std::string out;
  std::size_t consumed = 0;
  // Where the text is cut if it turns out not to fit: the longest escaped prefix that leaves room for
  // the marker, and how much of the original it shows.
  std::size_t cut_out = 0;
  std::size_t cut_consumed = 0;
  while (consumed < raw.size() && out.size() <= NODE_TEXT_MAX_BYTES) {
    const std::string_view rest = raw.substr(consumed);
    const auto point = decode_utf8(rest);
    const std::size_t length = point ? point->length : 1;
    append_inert(out, rest.substr(0, length), point ? std::optional<char32_t>(point->value) : std::nullopt);
    consumed += length;
    if (out.size() + CUT_MARKER_ROOM <= NODE_TEXT_MAX_BYTES) {
      cut_out = out.size();
      cut_consumed = consumed;
    }
  }
  if (consumed == raw.size() && out.size() <= NODE_TEXT_MAX_BYTES) return out;
  out.resize(cut_out);
  out += CUT_MARKER_START;
  out += std::to_string(raw.size() - cut_consumed);
  out += CUT_MARKER_END;
  return out;
}

std::string normalize_server_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::expected<Bytes32, std::string> hex_to_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    if (high < 0)
      return std::unexpected(fmt::format("Invalid character {} at position {}", quoted_char(text, i), i));
    const int low = hex_digit(text[i + 1]);
    if (low < 0) {
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", quoted_char(text, i + 1), i + 1));
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  Bytes32 out{};
  if (bytes.size() != out.size())
    return std::unexpected(fmt::format("Expected 32 bytes, got {}", bytes.size()));
  std::ranges::copy(bytes, out.begin());
  return out;
}

std::string to_hex(const Bytes32& bytes) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    if (const auto point = decode_utf8(text)) {
      append_escaped(out, text.substr(0, point->length), point->value, '"');
      text.remove_prefix(point->length);
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::expected<std::chrono::sys_time<std::chrono::nanoseconds>, std::string> parse_rfc3339(
    std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  bool ok = true;
  const auto number = [&](std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (at >= text.size() || text[at] < '0' || text[at] > '9') {
        ok = false;
        return 0;
      }
      value = value * 10 + (text[at++] - '0');
    }
    return value;
  };
  const auto expect = [&](std::string_view choices) {
    if (at < text.size() && choices.find(text[at]) != std::string_view::npos) {
      return text[at++];
    }
    ok = false;
    return '\0';
  };

  const int year = number(4);
  expect("-");
  const int month = number(2);
  expect("-");
  const int day = number(2);
  expect("Tt ");
  const int hour = number(2);
  expect(":");
  const int minute = number(2);
  expect(":");
  const int second = number(2);
  std::int64_t fraction_ns = 0;
  if (ok && at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) fraction_ns = fraction_ns * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) ok = false;
    for (std::size_t i = digits; i < 9; ++i) fraction_ns *= 10;
  }
  int offset_seconds = 0;
  if (ok) {
    const char sign = expect("Zz+-");
    if (sign == '+' || sign == '-') {
      const int offset_hour = number(2);
      expect(":");
      const int offset_minute = number(2);
      if (offset_hour > 23 || offset_minute > 59) ok = false;
      offset_seconds = (offset_hour * 3600 + offset_minute * 60) * (sign == '-' ? -1 : 1);
    }
  }
  if (!ok || at != text.size()) return std::unexpected(fmt::format("not an RFC 3339 date-time: {}", text));
  // Second 60 is a leap second; it is read as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::unexpected(fmt::format("date or time out of range: {}", text));
  }

  const sys_days date =
      year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  const std::int64_t seconds_utc = std::int64_t{date.time_since_epoch().count()} * 86400 + hour * 3600 +
                                   minute * 60 + second - offset_seconds;
  using Instant = sys_time<nanoseconds>;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds_utc > LIMIT) return Instant::max();
  if (seconds_utc < -LIMIT) return Instant::min();
  return Instant{nanoseconds{seconds_utc * 1'000'000'000 + fraction_ns}};
}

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

std::expected<ApiResponse<nlohmann::json>, std::string> decode_status_reply(std::string_view body) {
  const auto reply = parse(body, Shape::Status);
  if (!reply) return std::unexpected(reply.error());
  const auto envelope = read_envelope(*reply);
  if (!envelope) return std::unexpected(envelope.error());
  ApiResponse<nlohmann::json> decoded{envelope->success, std::nullopt, envelope->error};
  if (envelope->data) decoded.data = *envelope->data;
  return decoded;
}

std::expected<nlohmann::json, std::string> decode_plain_reply(std::string_view body) {
  return parse(body, Shape::Plain);
}

SyncStatus read_sync_status(const nlohmann::json& data) {
  SyncStatus status;
  if (const json* syncing = member(data, "is_syncing"); syncing && syncing->is_boolean()) {
    status.is_syncing = syncing->get<bool>();
  }
  if (const json* behind = member(data, "blocks_behind"))
    status.blocks_behind = unsigned_literal(*behind).value_or(0);
  return status;
}

std::optional<Reward> read_reward(std::string_view body) {
  const auto reply = decode_plain_reply(body);
  if (!reply) return std::nullopt;
  const json* data = member(*reply, "data");
  const json* value = data ? member(*data, "reward_vlt") : nullptr;
  if (!value) return std::nullopt;
  Reward reward{.text = node_text(value->dump(-1, ' ', false, json::error_handler_t::replace)),
                .amount = std::nullopt,
                .refusal = std::nullopt};
  if (!value->is_number()) return reward;
  const double amount = value->get<double>();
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
