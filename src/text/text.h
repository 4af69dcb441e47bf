// SPDX-License-Identifier: Apache-2.0
// Text from outside the program made safe to show, and debug forms of text: what the transport and the
// node client both print, kept below them so that neither reaches into the other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvo::text {

// Text from outside the program (the node's, curl's) as it may be logged, kept or served: control
// characters (C0, DEL, C1, the Unicode line and paragraph separators), the soft hyphen, format
// characters (Unicode's category Cf: bidirectional controls, zero-width characters, tags) and bytes that
// are not UTF-8 escaped, "\x1b", "\r", "\n", "\u0085", "\u202e", "\ue0041", "\xff"; then cut at a character
// to at most NODE_TEXT_MAX_BYTES, the cut marked with how many bytes of the original it left out. Applying it
// twice changes nothing more.
inline constexpr std::size_t NODE_TEXT_MAX_BYTES = 300;
std::string node_text(std::string_view raw);

// `text` between double quotes, with quotes, backslashes and control characters escaped: Some("…").
std::string debug_quoted(std::string_view text);

// The character at byte `position` of `text` in single quotes, escaped as debug_quoted escapes it, or
// its byte as "\xNN" when no UTF-8 character starts there: 'g', '\n', '\xff'.
std::string quoted_char(std::string_view text, std::size_t position);

}  // namespace orvo::text
