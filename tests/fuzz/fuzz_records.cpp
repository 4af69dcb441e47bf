// SPDX-License-Identifier: Apache-2.0
// The node's replies, through every decoder at once. Beyond "returns an error, never throws", the
// decoders must agree with each other and with themselves:
// - a reply the challenge decoder takes is one the status decoder takes, and one the plain decoder takes
//   (each adds rules to the one after it), with the same envelope;
// - what a decoder takes, written back out as JSON, decodes again to the same thing (work unit, sync
//   status, any plain reply);
// - every text that comes from the node (the envelope's error, the reward text, the reasons of a refusal)
//   is inert: at most NODE_TEXT_MAX_BYTES, UTF-8, no control character, unchanged by node_text again;
// - the reward text of a submission reply is JSON for exactly the `reward_vlt` member it was cut from,
//   unless it was cut, which it then says; an amount is counted only from 0 to MAX_REWARD_VLT, and a
//   number that is not counted has a reason;
// - a reply holds one value and nothing after it but whitespace: a NUL byte anywhere, or a NUL or a
//   bracket after a reply that was taken, makes every decoder refuse it.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "api/records.h"
#include "fuzz_support.h"

namespace orvo::fuzz {
namespace {

using nlohmann::json;
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant as RFC 3339 text in UTC with nine fraction digits; the ends of the clock type are written as
// instants far beyond them, which decode to those ends again.
std::string rfc3339(Instant instant) {
  using namespace std::chrono;
  if (instant == Instant::max()) return "9999-12-31T23:59:59Z";
  if (instant == Instant::min()) return "0001-01-01T00:00:00Z";
  // Whole days in nanoseconds overflow near the ends of the range: split in seconds first.
  const std::int64_t count = instant.time_since_epoch().count();
  std::int64_t seconds = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  std::int64_t day = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day;
  }
  const year_month_day date{sys_days{days{day}}};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%09lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                static_cast<int>(second_of_day % 60), static_cast<long long>(nanos));
  return text;
}

json envelope_json(bool success, const std::optional<std::string>& error, json data) {
  json reply = json::object();
  reply["success"] = success;
  if (error) reply["error"] = *error;
  reply["data"] = std::move(data);
  return reply;
}

// The characters that change how the text around them reads while showing nothing: the soft hyphen and
// Unicode 15's format characters (category Cf), listed here on their own.
bool is_invisible(char32_t c) {
  constexpr std::pair<char32_t, char32_t> RANGES[] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& [low, high] : RANGES) {
    if (c >= low && c <= high) return true;
  }
  return false;
}

// Of valid UTF-8: whether a character in it is invisible.
bool has_invisible(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t j = 1; j < length && i + j < text.size(); ++j)
      c = c << 6 | (static_cast<unsigned char>(text[i + j]) & 0x3F);
    if (is_invisible(c)) return true;
    i += length;
  }
  return false;
}

// No character that moves a terminal's cursor or starts a line: C0, DEL, C1, U+2028 and U+2029; nor one
// that is invisible (has_invisible).
bool has_control(std::string_view text) {
  if (is_utf8(text) && has_invisible(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) return true;
    if (byte == 0xE2 && next == 0x80 && i + 2 < text.size() &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return true;
    }
  }
  return false;
}

void check_inert(std::string_view text, std::string_view what) {
  check(text.size() <= api::NODE_TEXT_MAX_BYTES, what, escaped(text.substr(0, 200)));
  check(is_utf8(text) && !has_control(text), what, escaped(text.substr(0, 200)));
  check(api::node_text(text) == text, what, escaped(text.substr(0, 200)));
}

bool same_challenge(const api::MiningChallenge& a, const api::MiningChallenge& b) {
  return a.challenge_hash == b.challenge_hash && a.difficulty_target == b.difficulty_target &&
         a.block_height == b.block_height && a.vdf_iterations == b.vdf_iterations &&
         a.block_reward == b.block_reward && a.expires_at == b.expires_at;
}

void check_challenge(std::string_view body) {
  const auto challenge = api::decode_challenge_reply(body);
  if (!challenge) {
    check(!challenge.error().empty(), "a refused challenge reply says why");
    check_inert(challenge.error(), "the reason a challenge reply was refused is inert node text");
    return;
  }
  if (challenge->error) check_inert(*challenge->error, "the error of a challenge reply is inert node text");
  const auto status = api::decode_status_reply(body);
  check(status.has_value(), "a challenge reply the decoder takes is a valid status envelope",
        status ? "" : status.error());
  check(status->success == challenge->success && status->error == challenge->error &&
            status->data.has_value() == challenge->data.has_value(),
        "the challenge and status decoders read the same envelope");
  if (!challenge->data) return;

  const api::MiningChallenge& unit = *challenge->data;
  const json written = envelope_json(challenge->success, challenge->error,
                                     {{"challenge_hash", unit.challenge_hash},
                                      {"difficulty_target", unit.difficulty_target},
                                      {"block_height", unit.block_height},
                                      {"vdf_iterations", unit.vdf_iterations},
                                      {"block_reward", unit.block_reward},
                                      {"expires_at", rfc3339(unit.expires_at)}});
  const std::string text = written.dump();
  const auto again = api::decode_challenge_reply(text);
  check(again.has_value(), "a work unit written back out decodes again", text);
  check(again->data && same_challenge(*again->data, unit) && again->success == challenge->success &&
            again->error == challenge->error,
        "a work unit written back out decodes to the same values", text);
}

void check_status(std::string_view body) {
  const auto status = api::decode_status_reply(body);
  if (!status) {
    check_inert(status.error(), "the reason a status reply was refused is inert node text");
    return;
  }
  if (status->error) check_inert(*status->error, "the error of a status reply is inert node text");
  check(api::decode_plain_reply(body).has_value(), "a status reply the decoder takes is valid JSON");
  if (!status->data) return;
  const api::SyncStatus sync = api::read_sync_status(*status->data);
  const json written = envelope_json(
      true, std::nullopt, {{"is_syncing", sync.is_syncing}, {"blocks_behind", sync.blocks_behind}});
  const auto again = api::decode_status_reply(written.dump());
  check(again && again->data, "a sync status written back out decodes again", written.dump());
  const api::SyncStatus reread = api::read_sync_status(*again->data);
  check(reread.is_syncing == sync.is_syncing && reread.blocks_behind == sync.blocks_behind,
        "a sync status written back out reads the same", written.dump());
}

void check_plain_and_reward(std::string_view body) {
  const auto plain = api::decode_plain_reply(body);
  const auto reward = api::read_reward(body);
  if (!plain) {
    check(!reward, "a reply that is not JSON has no reward text");
    check_inert(plain.error(), "the JSON reader's reason is inert node text");
    return;
  }
  check(body.find('\0') == std::string_view::npos, "a reply with a NUL byte is refused",
        escaped(body.substr(0, 200)));
  // After the value only whitespace may follow: a NUL (where the reader alone would stop) or a bracket
  // refuses the reply in every decoder.
  for (const std::string_view tail :
       {std::string_view("\0", 1), std::string_view("\0{garbage", 9), std::string_view("]")}) {
    const std::string longer = std::string(body) + std::string(tail);
    check(!api::decode_plain_reply(longer) && !api::decode_status_reply(longer) &&
              !api::decode_challenge_reply(longer) && !api::read_reward(longer),
          "a reply with more than whitespace after its value is refused", escaped(longer.substr(0, 200)));
  }
  // Writing the value out recurses once per level: the depth limit is what keeps this safe.
  const std::string text = plain->dump();
  const auto again = api::decode_plain_reply(text);
  check(again.has_value(), "a reply written back out is valid JSON again", again ? "" : again.error());
  check(*again == *plain, "a reply written back out decodes to the same value", text.substr(0, 200));

  const json* member = nullptr;
  if (plain->is_object() && plain->contains("data") && (*plain)["data"].is_object() &&
      (*plain)["data"].contains("reward_vlt")) {
    member = &(*plain)["data"]["reward_vlt"];
  }
  check(reward.has_value() == (member != nullptr),
        "there is a reward text exactly when the reply has data.reward_vlt", escaped(body.substr(0, 200)));
  if (!member) return;
  check_inert(reward->text, "the reward text is inert node text");
  const auto reread = api::decode_plain_reply(reward->text);
  if (reread) {
    check(*reread == *member, "the reward text is the JSON of data.reward_vlt", escaped(reward->text));
  } else {
    check(reward->text.ends_with(" bytes cut)") && reward->text.size() > api::NODE_TEXT_MAX_BYTES - 64,
          "a reward text that is not the member's JSON is one cut at the bound", escaped(reward->text));
  }
  if (reward->amount) {
    check(std::isfinite(*reward->amount) && *reward->amount >= 0 && *reward->amount <= api::MAX_REWARD_VLT,
          "only a plausible reward is counted", reward->text);
  }
  check(reward->refusal.has_value() == (member->is_number() && !reward->amount),
        "a number not counted, and only that, says why it was not", reward->text);
}

// Any bytes at all, as node text: the same rules, and text that needs nothing done keeps every byte.
void check_node_text(std::string_view raw) {
  const std::string shown = api::node_text(raw);
  check_inert(shown, "node_text gives inert text");
  if (raw.size() <= api::NODE_TEXT_MAX_BYTES && is_utf8(raw) && !has_control(raw)) {
    check(shown == raw, "node text that needs nothing done is kept whole", escaped(raw.substr(0, 200)));
  }
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  orvo::fuzz::check_challenge(body);
  orvo::fuzz::check_status(body);
  orvo::fuzz::check_plain_and_reward(body);
  orvo::fuzz::check_node_text(body);
  return 0;
}
