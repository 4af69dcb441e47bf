// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "status/status_detail.h"
#include "telemetry/outlook.h"

namespace orvo::status::detail {

Snapshot take_snapshot(const telemetry::Telemetry& telemetry, const BuildInfo& build,
                       const ProcessFacts& process, telemetry::Now now) {
  using telemetry::NodeRequest;
  using telemetry::SolutionOutcome;
  Snapshot s;
  s.build = build;
  s.now = now.unix_seconds;
  // Ages come from the monotonic clock; only the labels come from the wall clock, read once here.
  const auto label = [&](double steady_seconds) {
    return now.unix_seconds - (now.steady_seconds - steady_seconds);
  };
  s.uptime = std::max(0.0, now.steady_seconds - telemetry.start_steady_seconds());
  s.start_time = now.unix_seconds - s.uptime;
  s.worker_hashes.reserve(telemetry.worker_count());
  for (std::size_t i = 0; i < telemetry.worker_count(); ++i) {
    s.worker_hashes.push_back(telemetry.worker_hashes_value(i));
    s.total_hashes += s.worker_hashes.back();
  }
  s.hash_rate = telemetry.hash_rate();
  s.rate_history = telemetry.rate_history();
  for (telemetry::RatePoint& point : s.rate_history) point.seconds = label(point.seconds);
  for (std::size_t i = 0; i < telemetry::SOLUTION_OUTCOMES; ++i) {
    s.solutions[i] = telemetry.solutions(static_cast<SolutionOutcome>(i));
  }
  s.solutions_in_flight = telemetry.submissions_in_flight();
  s.solutions_waiting = telemetry.solutions_waiting();
  s.reward_vlt = telemetry.reward_vlt();
  s.block_height = telemetry.block_height();
  s.work_unit_time = telemetry.work_unit_time();
  for (std::size_t i = 0; i < telemetry::NODE_REQUESTS; ++i) {
    s.requests[i][0] = telemetry.requests(static_cast<NodeRequest>(i), true);
    s.requests[i][1] = telemetry.requests(static_cast<NodeRequest>(i), false);
  }
  s.node_up = telemetry.node_up();
  s.last_node_error = telemetry.last_node_error();
  s.event_stream_connected = telemetry.event_stream_connected();
  s.servers = telemetry.servers();
  s.active_server = telemetry.active_server();
  s.failovers = telemetry.failovers();
  s.returns = telemetry.returns();
  s.process = process;
  s.expected_hashes_per_solution = telemetry.expected_hashes_per_solution();
  s.expected_solutions = telemetry.expected_solutions();
  s.credits = telemetry.credits();
  return s;
}

// Prometheus text spells the special values NaN, +Inf and -Inf, where to_chars would write "nan"
// and "inf".
std::string sample_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Whole numbers that a double holds exactly read best in full, where the shortest form would give
  // 5e+06; anything else takes the shortest form that reads back the same.
  const bool whole = std::trunc(value) == value && std::fabs(value) < 0x1p53;
  // The buffer is ample: a whole number below 2^53 has at most 16 digits and a sign, and the
  // shortest form of any double is shorter than 64 characters.
  auto [end, ec] = whole ? std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed)
                         : std::to_chars(buffer, buffer + sizeof(buffer), value);
  return ec == std::errc{} ? std::string(buffer, end) : "NaN";
}

// Escapes the three characters that would end or break a quoted label value. The text is walked
// once, so added backslashes are not escaped again: a"b becomes a\"b. Other bytes pass unchanged.
std::string label_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Collects the exposition text in one string. It does not check the order of calls: a family's
// header has to come first, with its samples right after it. Labels arrive as finished text, so
// callers escape free text with label_value beforehand.
class MetricsWriter {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, std::string_view labels, double value) {
    put(name, labels, sample_value(value));
  }
  // Whole counts have their own overload because a double would round them above 2^53. Callers
  // wrap flags and literals in std::uint64_t, since a bool or an int would fit both overloads
  // equally well and not compile.
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    put(name, labels, std::to_string(value));
  }
  // A family of one sample without labels.
  template <class T>
  void single(std::string_view name, std::string_view type, std::string_view help, T value) {
    family(name, type, help);
    sample(name, "", value);
  }
  // Moves the text out, so it is the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  void put(std::string_view name, std::string_view labels, std::string_view value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      // Doubled braces print one brace, so the middle part yields the labels inside a single pair,
      // as in name{worker="0"} 5.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  std::string out_;
};

}  // namespace

std::string metrics_text(const Snapshot& s) {
  MetricsWriter w;
  w.single("orvo_hashes_total", "counter", "Nonces tried by every worker since the miner started.",
           s.total_hashes);
  w.family("orvo_worker_hashes_total", "counter", "Nonces tried by each worker since the miner started.");
  for (std::size_t i = 0; i < s.worker_hashes.size(); ++i) {
    w.sample("orvo_worker_hashes_total", fmt::format("worker=\"{}\"", i), s.worker_hashes[i]);
  }
  w.single("orvo_hash_rate", "gauge",
           "Hashes per second of every worker together over the last 5-second report, as the log shows it.",
           s.hash_rate);
  w.family("orvo_solutions_total", "counter",
           "Solutions by outcome: found by a worker; accepted or rejected by the node; failed (no answer); "
           "not submitted (queue full); unanswered when the miner stopped.");
  for (std::size_t i = 0; i < s.solutions.size(); ++i) {
    w.sample("orvo_solutions_total", fmt::format("outcome=\"{}\"", OUTCOME_LABELS[i]), s.solutions[i]);
  }
  w.single("orvo_solutions_in_flight", "gauge",
           "Solutions handed to the submission pipeline and not yet finished with: queued or being sent.",
           s.solutions_in_flight);
  w.single("orvo_solutions_waiting", "gauge",
           "Solutions held before they go out: waiting for the node's word on their work unit, or kept until "
           "it answers again. Found = the outcomes + in flight + waiting.",
           s.solutions_waiting);
  w.single("orvo_reward_vlt_total", "counter",
           fmt::format("VLT the node credited for accepted solutions; a reward that is negative or above {} "
                       "VLT is logged, not counted.",
                       telemetry::MAX_REWARD_VLT),
           s.reward_vlt);
  w.single("orvo_block_height", "gauge",
           "Height of the block the workers are hashing; 0 before the first work unit.", s.block_height);
  w.single("orvo_work_unit_timestamp_seconds", "gauge",
           "When the current work unit was fetched, in seconds since the epoch; 0 before the first.",
           s.work_unit_time);
  w.family("orvo_node_requests_total", "counter",
           "Requests to the node by request and outcome (success: the node answered as asked).");
  for (std::size_t i = 0; i < s.requests.size(); ++i) {
    for (std::size_t ok = 0; ok < 2; ++ok) {
      w.sample(
          "orvo_node_requests_total",
          fmt::format("request=\"{}\",outcome=\"{}\"", REQUEST_LABELS[i], ok == 0 ? "success" : "failure"),
          s.requests[i][ok]);
    }
  }
  w.single("orvo_node_up", "gauge",
           "1 when the node answered the last request for work (sync status or work unit), else 0; "
           "submissions and the event stream do not change it.",
           std::uint64_t{s.node_up});
  w.single("orvo_event_stream_connected", "gauge", "1 while the node's event stream is open, else 0.",
           std::uint64_t{s.event_stream_connected});
  // Only with backups: a single server is the node the other figures describe.
  if (s.servers.size() > 1) {
    w.family("orvo_node_active", "gauge",
             "1 for the server mining uses now, 0 for the others, in the order given (credentials hidden).");
    for (std::size_t i = 0; i < s.servers.size(); ++i) {
      w.sample("orvo_node_active", fmt::format("server=\"{}\"", label_value(s.servers[i].label)),
               std::uint64_t{i == s.active_server});
    }
    w.single("orvo_node_failovers_total", "counter", "Moves from a failing server to another one.",
             s.failovers);
    w.single("orvo_node_returns_total", "counter", "Moves back to a preferred server that answers again.",
             s.returns);
    w.family("orvo_server_requests_total", "counter",
             "Requests for work to each server by outcome (sync status and work units, the probes of "
             "servers not in use included; submissions are in orvo_node_requests_total).");
    for (const auto& server : s.servers) {
      for (const bool ok : {true, false}) {
        w.sample("orvo_server_requests_total",
                 fmt::format("server=\"{}\",outcome=\"{}\"", label_value(server.label),
                             ok ? "success" : "failure"),
                 ok ? server.requests_succeeded : server.requests_failed);
      }
    }
  }
  // The outlook.
  const double expected_seconds = telemetry::expected_seconds(s.expected_hashes_per_solution, s.hash_rate);
  if (expected_seconds > 0) {
    w.single("orvo_expected_solution_time_seconds", "gauge",
             "Expected time to a solution: the work unit's expected hashes per solution (2^256 / target) "
             "over the hash rate. Absent without a work unit or a rate.",
             expected_seconds);
  }
  w.single("orvo_expected_solutions_total", "counter",
           "Solutions the hashes done would find on average: each work unit's hashes over its expected "
           "hashes per solution. Against orvo_solutions_total{outcome=\"found\"} it gives the luck.",
           s.expected_solutions);
  w.single("orvo_solutions_credited_total", "counter",
           "Solutions whose reward the event stream announced to this wallet, with their nonce and height "
           "(those counted failed or unanswered that the node took after all included).",
           s.credits.credited);
  w.single("orvo_solutions_credited_after_giving_up_total", "counter",
           "Solutions counted failed or unanswered whose reward the event stream announced all the same.",
           s.credits.credited_after_giving_up);
  w.family("orvo_solutions_not_credited", "gauge",
           "Accepted solutions by what the event stream said of their reward: awaiting (accepted under "
           "60 s ago), uncredited (60 s with the stream connected and no reward announced), undecided "
           "(the stream was down meanwhile). A reward announced later takes one off.");
  w.sample("orvo_solutions_not_credited", "state=\"awaiting\"", s.credits.awaiting);
  w.sample("orvo_solutions_not_credited", "state=\"uncredited\"", s.credits.uncredited);
  w.sample("orvo_solutions_not_credited", "state=\"undecided\"", s.credits.undecided);
  w.single("orvo_workers", "gauge", "Mining workers of this run.", std::uint64_t{s.worker_hashes.size()});
  w.family("orvo_build_info", "gauge", "Version and hashing kernel of this miner; the value is always 1.");
  w.sample(
      "orvo_build_info",
      fmt::format("version=\"{}\",kernel=\"{}\"", label_value(s.build.version), label_value(s.build.kernel)),
      std::uint64_t{1});

  const ProcessFacts& p = s.process;
  if (p.cpu_seconds) {
    w.single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             *p.cpu_seconds);
  }
  if (p.resident_bytes) {
    w.single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", *p.resident_bytes);
  }
  if (p.virtual_bytes) {
    w.single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", *p.virtual_bytes);
  }
  if (p.open_fds) w.single("process_open_fds", "gauge", "Number of open file descriptors.", *p.open_fds);
  if (p.max_fds) w.single("process_max_fds", "gauge", "Maximum number of open file descriptors.", *p.max_fds);
  if (p.start_time_seconds) {
    w.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             *p.start_time_seconds);
  }
  return w.take();
}

namespace {

// What the hashes make of the work unit's target, luck over the run, and the rewards announced.
nlohmann::json outlook_json(const Snapshot& s) {
  using nlohmann::json;
  const double seconds = telemetry::expected_seconds(s.expected_hashes_per_solution, s.hash_rate);
  const std::uint64_t found = s.solutions[static_cast<std::size_t>(telemetry::SolutionOutcome::Found)];
  const auto or_null = [](bool known, double value) { return known ? json(value) : json(nullptr); };
  return {
      {"expected_hashes_per_solution",
       or_null(s.expected_hashes_per_solution > 0, s.expected_hashes_per_solution)},
      {"expected_seconds", or_null(seconds > 0, seconds)},
      {"expected_time_text",
       seconds > 0 ? json(telemetry::format_expected_time(seconds, s.hash_rate)) : json(nullptr)},
      {"expected_solutions", s.expected_solutions},
      // Found over expected: 1 is average luck. Nothing to compare with before any hash counted.
      {"luck", or_null(s.expected_solutions > 0, static_cast<double>(found) / s.expected_solutions)},
      {"luck_probability", telemetry::poisson_at_most(found, s.expected_solutions)},
      {"credits",
       {{"credited", s.credits.credited},
        {"credited_after_giving_up", s.credits.credited_after_giving_up},
        {"awaiting", s.credits.awaiting},
        {"uncredited", s.credits.uncredited},
        {"undecided", s.credits.undecided}}},
  };
}

}  // namespace

std::string status_json(const Snapshot& s) {
  using nlohmann::json;
  json solutions = json::object();
  for (std::size_t i = 0; i < s.solutions.size(); ++i)
    solutions[std::string(OUTCOME_LABELS[i])] = s.solutions[i];
  json requests = json::object();
  for (std::size_t i = 0; i < s.requests.size(); ++i) {
    requests[std::string(REQUEST_LABELS[i])] = {{"success", s.requests[i][0]}, {"failure", s.requests[i][1]}};
  }
  json history = json::array();
  for (const auto& point : s.rate_history) history.push_back({point.seconds, point.hashes_per_second});
  json last_error = nullptr;
  if (s.last_node_error) {
    last_error = {{"time", s.last_node_error->unix_seconds}, {"message", s.last_node_error->message}};
  }
  json servers = json::array();
  for (std::size_t i = 0; i < s.servers.size(); ++i) {
    const auto& server = s.servers[i];
    json error = nullptr;
    if (server.last_error)
      error = {{"time", server.last_error->unix_seconds}, {"message", server.last_error->message}};
    servers.push_back(
        {{"url", server.label},
         {"active", i == s.active_server},
         {"requests", {{"success", server.requests_succeeded}, {"failure", server.requests_failed}}},
         {"last_error", error}});
  }
  json document = {
      {"version", s.build.version},
      {"kernel", s.build.kernel},
      {"time", s.now},
      {"start_time", s.start_time},
      {"uptime_seconds", s.uptime},
      {"workers", s.worker_hashes.size()},
      {"hashes_total", s.total_hashes},
      {"worker_hashes", s.worker_hashes},
      {"hash_rate", s.hash_rate},
      {"rate_history", history},
      {"solutions", solutions},
      {"solutions_in_flight", s.solutions_in_flight},
      {"solutions_waiting", s.solutions_waiting},
      {"reward_vlt", s.reward_vlt},
      {"block_height", s.block_height},
      // Exact where JavaScript's numbers are not (above 2^53).
      {"block_height_text", std::to_string(s.block_height)},
      {"work_unit_time", s.work_unit_time > 0 ? json(s.work_unit_time) : json(nullptr)},
      {"node",
       {{"up", s.node_up},
        {"last_error", last_error},
        {"requests", requests},
        {"servers", servers},
        {"failovers", s.failovers},
        {"returns", s.returns}}},
      {"event_stream_connected", s.event_stream_connected},
  };
  document["outlook"] = outlook_json(s);
  // A node's error text may carry bytes that are not UTF-8: they become U+FFFD rather than end the reply.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool is_loopback_host(std::string_view host) {
  std::string_view name;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the bracket closes at index 4, and the three characters from index 1 are
    // "::1".
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    // Only a port may follow the bracket; "[::1]x" is refused.
    if (!rest.empty() && !rest.starts_with(':')) return false;
    port = rest.empty() ? rest : rest.substr(1);
    in6_addr address{};
    // inet_pton needs a terminated string, which a view does not promise, hence the copy. It
    // returns 1 only for a valid address.
    if (inet_pton(AF_INET6, std::string(name).c_str(), &address) != 1) return false;
    // A mapped address carries its IPv4 part in bytes 12 to 15, so byte 12 is the first octet: 127
    // in ::ffff:127.0.0.1.
    if (!IN6_IS_ADDR_LOOPBACK(&address) && !(IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127))
      return false;
  } else {
    // Without a colon the whole text is the name. An IPv6 address without brackets is cut at its
    // first colon, so "::1" leaves an empty name and is refused.
    const std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon + 1);
    in_addr address{};
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char may hold.
    const bool localhost = std::ranges::equal(name, std::string_view("localhost"), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) == b;
    });
    if (!localhost && (inet_pton(AF_INET, std::string(name).c_str(), &address) != 1 ||
                       (ntohl(address.s_addr) >> 24) != 127)) {
      return false;
    }
  }
  // An absent or empty port passes, since all_of is true for an empty range. Only digits are
  // checked, not the size of the number; "localhost:80:1" fails on its second colon.
  return std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
}

// The path must match an entry exactly, letter case included: "/metrics/" or a path with a query
// string still attached finds no route.
std::optional<Route> find_route(std::string_view path) {
  static constexpr std::pair<std::string_view, Route> ROUTES[] = {
      {"/", Route::Page},
      {"/metrics", Route::Metrics},
      {"/api/v1/status", Route::Status},
      {"/static/status.js", Route::Script},
      {"/static/status.css", Route::Style},
      {"/static/chart.js", Route::Chart},
      {"/static/icon.svg", Route::Icon},
  };
  for (const auto& [known, route] : ROUTES) {
    if (path == known) return route;
  }
  return std::nullopt;
}

}  // namespace orvo::status::detail
