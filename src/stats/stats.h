// SPDX-License-Identifier: Apache-2.0
// The live hash-rate report of mining mode and the benchmark mode.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "telemetry/telemetry.h"

namespace orvo::stats {

inline constexpr std::uint64_t BENCHMARK_NONCE_SPACING = 10'000;
inline constexpr std::uint64_t BENCHMARK_NONCES_PER_INTENSITY = 1'000;
inline constexpr std::chrono::seconds MONITOR_INTERVAL{5};

// Runs the benchmark on `workers` threads for `duration_seconds` each and prints its results. The
// threads are started one at a time and hash only once all of them run. Throws std::system_error when
// the system refuses a thread; the workers already started then end without hashing.
void run_benchmark(std::size_t workers, std::uint64_t duration_seconds, std::uint8_t intensity);

struct BenchmarkResults {
  double elapsed_seconds = 0;
  std::uint64_t total = 0;
  std::size_t workers = 1;
};
// The five result records, one message each, and the two closing lines of plain output.
std::vector<std::string> format_benchmark_records(const BenchmarkResults& results);
std::string format_benchmark_footer(const BenchmarkResults& results);

// Whether `elapsed` is at least `seconds` whole seconds; exact for every 64-bit count of seconds.
bool lasted_at_least(std::chrono::steady_clock::duration elapsed, std::uint64_t seconds);

struct MonitorReport {
  double rate = 0;          // hashes per second over the last interval
  std::uint64_t uptime = 0;  // whole seconds since the monitor started
  std::uint64_t total = 0;
};
// None when the interval is not greater than zero.
std::optional<MonitorReport> monitor_report(std::uint64_t count, std::uint64_t last_count,
                                            std::chrono::steady_clock::duration interval,
                                            std::chrono::steady_clock::duration uptime);
std::string format_monitor_line(const MonitorReport& report);
// Whether an expected time to a solution is worth a line: the first one known, or one more than twice
// or less than half the one last told. None when there is no expected time (0).
bool expected_time_news(double told_seconds, double seconds);

// Every five seconds: logs the rate of every worker's hashes together over the last interval and reports
// it to `telemetry`. Ends when `running_flag` is found clear or `stop` is requested.
void hash_rate_monitor(telemetry::Telemetry& telemetry, const std::atomic<bool>& running_flag,
                       std::stop_token stop);

}  // namespace orvo::stats
