// SPDX-License-Identifier: Apache-2.0
// The event-stream parser must not care how the network cuts the stream: the same bytes fed in one
// read, in reads cut at places the input chooses, and one byte at a time give the same items.
//
// Input: a control byte, then two bytes per cut, then two bytes of padding offset when padding is on,
// then the stream.
//   bits 0-2 of the control byte: number of cuts (0-7)
//   bit 3: also feed one byte at a time, within EDGE bytes either side of where the fuzzer's bytes begin
//   bits 4-7 all set: the stream comes within EDGE bytes of the event size limit, so that the limit is
//          crossed inside the bytes the fuzzer writes (one input in 16)
// A padded input starts from a copy of a parser that took a data line of nearly a megabyte in a read of
// its own: parsing that megabyte once per process, not two or three times per input, keeps the padded
// inputs (which the fuzzer keeps for the paths they reach) from taking most of the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "events/sse_parser.h"
#include "fuzz_support.h"

namespace orvo::fuzz {
namespace {

using events::SseComment;
using events::SseEnd;
using events::SseError;
using events::SseEvent;
using events::SseItem;
using events::SseParser;

constexpr std::size_t EDGE = 4096;
// What a padded parser holds of the event: a data line's value and its LF, 2 * EDGE bytes below the limit.
constexpr std::size_t PADDING_HELD = SseParser::MAX_PENDING_BYTES - 2 * EDGE;

// Where the parse under way puts its items: every parser here is a copy of one of the two below, and a
// copy keeps the sink it was made with.
std::vector<SseItem>* collected = nullptr;

const SseParser& fresh_parser() {
  static const SseParser parser([](SseItem item) { collected->push_back(std::move(item)); });
  return parser;
}

// The data a padded parser's first event starts with.
const std::string& padding_data() {
  static const std::string data = std::string(PADDING_HELD - 1, 'x') + "\n";
  return data;
}

const SseParser& padded_parser() {
  static const SseParser parser = [] {
    SseParser padded = fresh_parser();
    padded.feed("data: " + padding_data());
    return padded;
  }();
  return parser;
}

// Reads the control fields from the front of the input, zero when it is too short.
struct Reader {
  std::string_view rest;
  std::uint16_t u16() {
    std::uint16_t value = 0;
    for (int i = 0; i < 2 && !rest.empty(); ++i) {
      value = static_cast<std::uint16_t>(value << 8 | static_cast<unsigned char>(rest.front()));
      rest.remove_prefix(1);
    }
    return value;
  }
};

std::string describe(const SseItem& item) {
  if (const auto* event = std::get_if<SseEvent>(&item)) {
    return "event " + escaped(event->type) + " data(" + std::to_string(event->data.size()) + ") " +
           escaped(event->data.substr(0, 64)) + " id " + (event->id ? escaped(*event->id) : "none") +
           " retry " + (event->retry ? std::to_string(*event->retry) : "none");
  }
  if (const auto* comment = std::get_if<SseComment>(&item)) return "comment " + escaped(comment->text);
  if (const auto* error = std::get_if<SseError>(&item)) return "error " + escaped(error->description);
  return "end";
}

std::string describe(const std::vector<SseItem>& items) {
  std::string out = std::to_string(items.size()) + " items";
  for (const SseItem& item : items) out += "\n    " + describe(item);
  return out;
}

// Feeds `stream` cut at `cuts` (sorted positions) to a copy of `start`, then ends it.
std::vector<SseItem> parse(const SseParser& start, std::string_view stream,
                           const std::vector<std::size_t>& cuts) {
  // Assigning to the same parser each time keeps the capacity its buffers grew to: a padded parse then
  // copies its megabyte without mapping and touching fresh memory for it.
  static SseParser parser = fresh_parser();
  std::vector<SseItem> items;
  collected = &items;
  parser = start;
  std::size_t from = 0;
  for (const std::size_t cut : cuts) {
    parser.feed(stream.substr(from, cut - from));
    from = cut;
  }
  parser.feed(stream.substr(from));
  const std::size_t before_finish = items.size();
  parser.finish();
  collected = nullptr;
  check(items.size() == before_finish, "finish() reports nothing: it only drops what is incomplete");
  return items;
}

bool has_line_end(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// What holds for any stream, however it was cut.
void check_items(const std::vector<SseItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const SseItem& item = items[i];
    if (const auto* event = std::get_if<SseEvent>(&item)) {
      check(!event->type.empty(), "an event always has a type", describe(item));
      // The padding is ASCII; checking its megabyte byte by byte would cost more than the parse.
      std::string_view data = event->data;
      if (data.starts_with(padding_data())) data.remove_prefix(padding_data().size());
      check(is_utf8(event->type) && is_utf8(data) && (!event->id || is_utf8(*event->id)),
            "event fields are valid UTF-8", describe(item));
      check(!has_line_end(event->type), "an event type holds no line end", describe(item));
      check(event->data.find('\r') == std::string::npos, "event data lines are joined with LF only",
            describe(item));
      check(!event->id || (!event->id->empty() && !has_line_end(*event->id) &&
                           event->id->find('\0') == std::string::npos),
            "an id is non-empty, one line and holds no NUL", describe(item));
    } else if (const auto* comment = std::get_if<SseComment>(&item)) {
      check(is_utf8(comment->text), "a comment is valid UTF-8", describe(item));
      check(!has_line_end(comment->text), "a comment is one line", describe(item));
    } else if (std::holds_alternative<SseError>(item)) {
      check(i + 1 == items.size(), "an error is reported once and nothing follows it", describe(items));
    } else {
      check(!std::holds_alternative<SseEnd>(item), "the parser never reports the end of the connection");
    }
  }
}

void compare(const std::vector<SseItem>& whole, const std::vector<SseItem>& pieces, std::string_view how,
             const std::vector<std::size_t>& cuts) {
  if (whole == pieces) return;
  std::string detail = std::string(how) + " at";
  for (const std::size_t cut : cuts) detail += " " + std::to_string(cut);
  if (cuts.size() > 16) detail = std::string(how) + " (" + std::to_string(cuts.size()) + " reads)";
  fail("the same stream fed whole and in pieces gives the same items",
       detail + "\n  whole: " + describe(whole) + "\n  pieces: " + describe(pieces));
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::fuzz;
  Reader input{{reinterpret_cast<const char*>(data), size}};
  const std::uint8_t control = input.rest.empty() ? 0 : static_cast<std::uint8_t>(input.rest.front());
  if (!input.rest.empty()) input.rest.remove_prefix(1);
  const std::size_t cut_count = control & 0x07;
  const bool byte_by_byte = (control & 0x08) != 0;
  const bool padded = (control & 0xF0) == 0xF0;

  std::vector<std::uint16_t> cut_choices;
  for (std::size_t i = 0; i < cut_count; ++i) cut_choices.push_back(input.u16());
  std::string stream;
  if (padded) {
    // The event's data comes up to EDGE short of the limit, and the line's field name counts too (the
    // smallest offsets cross it here already): the fuzzer's own bytes decide what happens at the edge.
    const std::size_t short_by = input.u16() % EDGE;
    stream = "data: ";
    stream.append(orvo::events::SseParser::MAX_PENDING_BYTES - PADDING_HELD - short_by, 'x');
  }
  // Cuts fall where the fuzzer's bytes are, and up to EDGE bytes before them.
  const std::size_t fuzzer_start = stream.size();
  const std::size_t window_start = fuzzer_start > EDGE ? fuzzer_start - EDGE : 0;
  stream.append(input.rest);
  const std::size_t window = stream.size() - window_start;

  std::vector<std::size_t> cuts;
  for (const std::uint16_t choice : cut_choices) cuts.push_back(window_start + choice % (window + 1));
  std::ranges::sort(cuts);

  const SseParser& start = padded ? padded_parser() : fresh_parser();
  const std::vector<SseItem> whole = parse(start, stream, {});
  check_items(whole);
  compare(whole, parse(start, stream, cuts), "cut", cuts);
  if (byte_by_byte) {
    // One read up to the window, one byte at a time within it, one read after it.
    std::vector<std::size_t> every_byte;
    for (std::size_t at = window_start; at < std::min(stream.size(), fuzzer_start + EDGE); ++at)
      every_byte.push_back(at);
    compare(whole, parse(start, stream, every_byte), "fed byte by byte", every_byte);
  }
  return 0;
}
