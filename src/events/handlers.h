// SPDX-License-Identifier: Apache-2.0
// What the miner does with the node's events: a new block wakes the workers, a reward or balance
// change of this wallet is shown; everything else is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::events {

// A reward announced to this wallet, when the event names both its nonce and its block's height.
struct RewardNotice {
  std::uint64_t nonce = 0;
  std::uint64_t block_height = 0;
  double vlt = 0;
};

// Runs to completion without waiting for anything; the only shared effect is the new-block counter.
// Returns the height a new-block event announced when it moved the counter.
std::optional<std::uint64_t> handle_event(std::string_view type, std::string_view data,
                                          const std::string& wallet,
                                          std::atomic<std::uint64_t>& new_block_signal,
                                          const std::function<void(const RewardNotice&)>& on_reward = {});

}  // namespace orvo::events
