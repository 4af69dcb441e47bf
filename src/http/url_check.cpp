// SPDX-License-Identifier: Apache-2.0
#include "http/url_check.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string_view>

#include "http/http.h"

namespace orvo::http {

namespace detail {

namespace {

// Lets a unique_ptr release the parser handle on every early return; unique_ptr never calls its
// deleter on null.
struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Text from curl_url_get belongs to libcurl's allocator, so it must go back through curl_free, not
// delete.
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// Null means the part is absent or could not be read; callers can't tell which.
CurlString url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(handle, part, &text, flags) != CURLUE_OK) return nullptr;
  return CurlString(text);
}

// RFC 3986: a letter, then letters, digits, '+', '-' and '.'.
bool is_scheme(std::string_view text) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The empty check must come first, since front() on an empty view is undefined.
  return !text.empty() && letter(text.front()) && std::ranges::all_of(text, [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

// Only `text` is folded, so `lower` must already be lower case or nothing matches.
bool equal_ignoring_case(std::string_view text, std::string_view lower) {
  return std::ranges::equal(text, lower,
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string unsupported_scheme(std::string_view scheme) {
  return fmt::format("unsupported scheme {}: only http:// and https:// are supported", scheme);
}

}  // namespace

std::expected<std::string, std::string> display_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected("out of memory");
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::unexpected("no scheme, expected http:// or https://");
  // The scheme is judged first: what is wrong with "file:///etc/passwd" is its scheme, not that it names
  // no host. A prefix that is no scheme at all is left to libcurl's parser below.
  if (const std::string_view scheme = std::string_view(url).substr(0, scheme_end);
      is_scheme(scheme) && !equal_ignoring_case(scheme, "http") && !equal_ignoring_case(scheme, "https")) {
    return std::unexpected(unsupported_scheme(scheme));
  }
  // libcurl reads "http:///x" as the host x; the address itself names no host.
  if (url.find_first_of("/?#", scheme_end + 3) == scheme_end + 3 || url.size() == scheme_end + 3) {
    return std::unexpected("no host");
  }
  // The flag makes libcurl parse schemes it doesn't support, so that the check below refuses them
  // with our own wording.
  if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(curl_url_strerror(rc));
  }
  const CurlString scheme = url_part(handle.get(), CURLUPART_SCHEME);
  const std::string_view scheme_text = scheme ? scheme.get() : "";
  if (scheme_text != "http" && scheme_text != "https")
    return std::unexpected(unsupported_scheme(scheme_text));
  const CurlString host = url_part(handle.get(), CURLUPART_HOST);
  if (!host || host.get()[0] == '\0') return std::unexpected("no host");
  std::string lower(host.get());
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Written back only when folding changed something; the whole address read next then carries the
  // lower-case host.
  if (lower != host.get()) curl_url_set(handle.get(), CURLUPART_HOST, lower.c_str(), 0);
  const CurlString whole = url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return std::unexpected("cannot be written back");
  return redact_url(whole.get());
}

// The parsed address, or nothing when libcurl cannot read it.
std::unique_ptr<CURLU, CurlUrlDeleter> parsed_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return handle;
}

// Judges the text alone and looks nothing up: a name other than localhost counts as another
// machine even if it resolves to 127.0.0.1. Taken by value because it is edited in place.
bool is_loopback_host(std::string host) {
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return std::tolower(c); });
  // libcurl answers localhost itself, with a loopback address, whatever the resolver says.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // An IPv6 host in a URL wears brackets, which inet_pton rejects: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // inet_pton takes no zone suffix either, so "fe80::1%eth0" is cut to "fe80::1".
  if (const std::size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
}

}  // namespace detail

// Runs the same test that Transfer::make applies before a request, and keeps only the error.
std::expected<void, std::string> check_url(const std::string& url) {
  auto display = detail::display_url(url);
  if (!display) return std::unexpected(std::move(display.error()));
  return {};
}

// A user name alone is enough. An address that can't be parsed gives false.
bool has_credentials(const std::string& url) {
  const auto handle = detail::parsed_url(url);
  if (!handle) return false;
  return detail::url_part(handle.get(), CURLUPART_USER) != nullptr ||
         detail::url_part(handle.get(), CURLUPART_PASSWORD) != nullptr;
}

// False doesn't imply encryption: loopback hosts and unparsable addresses give it too.
bool is_plain_http_to_another_machine(const std::string& url) {
  const auto handle = detail::parsed_url(url);
  if (!handle) return false;
  const auto scheme = detail::url_part(handle.get(), CURLUPART_SCHEME);
  const auto host = detail::url_part(handle.get(), CURLUPART_HOST);
  return scheme && host && std::string_view(scheme.get()) == "http" && !detail::is_loopback_host(host.get());
}

std::string redact_url(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t scheme_end = url.find("://");
  // A "://" after the '@' is not the scheme's, so masking then starts at 0, as it does without a
  // scheme: "u:p@h" becomes "***@h".
  const std::size_t userinfo = scheme_end != std::string_view::npos && scheme_end < at ? scheme_end + 3 : 0;
  std::string out(url.substr(0, userinfo));
  out += "***";
  out += url.substr(at);
  return out;
}

std::string normalize_server_url(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

}  // namespace orvo::http
