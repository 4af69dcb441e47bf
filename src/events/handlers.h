// SPDX-License-Identifier: Apache-2.0
// What the miner does with the node's events: a new block wakes the workers, a reward or balance
// change of this wallet is shown; everything else is dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::events {

// Runs to completion without waiting for anything; the only shared effect is the new-block counter.
// Returns the height a new-block event announced when it moved the counter.
std::optional<std::uint64_t> handle_event(std::string_view type, std::string_view data,
                                          const std::string& wallet,
                                          std::atomic<std::uint64_t>& new_block_signal);

}  // namespace orvo::events
