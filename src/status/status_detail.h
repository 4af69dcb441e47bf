// SPDX-License-Identifier: Apache-2.0
// The status endpoint's pure parts, private to the module and its tests: the facts of one request, the
// two renderings of them, the reading of /proc and the routes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/status.h"
#include "telemetry/telemetry.h"

namespace orvo::status::detail {

// The process's own figures, as Prometheus's process_* metrics name them; a figure /proc did not give
// is left out.
struct ProcessFacts {
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> start_time_seconds;  // since the epoch
  std::optional<double> open_fds;
  std::optional<double> max_fds;
};

// Everything one reply shows, read from the telemetry once, so that a rendering agrees with itself: the
// total is the sum of the worker counts it lists.
struct Snapshot {
  BuildInfo build;
  double now = 0;  // seconds since the epoch
  // Measured on the monotonic clock; the start time and the history's times are labelled from `now`.
  double uptime = 0;
  double start_time = 0;
  std::vector<std::uint64_t> worker_hashes;
  std::uint64_t total_hashes = 0;
  double hash_rate = 0;
  std::vector<telemetry::RatePoint> rate_history;  // in seconds since the epoch
  std::array<std::uint64_t, telemetry::SOLUTION_OUTCOMES> solutions{};
  std::uint64_t solutions_in_flight = 0;
  std::uint64_t solutions_waiting = 0;
  double reward_vlt = 0;
  std::uint64_t block_height = 0;
  double work_unit_time = 0;
  // [request][0] succeeded, [request][1] failed
  std::array<std::array<std::uint64_t, 2>, telemetry::NODE_REQUESTS> requests{};
  bool node_up = false;
  std::optional<telemetry::NodeError> last_node_error;
  bool event_stream_connected = false;
  // The servers in order of preference, which one mining uses, and how often it moved.
  std::vector<telemetry::ServerState> servers;
  std::size_t active_server = 0;
  std::uint64_t failovers = 0;
  std::uint64_t returns = 0;
  ProcessFacts process;
  // The outlook: the current unit's expected hashes per solution (0: none known), the solutions the
  // hashes done would have found on average, and the rewards announced against the solutions accepted.
  double expected_hashes_per_solution = 0;
  double expected_solutions = 0;
  telemetry::CreditCounts credits;
};

Snapshot take_snapshot(const telemetry::Telemetry& telemetry, const BuildInfo& build,
                       const ProcessFacts& process, telemetry::Now now);

// The Prometheus text format, version 0.0.4.
inline constexpr std::string_view METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";
std::string metrics_text(const Snapshot& snapshot);
std::string status_json(const Snapshot& snapshot);

// The label values, in the order of the telemetry's enumerations.
inline constexpr std::array<std::string_view, telemetry::SOLUTION_OUTCOMES> OUTCOME_LABELS = {
    "found", "accepted", "rejected", "failed", "not_submitted", "unanswered"};
inline constexpr std::array<std::string_view, telemetry::NODE_REQUESTS> REQUEST_LABELS = {
    "sync_status", "challenge", "submit"};

// A sample value as Prometheus reads it: integers in full, other numbers in the shortest form that reads
// back the same, NaN, +Inf and -Inf.
std::string sample_value(double value);
// A label value between its double quotes: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text);

// /proc/self/stat: the fields after the command name, which may itself hold spaces and parentheses.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);
// The soft limit of "Max open files" in /proc/self/limits; none when it is "unlimited".
std::optional<std::uint64_t> parse_max_open_files(std::string_view text);
// Reads this process's figures from /proc.
ProcessFacts read_process_facts();

// Whether a request's Host header names this machine's loopback: "localhost" (in any case), an address
// of 127.0.0.0/8, "[::1]" or "[::ffff:127.x.y.z]", each with or without a port. A server bound to
// loopback serves only these, so that a web page cannot read it through a name of its own that resolves
// to 127.0.0.1 (DNS rebinding).
bool is_loopback_host(std::string_view host);

// Whether an Authorization header's value is basic authentication ("Basic", in any case, and the
// base64 of USER:PASSWORD) with this user and password, compared in constant time.
bool basic_credentials_match(std::string_view authorization, std::string_view user,
                             std::string_view password);
// A file's text; with `trim`, without the white space around it (a password file's line end).
std::expected<std::string, std::string> read_secret_file(const std::string& path, bool trim);

enum class Route { Page, Metrics, Status, Script, Style, Chart, Icon };
std::optional<Route> find_route(std::string_view path);

}  // namespace orvo::status::detail
