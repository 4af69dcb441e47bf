// The event stream of mining mode: one connection to the node's events, kept open for the whole run,
// through which a new block reaches the workers at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "telemetry/telemetry.h"

namespace orvo::events {

// Runs until it finds `running_flag` cleared (then logs that it stopped) or until `stop` is requested
// (then it ends at once, silently, whatever it was waiting for). Reconnects every 5 seconds for as long
// as the stream fails. Each "new-block" event adds one to `new_block_signal`. `telemetry`, when given,
// is told whether the stream is open.
void start_sse_listener(const std::string& server, const std::string& wallet,
                        const std::atomic<bool>& running_flag, std::atomic<std::uint64_t>& new_block_signal,
                        std::stop_token stop, telemetry::Telemetry* telemetry = nullptr);

}  // namespace orvo::events
