// SPDX-License-Identifier: Apache-2.0
#include "events/event_stream.h"

#include "api/api.h"
#include "http/http.h"

namespace orvo::events {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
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
  return http::normalize_server_url(server) + "/api/v1/events?wallet_address=" + percent_encode(wallet);
}

// Catches what would otherwise fail on every attempt in the same way, with the transport's own judgement
// of an address: a server given without its scheme, another scheme, an address that does not parse.
std::expected<void, std::string> check_stream_url(std::string_view url) {
  if (auto usable = http::check_url(std::string(url)); !usable) {
    return std::unexpected("invalid parameter: " + usable.error());
  }
  return {};
}

void read_event_stream(const std::string& url, const std::function<Flow(const SseItem&)>& on_item,
                       std::stop_token stop, const std::function<void()>& on_open) {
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
      url, HEADERS, [&](std::string_view bytes) { parser.feed(bytes); }, transfer_stop.get_token(), on_open);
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
  } else {
    deliver(SseError{result.error().message});
  }
}

}  // namespace orvo::events
