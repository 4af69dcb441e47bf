// SPDX-License-Identifier: Apache-2.0
// Server-sent events: the items of one event stream and an incremental parser of its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvo::events {

struct SseEvent {
  std::string type;                    // "message" when the block named none
  std::string data;                    // the block's data lines joined with LF
  std::optional<std::string> id;       // the last id the stream set, if it is not empty
  std::optional<std::uint64_t> retry;  // a retry field given in this event's own block
  bool operator==(const SseEvent&) const = default;
};

struct SseComment {
  std::string text;  // everything after the colon, leading space included
  bool operator==(const SseComment&) const = default;
};

struct SseError {
  std::string description;
  bool operator==(const SseError&) const = default;
};

struct SseEnd {
  bool operator==(const SseEnd&) const = default;
};

using SseItem = std::variant<SseEvent, SseComment, SseError, SseEnd>;

// Turns the bytes of one stream, cut anywhere between reads, into events and comments. The stream is
// read as UTF-8: a leading byte-order mark is dropped and invalid sequences become U+FFFD, as a browser
// decodes it. One parser per stream: nothing of one connection may leak into the next.
class SseParser {
 public:
  // An event (its data and its current line) may grow to this size; at the byte beyond it the parser
  // reports an error once and ignores the rest of the stream, however the bytes were cut into reads.
  static constexpr std::size_t MAX_PENDING_BYTES = 1 << 20;

  using Sink = std::function<void(SseItem)>;

  explicit SseParser(Sink sink);

  void feed(std::string_view bytes);
  // The stream is over: an unterminated line and an event without its empty line are dropped.
  void finish();

 private:
  void overflow();
  std::size_t pending_bytes() const;
  void feed_lines(std::string_view bytes);
  void take_line();
  void take_field(std::string_view name, std::string_view value);
  void dispatch();

  Sink sink_;
  bool bom_decided_ = false;
  std::string bom_candidate_;
  bool after_cr_ = false;  // a CR ended the last read: an LF opening the next one belongs to it
  std::string line_;
  std::string data_;
  std::string event_type_;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_;
  bool overflowed_ = false;
};

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace orvo::events
