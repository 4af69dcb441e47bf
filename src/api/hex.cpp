// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "api/api.h"
#include "text/text.h"

namespace orvo::api {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<Bytes32, std::string> hex_to_bytes(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected("Odd number of digits");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    if (high < 0)
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", text::quoted_char(text, i), i));
    const int low = hex_digit(text[i + 1]);
    if (low < 0) {
      return std::unexpected(
          fmt::format("Invalid character {} at position {}", text::quoted_char(text, i + 1), i + 1));
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  Bytes32 out{};
  if (bytes.size() != out.size())
    return std::unexpected(fmt::format("Expected 32 bytes, got {}", bytes.size()));
  std::ranges::copy(bytes, out.begin());
  return out;
}

std::string to_hex(const Bytes32& bytes) {
  constexpr std::string_view DIGITS = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
  }
  return out;
}

}  // namespace orvo::api
