// SPDX-License-Identifier: Apache-2.0
// Everything the program prints: the colour decision, styled plain output, the logger and the banner.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvo::console {

// The colour decision, taken once from the environment and standard output: colour only on a terminal
// that supports it, never with NO_COLOR set and non-empty, off with CLICOLOR=0, forced by CLICOLOR_FORCE.
struct ColourEnvironment {
  bool stdout_is_tty = false;
  const char* term = nullptr;
  const char* no_color = nullptr;
  const char* clicolor = nullptr;
  const char* clicolor_force = nullptr;
};
bool colour_wanted(const ColourEnvironment& env);
ColourEnvironment current_colour_environment();

// Decides the colour mode and installs the global logger (one whole, flushed line per record on
// standard output; a record of several lines, joined by line feeds, prints each with its own time stamp
// and level, and no other thread's line comes between them). Called once, before anything is printed.
void init(bool colour);
bool colour_enabled();

// The lines a record of the logger prints: its text cut at each line feed (the whole text where there is
// none; an empty line before a leading or after a trailing line feed).
std::vector<std::string_view> record_lines(std::string_view text);

enum class Style { Bold, Dim, Cyan, CyanBold, Green, GreenBold };

// `text` wrapped in the escape codes of `style` when colour is enabled, unchanged otherwise.
std::string styled(std::string_view text, Style style);

// Writes `text` to standard output at once, as one write.
void print(std::string_view text);

void print_banner();

// The line, with its line feed, that ends the run on standard error after `error`. Only a thread the
// system refused (std::system_error with errc::resource_unavailable_try_again, as std::thread throws)
// reads "Error: cannot start a thread: …"; anything else reads "Error: " and the exception's text.
std::string fatal_error_line(const std::exception& error);

// A line a solution gives: found, and its one outcome.
enum class SolutionLine : std::size_t { Found, Accepted, Rejected, Failed };

// Keeps the log readable whatever the target: up to `per_second` solution lines a second (a burst of as
// many) are written one by one; beyond that they are counted, and one line every `period` sums them.
// Thread-safe; takes the time as an argument.
class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineBudget(std::size_t per_second = 5, Clock::duration period = std::chrono::seconds(5));

  // Whether this line is written now. When not, it is counted, and the summary is logged once due.
  bool admit(SolutionLine line, Clock::time_point now);
  // Logs the summary of what was counted when one is due by `now`, or whatever is counted (`all`, at the
  // stop). Returns whether it logged one.
  bool flush(Clock::time_point now, bool all = false);
  // The summary line of these counts (by SolutionLine) over `seconds`.
  static std::string summary(const std::array<std::uint64_t, 4>& counts, std::int64_t seconds);

 private:
  const double per_second_;
  const Clock::duration period_;
  std::mutex mutex_;
  double tokens_;
  std::optional<Clock::time_point> refilled_;
  std::array<std::uint64_t, 4> counted_{};
  std::optional<Clock::time_point> counting_since_;
};

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t value);

}  // namespace orvo::console
