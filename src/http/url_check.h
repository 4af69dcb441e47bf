// SPDX-License-Identifier: Apache-2.0
// Which addresses a transfer can use, and how error texts show them.
#pragma once

#include <expected>
#include <string>

namespace orvo::http::detail {

// The address as error texts show it: parsed, with the scheme and host in lower case, a default port
// left out and the credentials redacted (redact_url). Refuses what no transfer could use, before any
// connection is tried, with the reason.
std::expected<std::string, std::string> display_url(const std::string& url);

}  // namespace orvo::http::detail
