// SPDX-License-Identifier: Apache-2.0
#include "telemetry/outlook.h"

#include <cmath>
#include <cstdio>

namespace orvo::telemetry {

double expected_hashes(const std::array<std::uint8_t, 32>& target) {
  // A double keeps the 53 leading bits, which is all a figure shown to a person or a rate needs.
  double value = 0;
  for (const std::uint8_t byte : target) value = value * 256.0 + byte;
  return value > 0 ? std::ldexp(1.0, 256) / value : 0.0;
}

double expected_seconds(double expected_hashes_per_solution, double hashes_per_second) {
  if (!(expected_hashes_per_solution > 0) || !(hashes_per_second > 0)) return 0;
  const double seconds = expected_hashes_per_solution / hashes_per_second;
  return std::isfinite(seconds) ? seconds : 0;
}

namespace {

std::string printed(const char* format, auto... values) {
  char buffer[96];
  const int n = std::snprintf(buffer, sizeof(buffer), format, values...);
  return n < 0 ? std::string() : std::string(buffer, std::min<std::size_t>(n, sizeof(buffer) - 1));
}

}  // namespace

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounded to the smaller of the two units shown, so that 59.6 s reads "1 min 0 s", never "60 s".
  constexpr double MINUTE = 60, HOUR = 3600, DAY = 86400;
  // Under ten seconds a tenth still tells something (an easy target, a test node).
  if (seconds < 9.95) return printed("%.1f s", seconds);
  if (std::round(seconds) < MINUTE) return printed("%.0f s", std::round(seconds));
  if (std::round(seconds) < HOUR) {
    const double whole = std::round(seconds);
    return printed("%.0f min %.0f s", std::floor(whole / MINUTE), std::fmod(whole, MINUTE));
  }
  if (std::round(seconds / MINUTE) * MINUTE < DAY) {
    const double minutes = std::round(seconds / MINUTE);
    return printed("%.0f h %.0f min", std::floor(minutes / 60), std::fmod(minutes, 60));
  }
  const double hours = std::round(seconds / HOUR);
  if (hours < 365 * 24) return printed("%.0f d %.0f h", std::floor(hours / 24), std::fmod(hours, 24));
  // Past a year the days and hours are noise: years, three digits, in full while they read well.
  const double years = seconds / (365.25 * DAY);
  return years < 1e6 ? printed("%.0f years", years) : printed("%.2e years", years);
}

std::string format_rate(double hashes_per_second) {
  // In MH/s as the monitor's line says it, while two decimals show anything.
  if (hashes_per_second >= 1e4) return printed("%.2f MH/s", hashes_per_second / 1e6);
  if (hashes_per_second >= 1e3) return printed("%.2f kH/s", hashes_per_second / 1e3);
  return printed("%.0f H/s", hashes_per_second);
}

std::string format_expected_time(double seconds, double hashes_per_second) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return {};
  return "about " + format_duration(seconds) + " at " + format_rate(hashes_per_second);
}

double poisson_at_most(std::uint64_t found, double mean) {
  if (!(mean > 0)) return 1;
  if (!std::isfinite(mean)) return 0;
  // Terms in logarithms, so that neither e^-mean nor mean^k / k! leaves the range of a double. Away
  // from the mean they only shrink: the sum runs from `found` away from it and stops once a term no
  // longer changes it. Above the mean, the tail beyond `found` is the smaller sum to take.
  const double log_mean = std::log(mean);
  const auto term = [&](double k) { return std::exp(k * log_mean - mean - std::lgamma(k + 1)); };
  double sum = 0;
  const double top = static_cast<double>(found);
  if (top < mean) {
    for (double k = top; k >= 0; --k) {
      const double t = term(k);
      sum += t;
      if (t <= sum * 1e-17) break;
    }
    return std::min(1.0, sum);
  }
  for (double k = top + 1;; ++k) {
    const double t = term(k);
    sum += t;
    if (t <= sum * 1e-17) break;
  }
  return std::max(0.0, 1.0 - sum);
}

}  // namespace orvo::telemetry
