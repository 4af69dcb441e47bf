// SPDX-License-Identifier: Apache-2.0
#include "text/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvo::text {

namespace {

struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;
};

// The UTF-8 sequence at the start of `text`, or nothing when it is not one.
std::optional<CodePoint> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return CodePoint{value, length};
}

// One character as it appears between quotes in a debug form: control characters as escapes, the
// quote in use and the backslash behind a backslash, everything else as it is.
void append_escaped(std::string& out, std::string_view encoded, char32_t value, char quote) {
  switch (value) {
    case U'\0':
      out += "\\0";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (value == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
  } else if (value < 0x20 || value == 0x7F || (value >= 0x80 && value <= 0x9F)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(value));
  } else {
    out += encoded;
  }
}

// Invisible characters that change how the text around them reads: the soft hyphen and the format
// characters (general category Cf, Unicode 15), bidirectional controls among them. "R\u202e0.05\u2069"
// would show a reward the node never wrote.
constexpr std::array<std::pair<char32_t, char32_t>, 20> FORMAT_CHARACTERS = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
}};

bool is_format_character(char32_t value) {
  return std::ranges::any_of(FORMAT_CHARACTERS, [value](const auto& range) {
    return value >= range.first && value <= range.second;
  });
}

// The escaped form of one character of node text, or the character itself when it is harmless.
void append_inert(std::string& out, std::string_view encoded, std::optional<char32_t> value) {
  if (!value) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(encoded[0]));
    return;
  }
  switch (*value) {
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (*value < 0x20 || *value == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(*value));
  } else if ((*value >= 0x80 && *value <= 0x9F) || *value == 0x2028 || *value == 0x2029 ||
             is_format_character(*value)) {
    out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(*value));
  } else {
    out += encoded;
  }
}

// Room kept for the cut's marker: its fixed text and the most digits a count of bytes has.
constexpr std::string_view CUT_MARKER_START = "… (";
constexpr std::string_view CUT_MARKER_END = " bytes cut)";
constexpr std::size_t CUT_MARKER_ROOM = CUT_MARKER_START.size() + 20 + CUT_MARKER_END.size();
static_assert(NODE_TEXT_MAX_BYTES > 2 * CUT_MARKER_ROOM);

}  // namespace

std::string node_text(std::string_view raw) {
  std::string out;
  std::size_t consumed = 0;
  // Where the text is cut if it turns out not to fit: the longest escaped prefix that leaves room for
  // the marker, and how much of the original it shows.
  std::size_t cut_out = 0;
  std::size_t cut_consumed = 0;
  while (consumed < raw.size() && out.size() <= NODE_TEXT_MAX_BYTES) {
    const std::string_view rest = raw.substr(consumed);
    const auto point = decode_utf8(rest);
    const std::size_t length = point ? point->length : 1;
    append_inert(out, rest.substr(0, length), point ? std::optional<char32_t>(point->value) : std::nullopt);
    consumed += length;
    if (out.size() + CUT_MARKER_ROOM <= NODE_TEXT_MAX_BYTES) {
      cut_out = out.size();
      cut_consumed = consumed;
    }
  }
  if (consumed == raw.size() && out.size() <= NODE_TEXT_MAX_BYTES) return out;
  out.resize(cut_out);
  out += CUT_MARKER_START;
  out += std::to_string(raw.size() - cut_consumed);
  out += CUT_MARKER_END;
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    if (const auto point = decode_utf8(text)) {
      append_escaped(out, text.substr(0, point->length), point->value, '"');
      text.remove_prefix(point->length);
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string quoted_char(std::string_view text, std::size_t position) {
  const std::string_view rest = text.substr(position);
  std::string out = "'";
  if (const auto point = decode_utf8(rest)) {
    append_escaped(out, rest.substr(0, point->length), point->value, '\'');
  } else {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(rest[0]));
  }
  out += '\'';
  return out;
}

}  // namespace orvo::text
