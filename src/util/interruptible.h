// SPDX-License-Identifier: Apache-2.0
// Waits that end early when their thread is asked to stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvo {

// Sleeps for `duration` unless `stop` is requested first; returns false when the stop ended the wait.
inline bool sleep_for(std::stop_token stop, std::chrono::steady_clock::duration duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace orvo
