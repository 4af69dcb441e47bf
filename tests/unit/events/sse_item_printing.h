// SPDX-License-Identifier: Apache-2.0
// Readable test failures for stream items: bytes outside printable ASCII are shown as escapes.
#pragma once

#include <ostream>
#include <string>

#include "events/sse_parser.h"
#include "../../support/escaped.h"

namespace orvo::events {

using orvo::test_support::escaped;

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
