// SPDX-License-Identifier: Apache-2.0
// Server addresses as a user types them after --server: normalising and the transport's address check.
// - normalising only removes trailing slashes, and a second pass changes nothing;
// - the check never throws, and gives the same answer twice;
// - an address it takes has the scheme http or https (any case): nothing else is ever contacted;
// - an address with another scheme before "://" is refused for that scheme, named as it was typed,
//   whatever else is wrong with it;
// - every endpoint address built from a base it takes is taken too, so a request never fails on an
//   address the miner built itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http/http.h"

namespace {

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// RFC 3986: a letter, then letters, digits, '+', '-' and '.'.
bool is_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !letter(text.front())) return false;
  for (const char c : text) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

constexpr std::string_view ENDPOINTS[] = {
    "/api/v1/mining/challenge",
    "/api/v1/status",
    "/api/v1/mining/submit",
    "/api/v1/events?wallet_address=vlt1qexample",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo;
  using fuzz::check;
  std::string_view typed(reinterpret_cast<const char*>(data), size);
  // A command-line argument ends at the first NUL.
  typed = typed.substr(0, typed.find('\0'));
  const std::string shown = fuzz::escaped(typed.substr(0, 120));

  const std::string base = http::normalize_server_url(typed);
  check(!base.ends_with('/'), "a normalised address has no trailing slash", shown);
  check(typed.starts_with(base) && typed.find_first_not_of('/', base.size()) == std::string_view::npos,
        "normalising only removes trailing slashes", shown);
  check(http::normalize_server_url(base) == base, "normalising twice changes nothing", shown);

  const std::string as_typed(typed);
  const auto verdict = http::check_url(as_typed);
  const auto second = http::check_url(as_typed);
  check(verdict.has_value() == second.has_value() && (verdict || verdict.error() == second.error()),
        "the address check gives the same answer twice", shown);
  if (verdict) {
    // libcurl also takes one or three slashes after the scheme ("http:/host"); the scheme is what matters.
    check(starts_with_ignoring_case(typed, "http:") || starts_with_ignoring_case(typed, "https:"),
          "only http and https addresses are taken", shown);
  } else {
    check(!verdict.error().empty(), "a refused address comes with a reason", shown);
  }
  if (const std::size_t scheme_end = typed.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view scheme = typed.substr(0, scheme_end);
    if (is_scheme(scheme) && !starts_with_ignoring_case(typed, "http://") &&
        !starts_with_ignoring_case(typed, "https://")) {
      check(!verdict && verdict.error().starts_with("unsupported scheme " + std::string(scheme) + ":"),
            "another scheme is refused for its scheme, named as typed",
            shown + (verdict ? "" : ": " + verdict.error()));
    }
  }

  if (http::check_url(base)) {
    for (const std::string_view endpoint : ENDPOINTS) {
      const std::string url = base + std::string(endpoint);
      const auto taken = http::check_url(url);
      check(taken.has_value(), "an endpoint built on a usable base is usable",
            fuzz::escaped(url) + ": " + (taken ? "" : taken.error()));
    }
  }
  return 0;
}
