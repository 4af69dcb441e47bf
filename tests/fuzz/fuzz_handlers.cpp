// SPDX-License-Identifier: Apache-2.0
// The event handlers' payload parsing: whatever the node sends, a handler returns (no exception
// escapes), says at most what its event calls for, and wakes the workers exactly for a new block with a
// usable height, naming that height and the new counter.
//
// Input: a selector byte (new-block, mining_reward, balance_updated, or a type read from the input up to
// the first LF), then the payload.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "events/handlers.h"
#include "fuzz_support.h"

namespace orvo::fuzz {
namespace {

using nlohmann::json;

// The wallet of the seed corpus's reward and balance events.
const std::string WALLET = "vlt0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every line as "<level> <line>", so that a warning cannot pass for an info line; a record of several lines
// (joined by line feeds) gives each line, as the console prints it.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Hands over the lines and leaves the buffer empty. The sink outlives a single input, so lines
  // left behind would be counted against the next one.
  std::vector<std::string> take() { return std::exchange(lines_, {}); }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    for (const std::string_view text :
         console::record_lines({message.payload.data(), message.payload.size()})) {
      // The copy keeps the record's level while its payload is narrowed to one line, so each line
      // of a box gets its own level prefix.
      spdlog::details::log_msg line = message;
      line.payload = text;
      spdlog::memory_buf_t formatted;
      formatter_->format(line, formatted);
      lines_.emplace_back(formatted.data(), formatted.size());
    }
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The sink is built and installed as the default logger on the first call; later calls return the
// same object. The call has to come before the handler runs, or its lines go to another logger.
CaptureSink& capture() {
  static const auto sink = [] {
    auto made = std::make_shared<CaptureSink>();
    // The empty last argument replaces the usual line ending, so a captured line ends with its own
    // text. The whole-line comparison and the " VLT" ending test both depend on that.
    made->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::utc, ""));
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", made));
    return made;
  }();
  return *sink;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += "\n    " + escaped(line);
  return out;
}

// Valid JSON need not be an object: for `[1]` or `7` the answer is null, the same as for a missing
// key. The pointer refers into `payload` and is good only as long as that lives.
const json* member(const json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  return found == payload.end() ? nullptr : &*found;
}

// The type test has to come first, because get_ref throws when the value is not a string.
bool text_is(const json& payload, const char* key, std::string_view expected) {
  const json* value = member(payload, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// `signals` is the counter after one event, started from zero, so it tells how often the handler
// signalled.
void check_new_block(const std::optional<json>& payload, const std::vector<std::string>& lines,
                     std::uint64_t signals, const std::string& detail) {
  if (!payload) {
    check(lines.size() == 1 && lines[0].starts_with("warning Failed to parse new-block event: ") &&
              signals == 0,
          "a new-block payload that is not JSON gives one warning and no signal", detail);
    return;
  }
  if (signals == 0) {
    check(lines.empty(), "a new-block event without a usable height says nothing", detail);
    const json* height = member(*payload, "height");
    // Usable means stored by the parser as an unsigned integer: 42 is, while -1, 4.0, "42" and
    // 18446744073709551616 (too large for 64 bits, so kept as a float) are not.
    check(!height || !height->is_number_unsigned(), "a new-block event with a usable height signals", detail);
    return;
  }
  check(signals == 1 && lines.size() == 1, "a new block signals once and says so once", detail);
  const json* height = member(*payload, "height");
  check(height && height->is_number_unsigned(), "only a non-negative integer height signals", detail);
  // The whole line is compared: {"height": 42} must give "NEW BLOCK #42" and "(signal: 1)".
  check(lines[0] == "info 🔔 NEW BLOCK #" + std::to_string(height->get<std::uint64_t>()) +
                        " detected via SSE - signaling mining threads (signal: 1)",
        "the new-block line names the payload's height and the counter", detail);
}

void check_reward(const std::optional<json>& payload, const std::vector<std::string>& lines,
                  const std::string& detail) {
  if (!payload) {
    check(lines.size() == 1 && lines[0].starts_with("warning Failed to parse mining_reward event: "),
          "a reward payload that is not JSON gives one warning", detail);
    return;
  }
  if (!text_is(*payload, "miner_address", WALLET)) {
    check(lines.empty(), "a reward for another wallet says nothing", detail);
    return;
  }
  // The count is tested first so that the indexing stays in range. Only labels and the unit are
  // pinned, not the values, and the box's other lines are covered by the count alone.
  check(lines.size() == 9 && lines[4].starts_with("info ║   Reward: ") &&
            lines[4].find(" VLT ") != std::string::npos && lines[5].starts_with("info ║   Block:  #") &&
            lines[6].starts_with("info ║   Nonce:  "),
        "a reward for this wallet is shown as the reward box", detail);
}

void check_balance(const std::optional<json>& payload, const std::vector<std::string>& lines,
                   const std::string& detail) {
  if (!payload) {
    check(lines.size() == 1 && lines[0].starts_with("warning Failed to parse balance_updated event: "),
          "a balance payload that is not JSON gives one warning", detail);
    return;
  }
  // Both fields must match; a missing or non-string one counts as no match, and then silence is
  // expected.
  const bool shown =
      text_is(*payload, "wallet_address", WALLET) && text_is(*payload, "change_reason", "mining_reward");
  if (!shown) {
    check(lines.empty(), "a balance change of another wallet or for another reason says nothing", detail);
    return;
  }
  check(lines.size() == 1 && lines[0].starts_with("info 💰 Balance Updated: ") && lines[0].ends_with(" VLT"),
        "a mining balance change of this wallet is one line", detail);
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::fuzz;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view KNOWN[] = {"new-block", "mining_reward", "balance_updated"};
  // Empty input counts as selector 0: a new-block event with an empty payload, which is not JSON
  // and so must give the warning.
  const std::uint8_t selector = input.empty() ? 0 : static_cast<std::uint8_t>(input.front());
  if (!input.empty()) input.remove_prefix(1);
  std::string_view type;
  // The remainder picks the type: byte 5 gives 1, mining_reward; byte 7 gives 3, a type read from
  // the input.
  if (selector % 4 < 3) {
    type = KNOWN[selector % 4];
  } else {
    // Without a line feed, find returns npos and the whole input becomes the type. The second min
    // then keeps remove_prefix within bounds and leaves an empty payload.
    const std::size_t end = std::min(input.find('\n'), input.size());
    type = input.substr(0, end);
    input.remove_prefix(std::min(end + 1, input.size()));
  }
  const std::string_view payload_text = input;

  CaptureSink& sink = capture();
  std::atomic<std::uint64_t> signal{0};
  // Nothing catches here, so an exception leaving the handler ends the run as a failure.
  orvo::events::handle_event(type, payload_text, WALLET, signal);
  const std::vector<std::string> lines = sink.take();

  const std::string detail = "type " + escaped(type) + " payload " + escaped(payload_text.substr(0, 200)) +
                             "\n  lines:" + joined(lines);
  // The reader's own test takes a NUL byte for the end of its input; JSON text holds none anywhere.
  std::optional<nlohmann::json> payload;
  if (payload_text.find('\0') == std::string_view::npos && nlohmann::json::accept(payload_text)) {
    // A payload of `null` still fills the optional, with a JSON null; only text that is not JSON
    // leaves it empty.
    payload = nlohmann::json::parse(payload_text);
  }

  // The type is compared rather than the selector, since a type read from the input may also spell
  // a known name.
  if (type == KNOWN[0]) {
    check_new_block(payload, lines, signal.load(), detail);
  } else {
    check(signal.load() == 0, "only a new-block event signals the workers", detail);
    if (type == KNOWN[1]) {
      check_reward(payload, lines, detail);
    } else if (type == KNOWN[2]) {
      check_balance(payload, lines, detail);
    } else {
      check(lines.empty(), "an event of another type says nothing", detail);
    }
  }
  return 0;
}
