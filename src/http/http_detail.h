// SPDX-License-Identifier: Apache-2.0
// Internals of the HTTP transport shared by its files and its tests: the limits a REST transfer runs
// under, and a GET under limits of the caller's choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "http/http.h"

namespace orvo::http::detail {

struct Limits {
  long connect_timeout_seconds = CONNECT_TIMEOUT_SECONDS;
  // A transfer fails once no byte has moved in either direction for this long; zero: never.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(STALL_TIMEOUT_SECONDS);
  std::size_t max_body_bytes = MAX_BODY_BYTES;
  long max_redirects = MAX_REST_REDIRECTS;
};

// One GET on a connection of its own, under the given limits.
std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop,
                                   const Limits& limits);

}  // namespace orvo::http::detail
