// SPDX-License-Identifier: Apache-2.0
// One connection to a node's event stream, read as server-sent events.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "events/sse_parser.h"

namespace orvo::events {

// `server` normalised, the events path, and the wallet as a query value.
std::string events_url(std::string_view server, std::string_view wallet);

// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(std::string_view text);

// Whether the stream client can use `url` at all: an http or https address with a host. The error
// reads "invalid parameter: " and what is wrong.
std::expected<void, std::string> check_stream_url(std::string_view url);

enum class Flow { Continue, Leave };

// Opens `url` (a GET asking for text/event-stream, no timeouts, at most 16 redirects) and gives each
// item to `on_item` as it arrives. The stream's last item is an error ("eof" when the node ends the
// stream, "unexpected response: 404 Not Found" for a reply that is not a success, the transport's
// message for a failed or broken connection) or, when `stop` is requested, end. After `on_item`
// answers Leave nothing more is delivered. Returns once the connection is closed.
// `on_open`, when given, is called once the node has answered with a 2xx head.
void read_event_stream(const std::string& url, const std::function<Flow(const SseItem&)>& on_item,
                       std::stop_token stop, const std::function<void()>& on_open = {});

}  // namespace orvo::events
