// SPDX-License-Identifier: Apache-2.0
// What a miner may expect of its hashes: the work unit's target makes a number of hashes per solution,
// the hash rate a time, the hashes done so far a number of solutions. Pure functions over numbers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace orvo::telemetry {

// A hash solves when, read as a 256-bit big-endian number, it is below the target: on average one hash
// in 2^256 / target does. 0 for a target of zero, which nothing meets.
double expected_hashes(const std::array<std::uint8_t, 32>& target);

// Seconds to a solution at `hashes_per_second`; 0 when either figure is unknown (0) or not finite.
double expected_seconds(double expected_hashes_per_solution, double hashes_per_second);

// "3 h 20 min": the largest unit and the next, rounded to the second: "45 s", "12 min 5 s", "2 d 3 h";
// a tenth of a second under ten, "0.4 s"; whole years past 365 days, "39802 years", "3.98e+07 years".
std::string format_duration(double seconds);
// "0.97 MH/s", "1500.00 MH/s"; below 0.01 MH/s "8.50 kH/s", "850 H/s".
std::string format_rate(double hashes_per_second);
// "about 3 h 20 min at 0.97 MH/s"; empty when there is no expected time.
std::string format_expected_time(double seconds, double hashes_per_second);

// The probability that a Poisson count of mean `mean` is at most `found`: how likely a miner that
// should have found `mean` solutions by now finds this few or fewer. 1 for a mean of 0.
double poisson_at_most(std::uint64_t found, double mean);

}  // namespace orvo::telemetry
