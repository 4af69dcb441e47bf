// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "stats/stats.h"
#include "stats/stats_detail.h"
#include "telemetry/outlook.h"
#include "util/interruptible.h"

namespace orvo::stats {

// Turns a growing hash count into a rate after each pause, logs it and passes it to the telemetry.
// The loop keeps the previous count and instant, and the report is worked out from the
// differences, so a pause that overruns does not distort the rate. Clock and pause are passed in,
// and the public overload supplies the real ones.
std::optional<MonitorReport> monitor_report(std::uint64_t count, std::uint64_t last_count,
                                            std::chrono::steady_clock::duration interval,
                                            std::chrono::steady_clock::duration uptime) {
  if (interval <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
  double seconds = std::chrono::duration<double>(interval).count();
  // The subtraction is unsigned, so `count` must not be below `last_count`.
  return MonitorReport{
      .rate = static_cast<double>(count - last_count) / seconds,
      .uptime = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(uptime).count()),
      .total = count,
  };
}

std::string format_monitor_line(const MonitorReport& report) {
  // 15,000,000 hashes in 5 s show as 3.00 MH/s and 180.00M TPM. Minutes do not roll over into
  // hours: 3725 s is 62m 5s.
  return fmt::format("⛏️  Mining │ {:.2f} MH/s │ {:.2f}M TPM │ Uptime: {}m {}s │ Total: {:.2f}M hashes",
                     report.rate / 1e6, report.rate * 60.0 / 1e6, report.uptime / 60, report.uptime % 60,
                     static_cast<double>(report.total) / 1e6);
}

bool expected_time_news(double told_seconds, double seconds) {
  if (!(seconds > 0)) return false;
  return !(told_seconds > 0) || seconds > 2 * told_seconds || seconds < told_seconds / 2;
}

namespace {

// The outlook at each report: the expected time when it is news, and the accepted solutions whose
// reward was not announced in time, each once.
void report_outlook(telemetry::Telemetry& telemetry, double rate, double& told_seconds) {
  const double seconds = telemetry::expected_seconds(telemetry.expected_hashes_per_solution(), rate);
  if (expected_time_news(told_seconds, seconds)) {
    told_seconds = seconds;
    spdlog::info("⏳ Expected time to a solution: {}", telemetry::format_expected_time(seconds, rate));
  }
  for (const std::uint64_t height : telemetry.settle_credits()) {
    spdlog::warn("⚠️  Solution for block #{} accepted but no reward to this wallet was announced",
                 height);
  }
}

}  // namespace

void hash_rate_monitor(telemetry::Telemetry& telemetry, const std::atomic<bool>& running_flag,
                       std::stop_token stop, const MonitorClock& clock) {
  std::uint64_t last_count = 0;
  auto last_instant = clock.now();
  auto start_instant = clock.now();
  double told_seconds = 0;  // the expected time last logged
  while (running_flag.load()) {
    if (!clock.pause(stop, MONITOR_INTERVAL)) return;
    std::uint64_t count = telemetry.total_hashes();
    auto now = clock.now();
    if (auto report = monitor_report(count, last_count, now - last_instant, now - start_instant)) {
      telemetry.report_rate(report->rate, telemetry::steady_now());
      spdlog::info("{}", format_monitor_line(*report));
      report_outlook(telemetry, report->rate, told_seconds);
    }
    last_count = count;
    last_instant = now;
  }
}

void hash_rate_monitor(telemetry::Telemetry& telemetry, const std::atomic<bool>& running_flag,
                       std::stop_token stop) {
  const MonitorClock steady{
      .now = [] { return std::chrono::steady_clock::now(); },
      .pause = [](std::stop_token token, std::chrono::steady_clock::duration d) { return sleep_for(token, d); },
  };
  hash_rate_monitor(telemetry, running_flag, stop, steady);
}

}  // namespace orvo::stats
