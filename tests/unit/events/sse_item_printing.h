// Readable test failures for stream items: bytes outside printable ASCII are shown as escapes.
#pragma once

#include <ostream>
#include <string>

#include "events/sse_parser.h"

namespace orvo::events {

inline std::string escaped(const std::string& text) {
  constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out + "\"";
}

inline void PrintTo(const SseEvent& event, std::ostream* os) {
  *os << "event " << escaped(event.type) << " data " << escaped(event.data) << " id "
      << (event.id ? escaped(*event.id) : "none") << " retry "
      << (event.retry ? std::to_string(*event.retry) : "none");
}

inline void PrintTo(const SseComment& comment, std::ostream* os) {
  *os << "comment " << escaped(comment.text);
}

inline void PrintTo(const SseError& error, std::ostream* os) {
  *os << "error " << escaped(error.description);
}

inline void PrintTo(const SseEnd&, std::ostream* os) { *os << "end"; }

}  // namespace orvo::events
