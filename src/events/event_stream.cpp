#include "events/event_stream.h"

#include <algorithm>
#include <vector>

#include "api/api.h"
#include "api/http.h"

namespace orvo::events {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

}  // namespace

std::string percent_encode(std::string_view text) {
  constexpr char HEX_DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(HEX_DIGITS[byte >> 4]);
      out.push_back(HEX_DIGITS[byte & 0x0F]);
    }
  }
  return out;
}

std::string events_url(std::string_view server, std::string_view wallet) {
  return api::normalize_server_url(server) + "/api/v1/events?wallet_address=" + percent_encode(wallet);
}

// Catches what would otherwise fail on every attempt in the same way: a server given without its
// scheme, another scheme, no host, a port that is no port. Anything subtler is the transport's to report.
std::expected<void, std::string> check_stream_url(std::string_view url) {
  const auto invalid = [](std::string_view detail) {
    return std::unexpected("invalid parameter: " + std::string(detail));
  };
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; })) {
    return invalid("the URL contains a space or a control character");
  }
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return invalid("relative URL without a scheme");
  }
  const std::string_view scheme = url.substr(0, scheme_end);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) {
    return invalid("unsupported URL scheme: " + std::string(scheme));
  }
  std::string_view authority = url.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return invalid("unterminated IPv6 address");
    }
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return invalid("unexpected text after the IPv6 address");
      }
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") {
    return invalid("empty host");
  }
  if (!port.empty()) {
    const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return invalid("invalid port number");
    }
  }
  return {};
}

void read_event_stream(const std::string& url, const std::function<Flow(const SseItem&)>& on_item,
                       std::stop_token stop) {
  // Leaving from inside a callback must close the transfer, so it runs on a stop source of its own
  // that the caller's stop also triggers.
  std::stop_source transfer_stop;
  const std::stop_callback forward_stop(stop, [&transfer_stop] { transfer_stop.request_stop(); });
  bool left = false;
  const auto deliver = [&](const SseItem& item) {
    if (left) {
      return;
    }
    if (on_item(item) == Flow::Leave) {
      left = true;
      transfer_stop.request_stop();
    }
  };

  SseParser parser([&](SseItem item) {
    if (!stop.stop_requested()) {
      deliver(item);
    }
  });
  static const std::vector<std::string> HEADERS = {"Accept: text/event-stream", "Cache-Control: no-cache"};
  const auto result = http::stream_get(
      url, HEADERS, [&](std::string_view bytes) { parser.feed(bytes); }, transfer_stop.get_token());
  // The stream is over whatever happened: an event still waiting for its empty line is never shown.
  parser.finish();

  if (left) {
    return;
  }
  if (stop.stop_requested()) {
    deliver(SseEnd{});
    return;
  }
  if (result) {
    deliver(SseError{"eof"});
  } else if (result.error().kind == http::ErrorKind::HttpStatus) {
    deliver(SseError{"unexpected response: " + http::status_text(result.error().status)});
  } else {
    deliver(SseError{result.error().message});
  }
}

}  // namespace orvo::events
