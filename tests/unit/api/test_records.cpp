// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "api/records.h"

namespace orvo::api {
namespace {

using namespace std::chrono;
using Instant = sys_time<nanoseconds>;

// Sixteen different bytes, 00 11 22 up to ff, written twice in lower case. A byte read from the
// wrong place or with its digits swapped therefore tends to show: byte 1 is 0x11, byte 10 is 0xaa
// and byte 31 is 0xff. Tests that replace its front keep the length at 64 by dropping as many
// digits as they add.
const std::string HASH_64 = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The two decodings are compared with each other and then with single bytes from the front, the
// middle and the end, which fixes the order as well as the values. to_hex writes lower case, so
// even the upper-case input comes back as HASH_64.
TEST(HexToBytes, DecodesBothCasesInTextOrder) {
  std::string upper = HASH_64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto from_upper = hex_to_bytes(upper);
  const auto from_lower = hex_to_bytes(HASH_64);
  ASSERT_TRUE(from_upper.has_value()) << from_upper.error();
  ASSERT_TRUE(from_lower.has_value()) << from_lower.error();
  EXPECT_EQ(*from_upper, *from_lower);
  EXPECT_EQ((*from_lower)[0], 0x00);
  EXPECT_EQ((*from_lower)[1], 0x11);
  EXPECT_EQ((*from_lower)[10], 0xaa);
  EXPECT_EQ((*from_lower)[31], 0xff);
  EXPECT_EQ(to_hex(*from_upper), HASH_64);

  // Mixed case inside a single byte: the digits 'a' and 'B' must join to 0xab.
  const auto mixed = hex_to_bytes("aB" + HASH_64.substr(2));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ((*mixed)[0], 0xab);
}

// The rows also pin the order of the checks: an odd length first, then the characters, then the
// count of 32 bytes. "0x" plus 64 digits has an even length but decodes to no 32 bytes either, and
// the text names the 'x', so characters come before the byte count. Positions count from 0.
TEST(HexToBytes, FailsWithTheFixedTexts) {
  const std::string digits = HASH_64;
  std::string with_g = digits;
  with_g[4] = 'g';
  std::string with_newline = digits;
  with_newline[10] = '\n';
  std::string with_quote = digits;
  with_quote[2] = '\'';
  std::string last_bad = digits;
  last_bad[63] = 'z';
  std::string with_escape = digits;
  with_escape[7] = '\x1b';
  std::string with_backslash = digits;
  with_backslash[0] = '\\';

  const std::vector<std::pair<std::string, std::string>> cases = {
      {digits.substr(1), "Odd number of digits"},
      {"zz" + digits.substr(3), "Odd number of digits"},  // length is judged before any character
      {"0x" + digits, "Invalid character 'x' at position 1"},
      {with_g, "Invalid character 'g' at position 4"},
      {" " + digits.substr(1), "Invalid character ' ' at position 0"},
      {with_newline, "Invalid character '\\n' at position 10"},
      {with_quote, "Invalid character '\\'' at position 2"},
      {with_backslash, "Invalid character '\\\\' at position 0"},
      {with_escape, "Invalid character '\\u{1b}' at position 7"},
      {last_bad, "Invalid character 'z' at position 63"},
      {"\xc3\xa9" + digits.substr(2), "Invalid character '\xc3\xa9' at position 0"},
      {"", "Expected 32 bytes, got 0"},
      {digits.substr(2), "Expected 32 bytes, got 31"},
      {digits + "00", "Expected 32 bytes, got 33"},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = hex_to_bytes(input);
    // ASSERT leaves the test here, so that error() below is read only from a result that holds no
    // value.
    ASSERT_FALSE(result.has_value()) << input;
    EXPECT_EQ(result.error(), expected) << input;
  }
}

// Expected instants are built by the standard calendar types, apart from the parser under test.
// Nanoseconds in 64 bits reach only from about 1677 to 2262, so a year outside that would overflow
// here; the rows for years 1 and 9999 name the ends of the clock type instead. The date has to be
// a real one, as nothing checks it.
Instant at(int y, unsigned m, unsigned d, int h, int min, int s, nanoseconds extra = {}) {
  return Instant{sys_days{year{y} / month{m} / day{d}}} + hours{h} + minutes{min} + seconds{s} + extra;
}

TEST(ParseRfc3339, ConvertsOffsetsToUtc) {
  // The offset is subtracted to reach UTC: 14:30 at +02:30 is 12:00, and 23:30 at -01:00 on 31
  // December is 00:30 on 1 January of the next year. Fraction digits beyond the ninth are dropped,
  // not rounded, so .123456789987 gives 123456789 ns. Second 60 runs on into the next minute, and
  // instants beyond the clock's range become its ends.
  const std::vector<std::pair<std::string, Instant>> cases = {
      {"2024-05-01T12:00:00Z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T14:30:00+02:30", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T00:00:00-01:00", at(2024, 5, 1, 1, 0, 0)},
      {"2024-12-31T23:30:00-01:00", at(2025, 1, 1, 0, 30, 0)},
      {"2024-05-01T12:00:00+00:00", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01T12:00:00.5Z", at(2024, 5, 1, 12, 0, 0, milliseconds{500})},
      {"2024-05-01T12:00:00.123456789987Z", at(2024, 5, 1, 12, 0, 0, nanoseconds{123456789})},
      {"2024-05-01t12:00:00z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-05-01 12:00:00Z", at(2024, 5, 1, 12, 0, 0)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0)},
      {"2016-12-31T23:59:60Z", at(2017, 1, 1, 0, 0, 0)},
      {"1970-01-01T00:00:00Z", Instant{}},
      {"9999-12-31T23:59:59Z", Instant::max()},
      {"0001-01-01T00:00:00Z", Instant::min()},
  };
  for (const auto& [input, expected] : cases) {
    const auto result = parse_rfc3339(input);
    // GoogleTest evaluates the streamed text only when the assertion fails, so error() is not read
    // from a result that holds an instant.
    ASSERT_TRUE(result.has_value()) << input << ": " << result.error();
    EXPECT_EQ(*result, expected) << input;
  }
}

TEST(ParseRfc3339, RefusesWhatIsNotADateTimeWithOffset) {
  // The whole text has to match, so one trailing space is enough to refuse it. Days are held
  // against the calendar: 29 February passes in 2024 above but not in 2023 here. Second 61 is
  // refused although 60 is taken, and an hour of 24 is refused both in the time and in the offset.
  for (const std::string input :
       {"", "2024-05-01T12:00:00", "2024-05-01T12:00Z", "2024-5-01T12:00:00Z", "2024-05-01T12:00:00+02",
        "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00+24:00", "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00Z ", "2024-05-01X12:00:00Z", "2023-02-29T00:00:00Z", "2024-04-31T00:00:00Z",
        "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z",
        "2024-05-01T12:00:61Z", "yesterday"}) {
    EXPECT_FALSE(parse_rfc3339(input).has_value()) << input;
  }
}

// A work unit whose fields can be replaced (by raw JSON text) or removed (nullopt), in protocol order.
std::string work_unit(const std::map<std::string, std::optional<std::string>>& changes = {},
                      const std::string& extra = "") {
  // Values are raw JSON text, so strings bring their own quotes. That lets a test write forms such
  // as 5.0 or -0, which a JSON writer fed with numbers would not keep as written. A vector holds
  // the fields because a map would sort them by name.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"challenge_hash", "\"" + HASH_64 + "\""},
      {"difficulty_target", R"("0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")"},
      {"block_height", "5"},
      {"vdf_iterations", "100000"},
      {"block_reward", "50"},
      {"expires_at", R"("2024-05-01T12:00:00Z")"},
  };
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // Only the six names above are looked up in `changes`. A misspelled key there is ignored
    // without a word and leaves the unit as it was.
    const auto change = changes.find(key);
    // A removed field is skipped before the comma is written, so no stray comma is left behind,
    // whichever field is missing.
    if (change != changes.end() && !change->second) continue;
    // The opening brace alone has size 1, so a larger size means that a member has already been
    // written and a comma is due. This holds even when the first fields were removed.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + (change != changes.end() ? *change->second : value);
  }
  // `extra` is one or more raw members placed after the fields. Naming a field that is already
  // there gives the unit that key twice, which is how the tests for duplicate keys build their
  // input.
  if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
  return out + "}";
}

// The unit is pasted in as raw text and not checked, so a broken unit gives a reply whose envelope
// is still in order.
std::string ok_reply(const std::string& unit) { return R"({"success":true,"data":)" + unit + "}"; }

// A depth of 3 gives [[[]]]. Callers place it inside a work unit within an envelope, which adds
// two levels: 100 reaches 102 and must be taken, 200 reaches 202 and must be refused. The tests
// pin the limit only to somewhere between those. A negative depth would turn into a huge size.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(DecodeChallengeReply, ReadsACompleteWorkUnit) {
  const auto reply = decode_challenge_reply(ok_reply(work_unit()));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->success);
  EXPECT_FALSE(reply->error.has_value());
  ASSERT_TRUE(reply->data.has_value());
  // The hash and the target stay text as they came, while the expiry is turned into an instant.
  EXPECT_EQ(reply->data->challenge_hash, HASH_64);
  EXPECT_EQ(reply->data->difficulty_target,
            "0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
  EXPECT_EQ(reply->data->block_height, 5u);
  EXPECT_EQ(reply->data->vdf_iterations, 100000u);
  EXPECT_EQ(reply->data->block_reward, 50.0);
  EXPECT_EQ(reply->data->expires_at, at(2024, 5, 1, 12, 0, 0));
}

TEST(DecodeChallengeReply, AcceptsEveryNumberFormForTheRewardAndTheFullRangeOfIntegers) {
  struct Case {
    std::map<std::string, std::optional<std::string>> changes;
    std::uint64_t height;
    std::uint32_t iterations;
    double reward;
  };
  // A row changes some fields and has to repeat work_unit's defaults (5, 100000, 50) for the rest.
  // The large integers are 2^64 - 1 and 2^32 - 1; a detour through a double would round the first
  // to 2^64. The rewards are exactly representable as doubles, so comparing them with equality is
  // sound.
  const std::vector<Case> cases = {
      {{{"block_reward", "12.5"}}, 5, 100000, 12.5},
      {{{"block_reward", "1e2"}}, 5, 100000, 100.0},
      {{{"block_reward", "-3"}}, 5, 100000, -3.0},
      {{{"block_height", "0"}, {"vdf_iterations", "0"}}, 0, 0, 50.0},
      {{{"block_height", "18446744073709551615"}, {"vdf_iterations", "4294967295"}},
       18446744073709551615u,
       4294967295u,
       50.0},
  };
  for (const Case& c : cases) {
    const std::string body = ok_reply(work_unit(c.changes));
    const auto reply = decode_challenge_reply(body);
    ASSERT_TRUE(reply.has_value() && reply->data.has_value()) << body;
    EXPECT_EQ(reply->data->block_height, c.height) << body;
    EXPECT_EQ(reply->data->vdf_iterations, c.iterations) << body;
    EXPECT_EQ(reply->data->block_reward, c.reward) << body;
  }
}

TEST(DecodeChallengeReply, DecodesEscapesInTheHexStrings) {
  // The doubled backslashes let the escapes reach the JSON reader. They stand for the digits 0 and
  // 1 and replace two digits, so the string has 64 characters only once it is decoded; a length
  // taken from the raw text would be wrong.
  const auto reply = decode_challenge_reply(
      ok_reply(work_unit({{"challenge_hash", "\"\\u0030\\u0031" + HASH_64.substr(2) + "\""}})));
  ASSERT_TRUE(reply.has_value() && reply->data.has_value());
  EXPECT_EQ(reply->data->challenge_hash, "01" + HASH_64.substr(2));
}

TEST(DecodeChallengeReply, AcceptsWhatTheRulesLetThrough) {
  // A repeated key matters only where the decoder knows the name and at the level where it
  // belongs. Unknown names may repeat, and so may known names inside an unknown member, so a check
  // that looked at names without their level would fail here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra keys in the envelope",
       R"({"note":{"x":[1,2]},"success":true,"version":3,"data":)" + work_unit() + "}"},
      {"a seventh key in the work unit", ok_reply(work_unit({}, R"("miner_hint":"fast")"))},
      {"an unknown key twice", R"({"note":1,"success":true,"note":2,"data":)" + work_unit() + "}"},
      {"a known name twice inside an unknown member",
       R"({"success":true,"meta":{"success":1,"success":2},"data":)" + work_unit() + "}"},
      {"a work-unit name twice inside an unknown member of the unit",
       ok_reply(work_unit({}, R"("meta":{"block_height":1,"block_height":2})"))},
      {"whitespace around the value", " \t\r\n" + ok_reply(work_unit()) + " \n\t\r "},
      {"nesting well inside the limit", ok_reply(work_unit({}, "\"deep\":" + nested(100)))},
  };
  for (const auto& [name, body] : cases) {
    const auto reply = decode_challenge_reply(body);
    // This can also fail when the reply decoded but held no data, so error() is read only if there
    // is no reply.
    EXPECT_TRUE(reply.has_value() && reply->data.has_value()) << name << ": " << (reply ? "" : reply.error());
  }
}

TEST(DecodeChallengeReply, RefusesWhatBreaksTheRules) {
  // Counts are judged by how they are written: 5.0, 5e0 and -0 are refused although their values
  // are whole. The limits are passed by exactly one, with 2^64 and 2^32. A unit is checked even
  // when success is false. The test asserts only that a body is refused, not the reason. The list
  // is not const because rows are added below.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"block_height with a fraction", ok_reply(work_unit({{"block_height", "5.0"}}))},
      {"block_height with an exponent", ok_reply(work_unit({{"block_height", "5e0"}}))},
      {"negative block_height", ok_reply(work_unit({{"block_height", "-1"}}))},
      {"block_height written -0", ok_reply(work_unit({{"block_height", "-0"}}))},
      {"block_height beyond 64 bits", ok_reply(work_unit({{"block_height", "18446744073709551616"}}))},
      {"block_height as text", ok_reply(work_unit({{"block_height", R"("5")"}}))},
      {"vdf_iterations beyond 32 bits", ok_reply(work_unit({{"vdf_iterations", "4294967296"}}))},
      {"negative vdf_iterations", ok_reply(work_unit({{"vdf_iterations", "-1"}}))},
      {"vdf_iterations written -0", ok_reply(work_unit({{"vdf_iterations", "-0"}}))},
      {"vdf_iterations with a fraction", ok_reply(work_unit({{"vdf_iterations", "1.0"}}))},
      {"block_reward as text", ok_reply(work_unit({{"block_reward", R"("50")"}}))},
      {"block_reward beyond a double", ok_reply(work_unit({{"block_reward", "1e400"}}))},
      {"block_reward as a boolean", ok_reply(work_unit({{"block_reward", "true"}}))},
      {"challenge_hash as a number", ok_reply(work_unit({{"challenge_hash", "5"}}))},
      {"difficulty_target as an array", ok_reply(work_unit({{"difficulty_target", "[]"}}))},
      {"expires_at without offset", ok_reply(work_unit({{"expires_at", R"("2024-05-01T12:00:00")"}}))},
      {"expires_at on no real day", ok_reply(work_unit({{"expires_at", R"("2024-02-30T12:00:00Z")"}}))},
      {"expires_at as a number", ok_reply(work_unit({{"expires_at", "1714564800"}}))},
      {"work unit that is not an object", R"({"success":true,"data":"soon"})"},
      {"work unit with an invalid field even when success is false",
       R"({"success":false,"data":)" + work_unit({{"block_height", "5.0"}}) + "}"},
      {"challenge_hash twice", ok_reply(work_unit({}, "\"challenge_hash\":\"" + HASH_64 + "\""))},
      {"expires_at twice", ok_reply(work_unit({}, R"("expires_at":"2024-05-01T12:00:00Z")"))},
      {"success twice", R"({"success":true,"success":true,"data":)" + work_unit() + "}"},
      {"data twice", R"({"success":true,"data":)" + work_unit() + R"(,"data":)" + work_unit() + "}"},
      {"error twice", R"({"success":false,"error":"a","error":"b"})"},
      {"no success", R"({"data":)" + work_unit() + "}"},
      {"success null", R"({"success":null,"data":)" + work_unit() + "}"},
      {"success as text", R"({"success":"true","data":)" + work_unit() + "}"},
      {"success as a number", R"({"success":1,"data":)" + work_unit() + "}"},
      {"error as a number", R"({"success":false,"error":5})"},
      {"an array", "[" + ok_reply(work_unit()) + "]"},
      {"null", "null"},
      {"empty body", ""},
      {"text after the value", ok_reply(work_unit()) + " x"},
      {"a second value", ok_reply(work_unit()) + ok_reply(work_unit())},
      {"an HTML page", "<html><body>502 Bad Gateway</body></html>"},
      {"nesting beyond the limit", ok_reply(work_unit({}, "\"deep\":" + nested(200)))},
  };
  // Twelve more rows, two for each field. A null payload is allowed in the envelope, but a null
  // field inside a work unit counts as a fault just like a missing one.
  for (const std::string key : {"challenge_hash", "difficulty_target", "block_height", "vdf_iterations",
                                "block_reward", "expires_at"}) {
    cases.emplace_back("missing " + key, ok_reply(work_unit({{key, std::nullopt}})));
    cases.emplace_back("null " + key, ok_reply(work_unit({{key, "null"}})));
  }
  for (const auto& [name, body] : cases) EXPECT_FALSE(decode_challenge_reply(body).has_value()) << name;
}

TEST(DecodeChallengeReply, TellsAbsentAndNullPayloadsAndErrorsApart) {
  struct Case {
    std::string body;
    bool success;
    bool has_data;
    std::optional<std::string> error;
  };
  // An absent payload and a null one both give a reply without data, and a null error reads as no
  // error. Success does not decide whether there is data: the last row is a failure that still
  // carries its work unit.
  const std::vector<Case> cases = {
      {R"({"success":true,"data":null})", true, false, std::nullopt},
      {R"({"success":true})", true, false, std::nullopt},
      {R"({"success":false,"error":null,"extra":[1]})", false, false, std::nullopt},
      {R"({"success":false,"error":"syncing"})", false, false, "syncing"},
      {R"({"success":false,"error":"stale","data":)" + work_unit() + "}", false, true, "stale"},
  };
  for (const Case& c : cases) {
    const auto reply = decode_challenge_reply(c.body);
    ASSERT_TRUE(reply.has_value()) << c.body;
    EXPECT_EQ(reply->success, c.success) << c.body;
    EXPECT_EQ(reply->data.has_value(), c.has_data) << c.body;
    // Comparing the optionals, rather than their texts, tells a missing error from an empty one.
    EXPECT_EQ(reply->error, c.error) << c.body;
  }
}

TEST(DecodeStatusReply, KeepsAnyPayloadButNull) {
  // is_syncing appears twice and the reply is still taken: the payload is kept as JSON, and the
  // rule on repeated keys covers the envelope's own names, as the success row below shows.
  const auto with_data =
      decode_status_reply(R"({"success":true,"data":{"is_syncing":false,"is_syncing":true}})");
  ASSERT_TRUE(with_data.has_value());
  EXPECT_TRUE(with_data->data.has_value());

  const auto null_data = decode_status_reply(R"({"success":true,"data":null})");
  ASSERT_TRUE(null_data.has_value());
  EXPECT_FALSE(null_data->data.has_value());

  // A payload of the wrong kind is no error at this stage. read_sync_status reads such a string as
  // not syncing and 0 blocks behind.
  const auto string_data = decode_status_reply(R"({"success":true,"data":"ok"})");
  ASSERT_TRUE(string_data.has_value());
  EXPECT_TRUE(string_data->data.has_value());

  for (const std::string body :
       {R"({"data":{"is_syncing":false}})", R"({"success":null})", R"({"success":true,"success":true})",
        R"({"success":true} {})", "<html></html>"}) {
    EXPECT_FALSE(decode_status_reply(body).has_value()) << body;
  }
}

// Every decoder reads the whole body: after the value only whitespace may follow. A NUL anywhere refuses
// the reply too, since the reader on its own takes a NUL for the end of its input.
TEST(EveryDecoder, RefusesAnythingButWhitespaceAroundTheValue) {
  struct Decoder {
    const char* name;
    std::string reply;  // one the decoder takes as it is
    // A plain function pointer is enough because the lambdas below capture nothing.
    bool (*takes)(std::string_view body);
  };
  // read_reward gives nothing for valid JSON without data.reward_vlt, so the reply used for it
  // must have that member, or the rows expected to be taken would fail.
  const std::string reward_reply = R"({"success":true,"data":{"reward_vlt":50}})";
  const std::vector<Decoder> decoders = {
      {"challenge", ok_reply(work_unit()),
       [](std::string_view body) { return decode_challenge_reply(body).has_value(); }},
      {"status", R"({"success":true,"data":{"is_syncing":false,"blocks_behind":0}})",
       [](std::string_view body) { return decode_status_reply(body).has_value(); }},
      {"plain", reward_reply, [](std::string_view body) { return decode_plain_reply(body).has_value(); }},
      {"reward", reward_reply, [](std::string_view body) { return read_reward(body).has_value(); }},
  };
  using namespace std::string_literals;
  struct Body {
    const char* name;
    std::string (*around)(const std::string& reply);
    bool taken;
  };
  // The s suffix keeps the NUL: as a plain C string, "\0{garbage" would end at once and add
  // nothing. Two rows cut into the reply by position, at 1 and at 3, so a decoder's reply must
  // begin with {"s. The first two rows are expected to be taken, which shows that the refusals
  // come from what was added.
  const std::vector<Body> bodies = {
      {"the reply alone", [](const std::string& r) { return r; }, true},
      {"whitespace before and after", [](const std::string& r) { return " \t\r\n" + r + " \n\t\r "; }, true},
      {"a NUL and junk after", [](const std::string& r) { return r + "\0{garbage"s; }, false},
      {"a NUL after", [](const std::string& r) { return r + "\0"s; }, false},
      {"a NUL after whitespace", [](const std::string& r) { return r + "\n\0"s; }, false},
      {"a NUL before", [](const std::string& r) { return "\0"s + r; }, false},
      {"a NUL between tokens", [](const std::string& r) { return "{\0"s + r.substr(1); }, false},
      {"a NUL inside a key", [](const std::string& r) { return "{\"s\0"s + r.substr(3); }, false},
      {"a letter after", [](const std::string& r) { return r + "x"; }, false},
      {"a letter after whitespace", [](const std::string& r) { return r + "\r\nx"; }, false},
      {"a second value after", [](const std::string& r) { return r + " {}"; }, false},
      {"a closing bracket after", [](const std::string& r) { return r + "]"; }, false},
  };
  for (const Decoder& decoder : decoders) {
    for (const Body& body : bodies) {
      EXPECT_EQ(decoder.takes(body.around(decoder.reply)), body.taken) << decoder.name << ", " << body.name;
    }
  }
}

TEST(ParseJsonText, NamesTheOffsetOfANul) {
  using namespace std::string_literals;
  // The object before the NUL is 12 bytes long, at offsets 0 to 11, so the NUL is at 12.
  const auto parsed = parse_json_text("{\"height\":7}\0{garbage"s);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), "unexpected NUL byte at offset 12");
}

// The one reading of a count, shared by the work unit, the sync status and the event handlers.
TEST(UnsignedLiteral, OnlyIntegersWrittenWithoutSignFractionOrExponent) {
  struct Case {
    const char* literal;
    std::optional<std::uint64_t> value;
  };
  // The JSON library stores -0 as a signed integer and 18446744073709551616, which is 2^64, as a
  // floating-point number. Their kind is what sets them apart from a count, since the value of -0
  // is simply 0.
  for (const Case& c : std::vector<Case>{
           {"0", 0},
           {"1523", 1523},
           {"18446744073709551615", 18446744073709551615u},
           {"-0", std::nullopt},
           {"-1", std::nullopt},
           {"18446744073709551616", std::nullopt},
           {"5.0", std::nullopt},
           {"5e0", std::nullopt},
           {"-0.0", std::nullopt},
           {R"("5")", std::nullopt},
           {"true", std::nullopt},
           {"null", std::nullopt},
       }) {
    // The library's own parse throws on malformed text, so every literal in the table has to be
    // valid JSON.
    EXPECT_EQ(unsigned_literal(nlohmann::json::parse(c.literal)), c.value) << c.literal;
  }
}

TEST(ReadSyncStatus, UsesOnlyMembersOfTheRightKind) {
  struct Case {
    std::string data;
    bool syncing;
    std::uint64_t behind;
  };
  // A member of the wrong kind falls back on its own, to false or 0, and leaves the other one
  // alone: with 12.0 blocks behind, is_syncing is still read as true. 1e3 is refused for its
  // exponent although its value is whole, and a payload that is no object gives both defaults.
  const std::vector<Case> cases = {
      {R"({"is_syncing":true,"blocks_behind":120})", true, 120},
      {R"({"blocks_behind":7})", false, 7},
      {R"({"is_syncing":"yes","blocks_behind":-3})", false, 0},
      {R"({"is_syncing":true,"blocks_behind":12.0})", true, 0},
      {R"({"is_syncing":null,"blocks_behind":1e3})", false, 0},
      {R"({"blocks_behind":18446744073709551615})", false, 18446744073709551615u},
      {R"({"blocks_behind":18446744073709551616})", false, 0},
      {R"({"is_syncing":1,"blocks_behind":"9"})", false, 0},
      {R"("syncing")", false, 0},
      {R"([true, 5])", false, 0},
  };
  for (const Case& c : cases) {
    const SyncStatus status = read_sync_status(nlohmann::json::parse(c.data));
    EXPECT_EQ(status.is_syncing, c.syncing) << c.data;
    EXPECT_EQ(status.blocks_behind, c.behind) << c.data;
  }
}

// The text is what the log line shows, whatever the member holds; the amount only a number from 0 to the
// bound, and any other number is refused with its reason.
TEST(Reward, ShowsTheMemberAsCompactJsonAndCountsOnlyAPlausibleAmount) {
  struct Case {
    std::string body;
    std::optional<std::string> text;
    std::optional<double> amount;
    // The default lets rows without a refusal leave the last value out.
    std::optional<std::string> refusal = std::nullopt;
  };
  const std::string long_text(2 * NODE_TEXT_MAX_BYTES, 'x');
  // No text means no reward at all: 1e400 overflows a double and spoils the whole reply, while the
  // string "50" is shown but neither counted nor refused. The bound itself is counted, 1000000.5
  // is not. The long row keeps 264 bytes, the quote and 263 letters, and cuts 338; together that
  // is 602, or 600 letters and two quotes. It therefore fits a NODE_TEXT_MAX_BYTES of 300 and must
  // be worked out again if that changes.
  const std::vector<Case> cases = {
      {R"({"success":true,"data":{"reward_vlt":50}})", "50", 50.0},
      {R"({"data":{"reward_vlt":12.5}})", "12.5", 12.5},
      {R"({"data":{"reward_vlt":50.0}})", "50.0", 50.0},
      {R"({"data":{"reward_vlt":0}})", "0", 0.0},
      {R"({"data":{"reward_vlt":1000000}})", "1000000", 1e6},
      {R"({"data":{"reward_vlt":-3}})", "-3", std::nullopt, "negative"},
      {R"({"data":{"reward_vlt":-1000000}})", "-1000000", std::nullopt, "negative"},
      {R"({"data":{"reward_vlt":1000000.5}})", "1000000.5", std::nullopt,
       "more than the 1000000 VLT one solution can earn"},
      {R"({"data":{"reward_vlt":1.7e308}})", "1.7e+308", std::nullopt,
       "more than the 1000000 VLT one solution can earn"},
      {R"({"data":{"reward_vlt":")" + long_text + R"("}})",
       "\"" + long_text.substr(0, 263) + "… (338 bytes cut)", std::nullopt},
      {R"({"data":{"reward_vlt":"\u001b[2J"}})", R"("\u001b[2J")", std::nullopt},
      {R"({"data":{"reward_vlt":1e400}})", std::nullopt, std::nullopt},
      {R"({"data":{"reward_vlt":"50"}})", R"("50")", std::nullopt},
      {R"({"data":{"reward_vlt":null}})", "null", std::nullopt},
      {R"({"data":{"reward_vlt":true}})", "true", std::nullopt},
      {R"({"data":{"reward_vlt":{"a": [1, 2]}}})", R"({"a":[1,2]})", std::nullopt},
      {R"({"success":false,"error":"x","data":{"reward_vlt":1}})", "1", 1.0},
      {R"({"success":false})", std::nullopt, std::nullopt},
      {R"({"success":true,"data":{}})", std::nullopt, std::nullopt},
      {R"({"data":"reward_vlt"})", std::nullopt, std::nullopt},
      {R"({"reward_vlt":5})", std::nullopt, std::nullopt},
      {"accepted", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {R"({"data":{"reward_vlt":)" + nested(500) + "}}", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto reward = read_reward(c.body);
    EXPECT_EQ(reward.has_value(), c.text.has_value()) << c.body;
    // Skips the rows that expect no reward, and keeps a mismatch already reported above from
    // dereferencing an empty optional.
    if (!reward || !c.text) continue;
    EXPECT_EQ(reward->text, *c.text) << c.body;
    EXPECT_EQ(reward->amount, c.amount) << c.body;
    EXPECT_EQ(reward->refusal, c.refusal) << c.body;
  }
}

TEST(SubmissionBody, IsCompactWithTheKeysInProtocolOrder) {
  Solution solution;
  solution.wallet = "VLTb3f1e0a9";
  solution.nonce = 18446744073709551615u;
  // Bytes 0 to 31 in order, so the expected text 000102...1f shows a byte that is missing or out
  // of place.
  for (std::size_t i = 0; i < 32; ++i) solution.hash[i] = static_cast<std::uint8_t>(i);
  // Given in upper case on purpose: the body must carry lower-case digits, whatever case the node
  // used.
  const auto target = hex_to_bytes("0000FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFABCD");
  const auto challenge = hex_to_bytes("DEADBEEF" + HASH_64.substr(8));
  ASSERT_TRUE(target.has_value() && challenge.has_value());
  solution.target = *target;
  solution.challenge = *challenge;
  solution.hash_rate = 1234.5;

  // Comparing the whole string pins the key order, the absence of spaces and the nonce 2^64 - 1 in
  // full digits. Parsing the body first would hide the first two.
  EXPECT_EQ(submission_body(solution),
            R"({"miner_address":"VLTb3f1e0a9","nonce":18446744073709551615,)"
            R"("hash":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
            R"("difficulty_target":"0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffabcd",)"
            R"("challenge_hash":"deadbeef445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
            R"("hash_rate":1234.5})");
}

TEST(SubmissionBody, WritesAHashRateThatIsNotFiniteAsNull) {
  // JSON has no way to write NaN or an infinity, so null stands in for them. The closing brace in
  // each tail also pins hash_rate as the last member.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, R"("hash_rate":0.0})"},
      {52.25, R"("hash_rate":52.25})"},
      {std::numeric_limits<double>::quiet_NaN(), R"("hash_rate":null})"},
      {std::numeric_limits<double>::infinity(), R"("hash_rate":null})"},
      {-std::numeric_limits<double>::infinity(), R"("hash_rate":null})"},
  };
  for (const auto& [rate, tail] : cases) {
    // A new solution for each row; the fields not set here do not matter, as only the end of the
    // body is compared.
    Solution solution;
    solution.wallet = "w";
    solution.hash_rate = rate;
    const std::string body = submission_body(solution);
    EXPECT_TRUE(body.ends_with(tail)) << body;
  }
}

}  // namespace
}  // namespace orvo::api
