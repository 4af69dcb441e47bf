// SPDX-License-Identifier: Apache-2.0
#include "events/sse_parser.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace orvo::events {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A retry too large for 64 bits still asks for "as long as possible"; saturating keeps that meaning.
std::uint64_t saturating_decimal(std::string_view digits) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : digits) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (MAX - digit) / 10) {
      return MAX;
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// The WHATWG decoder's rules, so that every broken sequence costs exactly the replacement characters
// a browser would show; valid sequences are copied byte for byte.
std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t start = 0;  // first byte of the sequence in progress
  int needed = 0;
  int seen = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      if (b <= 0x7F) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
      } else if (b >= 0xE0 && b <= 0xEF) {
        lower = b == 0xE0 ? 0xA0 : 0x80;
        upper = b == 0xED ? 0x9F : 0xBF;
        needed = 2;
      } else if (b >= 0xF0 && b <= 0xF4) {
        lower = b == 0xF0 ? 0x90 : 0x80;
        upper = b == 0xF4 ? 0x8F : 0xBF;
        needed = 3;
      } else {
        out.append(REPLACEMENT_CHARACTER);
      }
      start = i;
      ++i;
      continue;
    }
    if (b < lower || b > upper) {
      // The byte is not part of the broken sequence: look at it again as a start.
      out.append(REPLACEMENT_CHARACTER);
      needed = 0;
      seen = 0;
      lower = 0x80;
      upper = 0xBF;
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    ++seen;
    ++i;
    if (seen == needed) {
      out.append(bytes.substr(start, i - start));
      needed = 0;
      seen = 0;
    }
  }
  if (needed != 0) {
    out.append(REPLACEMENT_CHARACTER);
  }
  return out;
}

SseParser::SseParser(Sink sink) : sink_(std::move(sink)) {}

// A node that never ends its line or its event would otherwise grow our memory without bound. The limit
// is checked as the bytes are taken in, never after a whole read: where the reads are cut must not
// change which events the stream gives.
void SseParser::overflow() {
  overflowed_ = true;
  line_.clear();
  data_.clear();
  event_type_.clear();
  retry_.reset();
  sink_(SseError{fmt::format("invalid line: an event of more than {} bytes", MAX_PENDING_BYTES)});
}

std::size_t SseParser::pending_bytes() const { return line_.size() + data_.size(); }

void SseParser::feed(std::string_view bytes) {
  if (overflowed_) {
    return;
  }
  // The mark may arrive a byte at a time; hold those bytes until they prove to be the mark or not.
  while (!bom_decided_ && !bytes.empty()) {
    bom_candidate_.push_back(bytes.front());
    bytes.remove_prefix(1);
    if (bom_candidate_ == BYTE_ORDER_MARK) {
      bom_decided_ = true;
      bom_candidate_.clear();
    } else if (!BYTE_ORDER_MARK.starts_with(bom_candidate_)) {
      bom_decided_ = true;
      const std::string held = std::exchange(bom_candidate_, {});
      feed_lines(held);
    }
  }
  feed_lines(bytes);
}

void SseParser::feed_lines(std::string_view bytes) {
  std::size_t pos = 0;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') {
      pos = 1;
    }
  }
  while (pos < bytes.size() && !overflowed_) {
    const std::size_t end = bytes.find_first_of("\r\n", pos);
    const std::string_view piece = bytes.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (piece.size() > MAX_PENDING_BYTES - pending_bytes()) {
      overflow();
      return;
    }
    line_.append(piece);
    if (end == std::string_view::npos) {
      return;
    }
    take_line();
    // Replacement characters for broken bytes may make a data line longer than it arrived.
    if (pending_bytes() > MAX_PENDING_BYTES) {
      overflow();
      return;
    }
    pos = end + 1;
    if (bytes[end] == '\r') {
      if (pos == bytes.size()) {
        after_cr_ = true;
      } else if (bytes[pos] == '\n') {
        ++pos;
      }
    }
  }
}

void SseParser::take_line() {
  // Line ends are ASCII and never inside a multi-byte sequence, so decoding line by line is decoding
  // the stream.
  const std::string line = decode_utf8_lossy(line_);
  line_.clear();
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') {
    sink_(SseComment{line.substr(1)});
    return;
  }
  const std::string_view text = line;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    take_field(text, {});
    return;
  }
  std::string_view value = text.substr(colon + 1);
  if (value.starts_with(' ')) {
    value.remove_prefix(1);
  }
  take_field(text.substr(0, colon), value);
}

void SseParser::take_field(std::string_view name, std::string_view value) {
  if (name == "event") {
    event_type_ = value;
  } else if (name == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) {
      last_event_id_ = value;
    }
  } else if (name == "retry") {
    if (all_digits(value)) {
      retry_ = saturating_decimal(value);
    }
  }
}

void SseParser::dispatch() {
  // A retry belongs to the block it came in; a block without data carries no event to report it with.
  std::optional<std::uint64_t> retry = std::exchange(retry_, std::nullopt);
  std::string type = std::exchange(event_type_, {});
  if (data_.empty()) {
    return;
  }
  std::string data = std::exchange(data_, {});
  data.pop_back();
  SseEvent event{type.empty() ? std::string("message") : std::move(type), std::move(data), std::nullopt,
                 retry};
  if (!last_event_id_.empty()) {
    event.id = last_event_id_;
  }
  sink_(std::move(event));
}

void SseParser::finish() {
  line_.clear();
  data_.clear();
  event_type_.clear();
  retry_.reset();
  after_cr_ = false;
  bom_candidate_.clear();
  bom_decided_ = true;
}

}  // namespace orvo::events
