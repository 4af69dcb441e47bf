// SPDX-License-Identifier: Apache-2.0
// Who may read the status: the basic authentication check and the files it and TLS are set up from.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "status/status_detail.h"

namespace orvo::status::detail {

namespace {

// Strict RFC 4648 base64 with padding, as clients send basic credentials; nothing when it is not that.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> group{};
    std::size_t padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        group[j] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // a character after the padding
      group[j] = value(c);
      if (group[j] < 0) return std::nullopt;
    }
    const unsigned bits = static_cast<unsigned>(group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3]);
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// Whether the two texts are equal, in a time that depends on the length of `expected` alone: how much
// of a guess is right must not show in how long the answer takes.
bool equal_in_constant_time(std::string_view given, std::string_view expected) {
  unsigned char difference = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char other = given.empty() ? '\0' : given[i % given.size()];
    difference |= static_cast<unsigned char>(other ^ expected[i]);
  }
  return difference == 0;
}

}  // namespace

bool basic_credentials_match(std::string_view authorization, std::string_view user,
                             std::string_view password) {
  constexpr std::string_view SCHEME = "basic";
  if (authorization.size() <= SCHEME.size() ||
      !std::ranges::equal(authorization.substr(0, SCHEME.size()), SCHEME,
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) ||
      authorization[SCHEME.size()] != ' ') {
    return false;
  }
  std::string_view token = authorization.substr(SCHEME.size() + 1);
  while (token.starts_with(' ')) token.remove_prefix(1);
  while (token.ends_with(' ')) token.remove_suffix(1);
  const auto decoded = decode_base64(token);
  if (!decoded) return false;
  std::string expected;
  expected.reserve(user.size() + 1 + password.size());
  expected.append(user).append(":").append(password);
  return equal_in_constant_time(*decoded, expected);
}

std::expected<std::string, std::string> read_secret_file(const std::string& path, bool trim) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(path + ": " + std::strerror(errno));
  std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (file.bad()) return std::unexpected(path + ": cannot read it");
  if (trim) {
    // As Prometheus reads its password_file: the line's end is not part of the password.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    text.erase(0, start);
  }
  return text;
}

}  // namespace orvo::status::detail
