// SPDX-License-Identifier: Apache-2.0
// The listener's loop with its pause as a parameter, so that tests need not wait for real pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "events/events.h"

namespace orvo::events {

inline constexpr std::chrono::seconds SSE_RETRY_DELAY{5};

void run_sse_listener(const std::string& server, const std::string& wallet,
                      const std::atomic<bool>& running_flag, std::atomic<std::uint64_t>& new_block_signal,
                      std::stop_token stop, std::chrono::steady_clock::duration retry_delay,
                      StreamEvents* events = nullptr);

}  // namespace orvo::events
