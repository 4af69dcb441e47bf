// SPDX-License-Identifier: Apache-2.0
// The seams through which the tests of this module control time and thread creation. Nothing but
// this module and its tests includes this header.
#pragma once

#include <functional>
#include <thread>

#include "stats/stats.h"

namespace orvo::stats {

// The monitor's clock and pause; the public hash_rate_monitor uses the steady clock and an
// interruptible sleep.
struct MonitorClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Returns false when the stop ended the pause.
  std::function<bool(std::stop_token, std::chrono::steady_clock::duration)> pause;
};

void hash_rate_monitor(telemetry::Telemetry& telemetry, const std::atomic<bool>& running_flag,
                       std::stop_token stop, const MonitorClock& clock);

// Starts one thread running `body` with the thread's own stop token; throws std::system_error when
// the system refuses it, as the std::jthread constructor does.
using ThreadBody = std::function<void(std::stop_token)>;
using ThreadStarter = std::function<std::jthread(ThreadBody body)>;

void run_benchmark(std::size_t workers, std::uint64_t duration_seconds, std::uint8_t intensity,
                   const ThreadStarter& start_thread);

}  // namespace orvo::stats
