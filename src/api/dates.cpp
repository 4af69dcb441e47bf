// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <limits>

#include "api/records.h"

namespace orvo::api {

namespace {

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : DAYS[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::expected<std::chrono::sys_time<std::chrono::nanoseconds>, std::string> parse_rfc3339(
    std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  bool ok = true;
  const auto number = [&](std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (at >= text.size() || text[at] < '0' || text[at] > '9') {
        ok = false;
        return 0;
      }
      value = value * 10 + (text[at++] - '0');
    }
    return value;
  };
  const auto expect = [&](std::string_view choices) {
    if (at < text.size() && choices.find(text[at]) != std::string_view::npos) {
      return text[at++];
    }
    ok = false;
    return '\0';
  };

  const int year = number(4);
  expect("-");
  const int month = number(2);
  expect("-");
  const int day = number(2);
  expect("Tt ");
  const int hour = number(2);
  expect(":");
  const int minute = number(2);
  expect(":");
  const int second = number(2);
  std::int64_t fraction_ns = 0;
  if (ok && at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) fraction_ns = fraction_ns * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) ok = false;
    for (std::size_t i = digits; i < 9; ++i) fraction_ns *= 10;
  }
  int offset_seconds = 0;
  if (ok) {
    const char sign = expect("Zz+-");
    if (sign == '+' || sign == '-') {
      const int offset_hour = number(2);
      expect(":");
      const int offset_minute = number(2);
      if (offset_hour > 23 || offset_minute > 59) ok = false;
      offset_seconds = (offset_hour * 3600 + offset_minute * 60) * (sign == '-' ? -1 : 1);
    }
  }
  if (!ok || at != text.size()) return std::unexpected(fmt::format("not an RFC 3339 date-time: {}", text));
  // Second 60 is a leap second; it is read as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::unexpected(fmt::format("date or time out of range: {}", text));
  }

  const sys_days date =
      year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  const std::int64_t seconds_utc = std::int64_t{date.time_since_epoch().count()} * 86400 + hour * 3600 +
                                   minute * 60 + second - offset_seconds;
  using Instant = sys_time<nanoseconds>;
  constexpr std::int64_t LIMIT = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (seconds_utc > LIMIT) return Instant::max();
  if (seconds_utc < -LIMIT) return Instant::min();
  return Instant{nanoseconds{seconds_utc * 1'000'000'000 + fraction_ns}};
}
}  // namespace orvo::api
