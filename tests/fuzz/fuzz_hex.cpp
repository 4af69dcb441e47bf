// SPDX-License-Identifier: Apache-2.0
// Hex decoding of the node's 32-byte values: the result and each error text must follow from the input
// alone, and bytes survive a round trip through their hex form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/api.h"
#include "fuzz_support.h"

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  using fuzz::check;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = api::hex_to_bytes(text);

  // Which answer the text deserves: odd length first, then the first character that is no digit, then
  // the byte count.
  std::size_t bad = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_hex_digit(text[i])) {
      bad = i;
      break;
    }
  }
  const std::string shown = fuzz::escaped(text.substr(0, 80));
  if (text.size() % 2 != 0) {
    check(!decoded && decoded.error() == "Odd number of digits", "an odd length is refused as such", shown);
  } else if (bad < text.size()) {
    check(!decoded, "a text with a non-digit is refused", shown);
    check(decoded.error().starts_with("Invalid character '") &&
              decoded.error().ends_with("' at position " + std::to_string(bad)),
          "the error names the first character that is no digit and its position",
          shown + " -> " + fuzz::escaped(decoded.error()));
    check(fuzz::is_utf8(decoded.error()), "the error text is valid UTF-8 whatever the input",
          fuzz::escaped(decoded.error()));
  } else if (text.size() != 64) {
    check(!decoded && decoded.error() == "Expected 32 bytes, got " + std::to_string(text.size() / 2),
          "a wrong length is refused with the byte count", shown);
  } else {
    check(decoded.has_value(), "64 hex digits decode", shown);
    std::string expected(text);
    for (char& c : expected) c = lower(c);
    check(api::to_hex(*decoded) == expected, "decoded bytes written back out give the digits in lower case",
          shown);
  }

  // Any 32 bytes survive the round trip through their hex form.
  api::Bytes32 bytes{};
  for (std::size_t i = 0; i < bytes.size() && i < size; ++i) bytes[i] = data[i];
  const std::string hex = api::to_hex(bytes);
  const auto back = api::hex_to_bytes(hex);
  check(hex.size() == 64 && back && *back == bytes, "bytes -> hex -> bytes is the identity", hex);
  return 0;
}
