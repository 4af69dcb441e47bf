// SPDX-License-Identifier: Apache-2.0
// Internals of the HTTP transport shared by its files and its tests: a GET under limits of the caller's
// choice.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>

#include "http/http.h"

namespace orvo::http::detail {

// One GET on a connection of its own, under the given limits.
std::expected<Response, Error> get(const std::string& url, BodyPolicy policy, std::stop_token stop,
                                   const Limits& limits);

}  // namespace orvo::http::detail
