// SPDX-License-Identifier: Apache-2.0
// Readable failure details for the unit tests and the fuzz targets alike.
#pragma once

#include <string>
#include <string_view>

namespace orvo::test_support {

// The text in double quotes, with bytes outside printable ASCII (and the quote and the backslash) as \xNN.
inline std::string escaped(std::string_view text) {
  constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const unsigned char c : text) {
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

}  // namespace orvo::test_support
