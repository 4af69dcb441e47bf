// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../../support/log_capture.h"
#include "console/console.h"
#include "events/handlers.h"

namespace orvo::events {
namespace {

// Pins what handle_event does with a stream event: which log lines it writes, whether it raises
// the new-block signal and when it passes on a reward notice. HandlerTest captures the log and
// returns just the lines that one event added, so a test can handle several events in a row. The
// HANDLER_CASES table gives one test per row; separate tests cover what a row cannot express, such
// as one record per frame, broken JSON, a counter that is not zero at the start and the notice
// callback. The signal counter belongs to the fixture, so it adds up within a test and starts
// again at zero in the next.
const std::string WALLET = "V1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";

// Captures every line as "<level> <line>" so that a warning cannot pass for an info line; a record of
// several lines (joined by line feeds) gives each line, as the console prints it.
class HandlerTest : public testing::Test {
 protected:
  std::vector<std::string> handle(std::string_view type, std::string_view data) {
    // The log keeps growing across calls, so the size before the event marks where its own records
    // begin.
    const std::size_t before = log_.lines().size();
    handle_event(type, data, WALLET, signal_);
    std::vector<std::string> records = log_.lines();
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(before));
    // Counted before the split below, because the returned lines no longer show which of them
    // shared a record.
    records_ = records.size();
    std::vector<std::string> lines;
    for (const std::string& record : records) {
      // Takes the level with its space, so "info 💰 Balance" gives "info ". It is cut off before
      // the split and put back on each line, since only the first line of a record carries it.
      const std::string level = record.substr(0, record.find(' ') + 1);
      for (const std::string_view text : console::record_lines(std::string_view(record).substr(level.size())))
        lines.push_back(level + std::string(text));
    }
    return lines;
  }

  std::size_t records_ = 0;  // of the last handle()

  test_support::LogCapture log_{test_support::LogCapture::Form::LevelAndMessage};
  // Passed to handle_event by reference; tests read it afterwards, and one sets it beforehand.
  std::atomic<std::uint64_t> signal_{0};
};

// Builds the nine lines expected for a reward. The frame starts and ends with an empty line, and
// the three rows must be passed complete, with their borders and padding, since nothing is aligned
// here.
std::vector<std::string> reward_frame(const std::string& reward_row, const std::string& block_row,
                                      const std::string& nonce_row) {
  return {
      "info ",
      "info ╔═══════════════════════════════════════════════════╗",
      "info ║   💎 MINING REWARD RECEIVED!                      ║",
      "info ╠═══════════════════════════════════════════════════╣",
      "info " + reward_row,
      "info " + block_row,
      "info " + nonce_row,
      "info ╚═══════════════════════════════════════════════════╝",
      "info ",
  };
}

// One row of the table: the event to handle and everything it may cause. An empty list of lines
// means the event must pass in silence, not that the lines go unchecked.
struct HandlerCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::string type;
  std::string data;
  std::vector<std::string> lines;
  // Rows for types that never signal leave this out and so still check that the counter stays at
  // zero.
  std::uint64_t signal_after = 0;
};

// Puts the comma only before members that exist, so an empty argument gives a valid object that
// holds just the address. That is the payload for the row about defaults.
std::string reward_payload(const std::string& members) {
  return R"({"miner_address":")" + WALLET + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// The comma is always written, so members must not be empty; otherwise the payload would not be
// valid JSON and the event would end in a warning.
std::string balance_payload(const std::string& address, const std::string& members) {
  return R"({"wallet_address":")" + address + "\"," + members + "}";
}

// The rows are compared byte for byte. A longer value takes its room from the blanks behind it, so
// the right border stays in its column until the blanks run out.
const std::string BLOCK_1523 = "║   Block:  #1523                                    ║";
const std::string NONCE_812 = "║   Nonce:  812                                      ║";
// Amounts have eight fixed decimals, so 12.5 becomes 12.50000000.
const std::string REWARD_12_5 = "║   Reward: 12.50000000 VLT                          ║";

// A height counts only as a whole number without sign, fraction or exponent that fits in 64 bits:
// 18446744073709551615 signals, while one more, 1523.0, 1e3 and -0 do nothing. A reward is more
// lenient: a missing or unfit amount, block or nonce is shown as 0, and 1e-9 rounds to 0.00000000.
// The address, the change reason and the event type must match exactly, including case and spaces.
// An amount too long for the frame, such as 1e40, is printed whole and pushes the border out.
const std::vector<HandlerCase> HANDLER_CASES = {
    {"new_block",
     "new-block",
     R"({"height":1523})",
     {"info 🔔 NEW BLOCK #1523 detected via SSE - signaling mining threads (signal: 1)"},
     1},
    {"new_block_height_zero",
     "new-block",
     R"({"height":0,"hash":"ab"})",
     {"info 🔔 NEW BLOCK #0 detected via SSE - signaling mining threads (signal: 1)"},
     1},
    {"new_block_largest_height",
     "new-block",
     R"({"height":18446744073709551615})",
     {"info 🔔 NEW BLOCK #18446744073709551615 detected via SSE - signaling mining threads (signal: 1)"},
     1},
    {"new_block_height_text", "new-block", R"({"height":"1523"})", {}, 0},
    {"new_block_height_float", "new-block", R"({"height":1523.0})", {}, 0},
    {"new_block_height_exponent", "new-block", R"({"height":1e3})", {}, 0},
    {"new_block_height_negative", "new-block", R"({"height":-1})", {}, 0},
    {"new_block_height_minus_zero", "new-block", R"({"height":-0})", {}, 0},
    {"new_block_height_beyond_64_bits", "new-block", R"({"height":18446744073709551616})", {}, 0},
    {"new_block_height_null", "new-block", R"({"height":null})", {}, 0},
    {"new_block_height_missing", "new-block", R"({"block_height":1523})", {}, 0},
    {"new_block_whitespace_around",
     "new-block",
     " \r\n{\"height\":1523}\n\t ",
     {"info 🔔 NEW BLOCK #1523 detected via SSE - signaling mining threads (signal: 1)"},
     1},
    {"new_block_not_an_object", "new-block", "[1523]", {}, 0},
    {"new_block_bare_number", "new-block", "1523", {}, 0},

    {"reward", "mining_reward", reward_payload(R"("reward_vlt":12.5,"block_height":1523,"nonce":812)"),
     reward_frame(REWARD_12_5, BLOCK_1523, NONCE_812)},
    {"reward_defaults_when_missing", "mining_reward", reward_payload(""),
     reward_frame("║   Reward: 0.00000000 VLT                           ║",
                  "║   Block:  #0                                       ║",
                  "║   Nonce:  0                                        ║")},
    {"reward_integer_amount", "mining_reward",
     reward_payload(R"("reward_vlt":50,"block_height":1523,"nonce":812)"),
     reward_frame("║   Reward: 50.00000000 VLT                          ║", BLOCK_1523, NONCE_812)},
    {"reward_negative_amount", "mining_reward",
     reward_payload(R"("reward_vlt":-3.25,"block_height":1523,"nonce":812)"),
     reward_frame("║   Reward: -3.25000000 VLT                          ║", BLOCK_1523, NONCE_812)},
    {"reward_tiny_amount_not_exponent", "mining_reward",
     reward_payload(R"("reward_vlt":1e-9,"block_height":1523,"nonce":812)"),
     reward_frame("║   Reward: 0.00000000 VLT                           ║", BLOCK_1523, NONCE_812)},
    {"reward_rounds_to_eight_decimals", "mining_reward",
     reward_payload(R"("reward_vlt":123456789.123456789,"block_height":1523,"nonce":812)"),
     reward_frame("║   Reward: 123456789.12345679 VLT                   ║", BLOCK_1523, NONCE_812)},
    {"reward_field_longer_than_width", "mining_reward",
     reward_payload(R"("reward_vlt":1e40,"block_height":1523,"nonce":812)"),
     reward_frame("║   Reward: 10000000000000000303786028427003666890752.00000000 VLT ║", BLOCK_1523,
                  NONCE_812)},
    {"reward_amount_text_is_zero", "mining_reward",
     reward_payload(R"("reward_vlt":"12.5","block_height":1523,"nonce":812)"),
     reward_frame("║   Reward: 0.00000000 VLT                           ║", BLOCK_1523, NONCE_812)},
    {"reward_counts_of_other_kinds_are_zero", "mining_reward",
     reward_payload(R"("reward_vlt":12.5,"block_height":1523.0,"nonce":-812)"),
     reward_frame(REWARD_12_5, "║   Block:  #0                                       ║",
                  "║   Nonce:  0                                        ║")},
    {"reward_largest_counts", "mining_reward",
     reward_payload(R"("reward_vlt":12.5,"block_height":18446744073709551615,"nonce":18446744073709551615)"),
     reward_frame(REWARD_12_5, "║   Block:  #18446744073709551615                    ║",
                  "║   Nonce:  18446744073709551615                     ║")},
    {"reward_other_wallet",
     "mining_reward",
     R"({"miner_address":"V0000000000000000000000000000000000000000","reward_vlt":12.5})",
     {}},
    {"reward_wallet_other_case",
     "mining_reward",
     R"({"miner_address":"v1A2B3C4D5E6F7A8B9C0D1E2F3A4B5C6D7E8F9A0B","reward_vlt":12.5})",
     {}},
    {"reward_wallet_with_extra_space",
     "mining_reward",
     R"({"miner_address":"V1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b ","reward_vlt":12.5})",
     {}},
    {"reward_address_missing", "mining_reward", R"({"reward_vlt":12.5,"block_height":1523,"nonce":812})", {}},
    {"reward_address_not_text", "mining_reward", R"({"miner_address":["x"],"reward_vlt":12.5})", {}},
    {"reward_not_an_object", "mining_reward", "\"" + WALLET + "\"", {}},

    {"balance",
     "balance_updated",
     balance_payload(WALLET, R"("change_reason":"mining_reward","new_balance":250.75)"),
     {"info 💰 Balance Updated: 250.75000000 VLT"}},
    {"balance_integer",
     "balance_updated",
     balance_payload(WALLET, R"("change_reason":"mining_reward","new_balance":7)"),
     {"info 💰 Balance Updated: 7.00000000 VLT"}},
    {"balance_missing_amount_is_zero",
     "balance_updated",
     balance_payload(WALLET, R"("change_reason":"mining_reward")"),
     {"info 💰 Balance Updated: 0.00000000 VLT"}},
    {"balance_amount_text_is_zero",
     "balance_updated",
     balance_payload(WALLET, R"("change_reason":"mining_reward","new_balance":"250.75")"),
     {"info 💰 Balance Updated: 0.00000000 VLT"}},
    {"balance_other_reason",
     "balance_updated",
     balance_payload(WALLET, R"("change_reason":"transfer","new_balance":250.75)"),
     {}},
    {"balance_reason_other_case",
     "balance_updated",
     balance_payload(WALLET, R"("change_reason":"Mining_Reward","new_balance":250.75)"),
     {}},
    {"balance_reason_missing", "balance_updated", balance_payload(WALLET, R"("new_balance":250.75)"), {}},
    {"balance_other_wallet",
     "balance_updated",
     balance_payload("V0000000000000000000000000000000000000000",
                     R"("change_reason":"mining_reward","new_balance":250.75)"),
     {}},

    // Unknown types say nothing, not even about a payload that is not JSON.
    {"type_other_case", "New-Block", R"({"height":1523})", {}, 0},
    {"type_underscore_for_hyphen", "new_block", R"({"height":1523})", {}, 0},
    {"type_hyphen_for_underscore", "mining-reward", reward_payload(R"("reward_vlt":12.5)"), {}},
    {"type_balance_hyphen",
     "balance-updated",
     balance_payload(WALLET, R"("change_reason":"mining_reward","new_balance":250.75)"),
     {}},
    {"type_message_not_json", "message", "not json", {}},
    {"type_empty", "", R"({"height":1523})", {}, 0},
};

// GoogleTest finds this by argument lookup and prints the row's name in a failure instead of the
// raw bytes of the struct.
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

// Adds the table row to the fixture, so each row runs with a fresh log capture and a counter at
// zero.
class HandlerCaseTest : public HandlerTest, public testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerCaseTest, LogsAndSignals) {
  const HandlerCase& c = GetParam();
  // Compares the complete list, so an extra line, a missing one or a different level fails as much
  // as a wrong text.
  EXPECT_EQ(handle(c.type, c.data), c.lines);
  EXPECT_EQ(signal_.load(), c.signal_after);
}

// Names each test after its row, so a single case can be picked with a filter; without the lambda
// the tests would carry only index numbers.
INSTANTIATE_TEST_SUITE_P(Events, HandlerCaseTest, testing::ValuesIn(HANDLER_CASES),
                         [](const testing::TestParamInfo<HandlerCase>& info) { return info.param.name; });

// Other threads log while the listener prints the frame (a submission's answer, the workers): one record
// keeps their lines out of it.
TEST_F(HandlerTest, RewardFrameIsOneRecord) {
  EXPECT_EQ(handle("mining_reward", reward_payload(R"("reward_vlt":12.5,"block_height":1523,"nonce":812)")),
            reward_frame(REWARD_12_5, BLOCK_1523, NONCE_812));
  // The comparison above cannot prove this, since handle() returns the same lines for one record
  // of nine lines as for nine records.
  EXPECT_EQ(records_, 1u);
}

// The reader's own description follows the fixed part of the warning; its wording is not ours to pin.
TEST_F(HandlerTest, PayloadThatIsNotJsonIsOneWarningAndNoSignal) {
  // Each type that is handled, with the fixed start of its own warning; the type has to be named
  // in it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"new-block", "Failed to parse new-block event: "},
      {"mining_reward", "Failed to parse mining_reward event: "},
      {"balance_updated", "Failed to parse balance_updated event: "},
  };
  // Bytes after the value refuse the payload, a NUL too: the reader alone would stop at the NUL.
  using namespace std::string_literals;
  // The s suffix keeps the length of a literal, so bytes after a NUL stay in the string; a plain
  // literal would be cut at the first NUL. In the last payload the space after \0 also matters,
  // because without it the digits that follow would be read as part of the octal escape.
  const std::vector<std::string> payloads = {
      "",
      "{height:1523}",
      "{\"height\":1523",
      "{\"height\":1523}}",
      "{\"height\":1523} x",
      "{\"height\":1523}\0{garbage"s,
      "{\"height\":1523}\0"s,
      "{\"height\":1523}\n\0"s,
      "\0{\"height\":1523}"s,
      "{\"height\":\0 1523}"s,
  };
  // Three types with ten payloads each give 30 calls on one fixture; handle() returns only the
  // lines of the latest call.
  for (const auto& [type, message] : cases) {
    for (const std::string& data : payloads) {
      const std::vector<std::string> lines = handle(type, data);
      // Stops the test when there is no line, because lines[0] is read next. PrintToString shows
      // the NUL and control bytes of the payload as escapes.
      ASSERT_EQ(lines.size(), 1u) << type << " " << testing::PrintToString(data);
      EXPECT_TRUE(lines[0].starts_with("warning " + message)) << lines[0];
      // Something must follow the fixed part; what it says is left open.
      EXPECT_GT(lines[0].size(), ("warning " + message).size()) << "the reader's description is missing";
    }
  }
  // Nothing resets the counter between calls, so this one check at the end covers all 30 of them.
  EXPECT_EQ(signal_.load(), 0u);
}

TEST_F(HandlerTest, SignalIsTheValueThisAdditionProduced) {
  // Starting from 41 tells the logged number apart from a count of events or a copy of the height:
  // the first event must report 42 and the second 43. Both carry height 7, so a repeated height
  // still signals.
  signal_ = 41;
  EXPECT_EQ(handle("new-block", R"({"height":7})"),
            std::vector<std::string>{
                "info 🔔 NEW BLOCK #7 detected via SSE - signaling mining threads (signal: 42)"});
  EXPECT_EQ(handle("new-block", R"({"height":7})"),
            std::vector<std::string>{
                "info 🔔 NEW BLOCK #7 detected via SSE - signaling mining threads (signal: 43)"});
  EXPECT_EQ(signal_.load(), 43u);
}

// Only a reward to this wallet that names its nonce and block height can credit a solution; the frame
// shows the defaults of the others, and no notice goes out for them.
TEST_F(HandlerTest, RewardNoticeOnlyWhenTheEventNamesItsSolution) {
  // An empty notice means the callback must not be called for that payload. A missing amount does
  // not hold the notice back and gives 0, whereas a nonce or height that is missing or sent as
  // text does.
  const struct {
    const char* name;
    std::string type;
    std::string data;
    std::optional<RewardNotice> notice;
  } cases[] = {
      {"named", "mining_reward", reward_payload(R"("reward_vlt":12.5,"block_height":1523,"nonce":812)"),
       RewardNotice{812, 1523, 12.5}},
      {"no reward amount", "mining_reward", reward_payload(R"("block_height":1523,"nonce":812)"),
       RewardNotice{812, 1523, 0}},
      {"no nonce", "mining_reward", reward_payload(R"("reward_vlt":12.5,"block_height":1523)"), std::nullopt},
      {"no height", "mining_reward", reward_payload(R"("reward_vlt":12.5,"nonce":812)"), std::nullopt},
      {"nonce as text", "mining_reward", reward_payload(R"("block_height":1523,"nonce":"812")"),
       std::nullopt},
      {"another wallet", "mining_reward",
       R"({"miner_address":"V0","reward_vlt":12.5,"block_height":1523,"nonce":812})", std::nullopt},
      {"a balance change", "balance_updated",
       balance_payload(WALLET,
                       R"("change_reason":"mining_reward","new_balance":1,"nonce":812,"block_height":1)"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<RewardNotice> heard;
    // The callback is the optional last argument; handle() leaves it out, so the other tests run
    // without a listener for notices.
    handle_event(c.type, c.data, WALLET, signal_, [&](const RewardNotice& notice) {
      // heard is still empty on the first call, so a second notice for the same event fails here
      // instead of quietly replacing the first.
      EXPECT_FALSE(heard) << c.name << ": more than one notice";
      heard = notice;
    });
    // Must stop the test on a mismatch, because the comparisons below read c.notice whenever heard
    // is set.
    ASSERT_EQ(heard.has_value(), c.notice.has_value()) << c.name;
    if (heard) {
      EXPECT_EQ(heard->nonce, c.notice->nonce) << c.name;
      EXPECT_EQ(heard->block_height, c.notice->block_height) << c.name;
      // Exact comparison of the amounts works because 12.5 and 0 have exact binary values.
      EXPECT_EQ(heard->vlt, c.notice->vlt) << c.name;
    }
  }
}

}  // namespace
}  // namespace orvo::events
