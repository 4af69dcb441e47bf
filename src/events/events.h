// SPDX-License-Identifier: Apache-2.0
// The event stream of mining mode: one connection to the node's events, kept open for the whole run,
// through which a new block reaches the workers at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace orvo::events {

// What the rest of the miner wants to hear from the listener, called on its thread; each may be empty.
struct ListenerHooks {
  std::function<void(std::uint64_t height)>
      new_block;  // after `new_block_signal` moved, with the height announced
  std::function<void(bool)>
      connected;  // the node answered the stream's request (true), the stream ended (false)
  // A reward to this wallet that names its solution: nonce, block height, VLT.
  std::function<void(std::uint64_t nonce, std::uint64_t block_height, double vlt)> reward;
};

// Runs until it finds `running_flag` cleared (then logs that it stopped) or until `stop` is requested
// (then it ends at once, silently, whatever it was waiting for). Reconnects every 5 seconds for as long
// as the stream fails. Each "new-block" event adds one to `new_block_signal`.
void start_sse_listener(const std::string& server, const std::string& wallet,
                        const std::atomic<bool>& running_flag, std::atomic<std::uint64_t>& new_block_signal,
                        std::stop_token stop, const ListenerHooks& hooks = {});

}  // namespace orvo::events
