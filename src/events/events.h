// SPDX-License-Identifier: Apache-2.0
// The event stream of mining mode: one connection to the node's events, kept open for the whole run,
// through which a new block reaches the workers at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

namespace orvo::events {

// What the rest of the miner hears from the listener, on its thread. Each does nothing unless overridden.
class StreamEvents {
 public:
  virtual ~StreamEvents() = default;
  // After `new_block_signal` moved, with the height announced.
  virtual void new_block(std::uint64_t /*height*/) {}
  // The node answered the stream's request (true), or the stream ended (false).
  virtual void connected(bool /*up*/) {}
  // A reward to this wallet that names its solution.
  virtual void reward(std::uint64_t /*nonce*/, std::uint64_t /*block_height*/, double /*vlt*/) {}
};

// Runs until it finds `running_flag` cleared (then logs that it stopped) or until `stop` is requested
// (then it ends at once, silently, whatever it was waiting for). Reconnects every 5 seconds for as long
// as the stream fails. Each "new-block" event adds one to `new_block_signal`.
void start_sse_listener(const std::string& server, const std::string& wallet,
                        const std::atomic<bool>& running_flag, std::atomic<std::uint64_t>& new_block_signal,
                        std::stop_token stop, StreamEvents* events = nullptr);

}  // namespace orvo::events
