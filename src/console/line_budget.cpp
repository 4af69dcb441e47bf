// SPDX-License-Identifier: Apache-2.0
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "console/console.h"

namespace orvo::console {

// Limits how many solution lines reach the log, with a token bucket refilled from the times its
// callers pass in. A line either spends a token and may be written, or is counted, after which
// admit lets flush decide whether a summary is due. The start of the counting is the shared
// switch: while it is set no line is admitted, and only flush clears it.
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // For 1234567 the commas go before i = 1 and i = 4, where 6 and 3 digits remain.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

LineBudget::LineBudget(std::size_t per_second, Clock::duration period)
    : per_second_(static_cast<double>(per_second)),
      period_(period),
      tokens_(static_cast<double>(per_second)) {}

bool LineBudget::admit(SolutionLine line, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    if (refilled_) {
      const double elapsed = std::chrono::duration<double>(now - *refilled_).count();
      // Idle time saves up one second's burst at most: at 5 a second, 2 tokens become 4 after 0.4
      // s, but 5 after 2 s.
      tokens_ = std::min(per_second_, tokens_ + std::max(0.0, elapsed) * per_second_);
    }
    refilled_ = now;
    // While a summary is being counted, every line of the period goes into it: its figures stay whole.
    if (!counting_since_ && tokens_ >= 1.0) {
      tokens_ -= 1.0;
      return true;
    }
    if (!counting_since_) counting_since_ = now;
    ++counted_[static_cast<std::size_t>(line)];
  }
  // flush locks the same non-recursive mutex, so the block above must have released it.
  flush(now);
  return false;
}

bool LineBudget::flush(Clock::time_point now, bool all) {
  std::array<std::uint64_t, 4> counts{};
  Clock::duration over{};
  {
    std::lock_guard lock(mutex_);
    if (!counting_since_ || (!all && now - *counting_since_ < period_)) return false;
    over = now - *counting_since_;
    counts = std::exchange(counted_, {});
    counting_since_.reset();
  }
  // Whole seconds, rounded down; a forced flush within the first second reads 1, not 0.
  spdlog::info("{}", summary(counts, std::max<std::int64_t>(
                                         1, std::chrono::duration_cast<std::chrono::seconds>(over).count())));
  return true;
}

std::string LineBudget::summary(const std::array<std::uint64_t, 4>& counts, std::int64_t seconds) {
  const auto count = [&counts](SolutionLine line) { return counts[static_cast<std::size_t>(line)]; };
  std::string text = "💎 " + grouped(count(SolutionLine::Found)) + " more solutions found in the last " +
                     std::to_string(seconds) + " s";
  std::string outcomes;
  for (const auto& [line, name] : {std::pair{SolutionLine::Accepted, "accepted"},
                                   std::pair{SolutionLine::Rejected, "rejected by the node"},
                                   std::pair{SolutionLine::Failed, "failed here"}}) {
    if (count(line) == 0) continue;
    outcomes += (outcomes.empty() ? "" : ", ") + grouped(count(line)) + " " + name;
  }
  if (!outcomes.empty()) text += "; " + outcomes;
  return text;
}

}  // namespace orvo::console
