// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "status/status_detail.h"
#include "telemetry/outlook.h"

namespace orvo::status::detail {
namespace {

using telemetry::NodeRequest;
using telemetry::SolutionOutcome;

// A run in progress of three workers (`t` counts for three): every kind of solution outcome and request, a
// reward, a work unit, an error from the node and some rate history; a unit of 1000 expected hashes per
// solution hashed throughout, one accepted solution credited and one awaiting its reward.
Snapshot filled_snapshot(telemetry::Telemetry& t) {
  // The target is set ahead of the hashes, so all of them count against it: 1000 + 2500 + 7 = 3507
  // hashes at 1000 per solution make 3.507 expected solutions.
  t.work_target(1000);
  t.worker_hashes(0) += 1000;
  t.worker_hashes(1) += 2500;
  t.worker_hashes(2) += 7;
  // The counts differ where they can, so that two outcomes swapped in a rendering show up.
  // Unanswered is never counted here, yet its sample must still appear, as 0.
  t.count(SolutionOutcome::Found, 9);
  t.count(SolutionOutcome::Accepted, 4);
  t.count(SolutionOutcome::Rejected, 2);
  t.count(SolutionOutcome::Failed);
  t.count(SolutionOutcome::NotSubmitted);
  // Two submissions started and one ended leave one in flight.
  t.submission_started();
  t.submission_started();
  t.submission_ended();
  t.request_succeeded(NodeRequest::SyncStatus);
  // The text ends in a byte that is not valid UTF-8, which the JSON rendering has to cope with.
  // The successes that follow make the node count as up again, while this stays its last error.
  t.request_failed(NodeRequest::Challenge, "error sending request for url (http://node/x) \xff");
  t.request_succeeded(NodeRequest::Challenge);
  t.request_succeeded(NodeRequest::Challenge);
  t.request_succeeded(NodeRequest::Submit);
  // 50 + 12.5 = 62.5, a sum that a double holds exactly, so it can be compared as text.
  t.add_reward(50);
  t.add_reward(12.5);
  t.work_unit(1234, 1700000000.5);
  t.event_stream_connected(true);
  t.report_rate(1.5e6, 1700000005);
  // The later report is the current rate; both remain in the history.
  t.report_rate(2.25e6, 1700000010);
  // The quote in the second name checks the escaping, in metric labels and in JSON alike.
  t.set_servers({"http://a:8080", "http://b\"x:8080"});
  t.server_request(0, false, "connection refused");
  t.server_request(1, true);
  t.server_request(1, true);
  // Makes the server at index 1 the active one. With false the switch counts as a failover; the
  // returns stay at 0.
  t.server_switched(1, false);
  // Solution 7 is accepted and then has its reward announced, so it is credited; solution 8 is
  // left awaiting. These calls feed only the credit figures: the accepted outcome stays at the 4
  // counted above, and the reward total at 62.5.
  t.solution_accepted(7, 1233);
  t.reward_announced(7, 1233, 50);
  t.solution_accepted(8, 1234);
  ProcessFacts process{
      .cpu_seconds = 3.52,
      .resident_bytes = 14626816,
      .virtual_bytes = 478191616,
      .start_time_seconds = 1699999990.25,
      .open_fds = 15,
      .max_fds = 1024,
  };
  // Both clocks read the same here, so the history's labels are the times it was given.
  return take_snapshot(t, BuildInfo{.version = "1.0.0", .kernel = "avx2"}, process, {1700000012, 1700000012});
}

// Every sample line of a text rendering: "name{labels}" to its value text.
std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    // Splits at the last space, because a label value may itself hold spaces while the sample's
    // value does not.
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

TEST(MetricsText, ShowsEveryFigureOfTheTelemetry) {
  telemetry::Telemetry t(3);
  const std::string text = metrics_text(filled_snapshot(t));
  // The whole map is compared, so a sample that is missing, extra or renamed fails the test just
  // as a wrong value does. A new metric needs its line here. The expected time, 1000 / 2.25e6 s,
  // has no short decimal form, so its text is made with sample_value, which has its own test
  // below.
  const std::map<std::string, std::string> expected = {
      {"orvo_hashes_total", "3507"},
      {"orvo_worker_hashes_total{worker=\"0\"}", "1000"},
      {"orvo_worker_hashes_total{worker=\"1\"}", "2500"},
      {"orvo_worker_hashes_total{worker=\"2\"}", "7"},
      {"orvo_hash_rate", "2250000"},
      {"orvo_solutions_total{outcome=\"found\"}", "9"},
      {"orvo_solutions_total{outcome=\"accepted\"}", "4"},
      {"orvo_solutions_total{outcome=\"rejected\"}", "2"},
      {"orvo_solutions_total{outcome=\"failed\"}", "1"},
      {"orvo_solutions_total{outcome=\"not_submitted\"}", "1"},
      {"orvo_solutions_total{outcome=\"unanswered\"}", "0"},
      {"orvo_solutions_in_flight", "1"},
      {"orvo_solutions_waiting", "0"},
      {"orvo_reward_vlt_total", "62.5"},
      {"orvo_block_height", "1234"},
      {"orvo_work_unit_timestamp_seconds", "1700000000.5"},
      {"orvo_node_requests_total{request=\"sync_status\",outcome=\"success\"}", "1"},
      {"orvo_node_requests_total{request=\"sync_status\",outcome=\"failure\"}", "0"},
      {"orvo_node_requests_total{request=\"challenge\",outcome=\"success\"}", "2"},
      {"orvo_node_requests_total{request=\"challenge\",outcome=\"failure\"}", "1"},
      {"orvo_node_requests_total{request=\"submit\",outcome=\"success\"}", "1"},
      {"orvo_node_requests_total{request=\"submit\",outcome=\"failure\"}", "0"},
      {"orvo_node_up", "1"},
      {"orvo_event_stream_connected", "1"},
      {"orvo_node_active{server=\"http://a:8080\"}", "0"},
      {"orvo_node_active{server=\"http://b\\\"x:8080\"}", "1"},
      {"orvo_node_failovers_total", "1"},
      {"orvo_node_returns_total", "0"},
      {"orvo_server_requests_total{server=\"http://a:8080\",outcome=\"success\"}", "0"},
      {"orvo_server_requests_total{server=\"http://a:8080\",outcome=\"failure\"}", "1"},
      {"orvo_server_requests_total{server=\"http://b\\\"x:8080\",outcome=\"success\"}", "2"},
      {"orvo_server_requests_total{server=\"http://b\\\"x:8080\",outcome=\"failure\"}", "0"},
      {"orvo_workers", "3"},
      {"orvo_build_info{version=\"1.0.0\",kernel=\"avx2\"}", "1"},
      {"process_cpu_seconds_total", "3.52"},
      {"process_resident_memory_bytes", "14626816"},
      {"process_virtual_memory_bytes", "478191616"},
      {"process_open_fds", "15"},
      {"process_max_fds", "1024"},
      {"process_start_time_seconds", "1699999990.25"},
      {"orvo_expected_solution_time_seconds", sample_value(1000 / 2.25e6)},
      {"orvo_expected_solutions_total", "3.507"},
      {"orvo_solutions_credited_total", "1"},
      {"orvo_solutions_credited_after_giving_up_total", "0"},
      {"orvo_solutions_not_credited{state=\"awaiting\"}", "1"},
      {"orvo_solutions_not_credited{state=\"uncredited\"}", "0"},
      {"orvo_solutions_not_credited{state=\"undecided\"}", "0"},
  };
  EXPECT_EQ(samples_of(text), expected);
}

// The text format's rules: each family's HELP and TYPE once, before its samples and right after each
// other; a counter's name ends in _total; the text ends with a line feed.
TEST(MetricsText, EveryFamilyIsDeclaredOnceBeforeItsSamples) {
  telemetry::Telemetry t(3);
  const std::string text = metrics_text(filled_snapshot(t));
  ASSERT_TRUE(text.ends_with('\n'));
  std::set<std::string> declared;
  // The family whose declaration was read last. A sample line must carry this name, which is what
  // keeps the samples of one family together.
  std::string current;
  std::istringstream lines(text);
  std::string previous;
  // The loop's step keeps the line just handled, so that a TYPE line can look at the one directly
  // before it.
  for (std::string line; std::getline(lines, line); previous = line) {
    if (line.starts_with("# HELP ")) {
      // The name starts after the 7 characters of "# HELP " and runs to the next space.
      current = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(declared.insert(current).second) << "declared twice: " << current;
    } else if (line.starts_with("# TYPE ")) {
      // The space after the name makes the match exact; without it, a HELP line for a longer name
      // that begins the same way would pass.
      EXPECT_TRUE(previous.starts_with("# HELP " + current + " ")) << line;
      const std::string type = line.substr(line.rfind(' ') + 1);
      EXPECT_THAT(type, testing::AnyOf("counter", "gauge")) << line;
      if (type == "counter") {
        EXPECT_TRUE(current.ends_with("_total")) << current;
      }
    } else {
      // The name ends at the brace that opens the labels or, for a sample without labels, at the
      // space before its value.
      const std::string name = line.substr(0, line.find_first_of("{ "));
      EXPECT_EQ(name, current) << "sample outside its family: " << line;
    }
  }
  // The number of distinct families in the filled snapshot, those about servers and the process
  // included. It changes with each family added or removed.
  EXPECT_EQ(declared.size(), 29u);
}

// One server: the metrics are those of a miner without backups, with no family about servers.
TEST(MetricsText, ShowsTheServerFamiliesOnlyWithBackups) {
  telemetry::Telemetry t(1);
  t.set_servers({"http://a:8080"});
  const std::string text =
      metrics_text(take_snapshot(t, BuildInfo{"1.0.0", "portable"}, ProcessFacts{}, telemetry::Now{}));
  for (const char* family : {"orvo_node_active", "orvo_node_failovers_total", "orvo_node_returns_total",
                             "orvo_server_requests_total"}) {
    // Searches the whole text, so a HELP or TYPE line left behind without samples fails too.
    EXPECT_THAT(text, testing::Not(testing::HasSubstr(family)));
  }
}

// A process figure that /proc did not give is left out with its family, not shown as 0.
TEST(MetricsText, LeavesOutTheProcessFiguresItDoesNotHave) {
  telemetry::Telemetry t(1);
  const std::string text =
      metrics_text(take_snapshot(t, BuildInfo{"1.0.0", "portable"}, ProcessFacts{}, telemetry::now()));
  // The empty ProcessFacts holds no figures, and neither samples nor declarations may mention
  // them.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("process_")));
  // The line feeds on both sides pin the entire line: without the last one, a value of 10 would
  // also match a search for 1. The node is not up because no request to it has succeeded yet.
  EXPECT_THAT(text, testing::HasSubstr("\norvo_node_up 0\n"));
  EXPECT_THAT(text, testing::HasSubstr("\norvo_workers 1\n"));
}

TEST(MetricsText, SampleValuesReadBackAsTheSameNumber) {
  struct Case {
    double value;
    std::string text;
  };
  // Whole numbers are written without exponent or decimal point, 5e6 as 5000000, and fractions
  // with just the digits needed to read them back, 0.1 as 0.1. The last three are the text
  // format's own spellings for values that are not finite.
  for (const Case& c : std::vector<Case>{
           {0, "0"},
           {5e6, "5000000"},
           {-3, "-3"},
           {12.5, "12.5"},
           {0.1, "0.1"},
           {1797276968.64, "1797276968.64"},
           {1e300, "1e+300"},
           {std::numeric_limits<double>::quiet_NaN(), "NaN"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
       }) {
    EXPECT_EQ(sample_value(c.value), c.text) << c.text;
  }
  // A whole number past 2^53 is not written digit by digit, which would claim a precision it lacks.
  EXPECT_EQ(std::stod(sample_value(0x1p60)), 0x1p60);
}

TEST(MetricsText, LabelValuesEscapeWhatWouldEndThem) {
  EXPECT_EQ(label_value("avx512"), "avx512");
  // A quote would end the value, a line feed would end the sample, and a backslash would be read
  // as the start of an escape. The line feed comes out as two characters, a backslash and an n.
  EXPECT_EQ(label_value("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}

TEST(StatusJson, SameFactsAsTheMetricsWithHistoryAndLastError) {
  telemetry::Telemetry t(3);
  // Parsing throws on malformed JSON, so the test also fails if the text is not a valid document.
  const auto document = nlohmann::json::parse(status_json(filled_snapshot(t)));
  EXPECT_EQ(document["version"], "1.0.0");
  EXPECT_EQ(document["kernel"], "avx2");
  EXPECT_EQ(document["workers"], 3);
  EXPECT_EQ(document["worker_hashes"], nlohmann::json({1000, 2500, 7}));
  EXPECT_EQ(document["hashes_total"], 3507);
  EXPECT_EQ(document["hash_rate"], 2.25e6);
  // Each entry is a pair of time and rate, oldest first.
  EXPECT_EQ(document["rate_history"], nlohmann::json::parse("[[1700000005,1.5e6],[1700000010,2.25e6]]"));
  // JSON objects are compared by key and value, so the order in which the fields are written does
  // not matter.
  EXPECT_EQ(document["solutions"], nlohmann::json::parse(R"({"found":9,"accepted":4,"rejected":2,"failed":1,
                                                              "not_submitted":1,"unanswered":0})"));
  EXPECT_EQ(document["reward_vlt"], 62.5);
  EXPECT_EQ(document["block_height"], 1234);
  EXPECT_EQ(document["work_unit_time"], 1700000000.5);
  EXPECT_EQ(document["node"]["up"], true);
  EXPECT_EQ(document["node"]["requests"]["challenge"], nlohmann::json::parse(R"({"success":2,"failure":1})"));
  // The byte that is not UTF-8 became U+FFFD instead of failing the whole reply.
  EXPECT_EQ(document["node"]["last_error"]["message"],
            "error sending request for url (http://node/x) \xef\xbf\xbd");
  EXPECT_EQ(document["event_stream_connected"], true);
  const auto& servers = document["node"]["servers"];
  // The checks below index both entries, so a wrong size has to end the test here.
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0]["url"], "http://a:8080");
  EXPECT_EQ(servers[0]["active"], false);
  EXPECT_EQ(servers[0]["requests"], nlohmann::json::parse(R"({"success":0,"failure":1})"));
  EXPECT_EQ(servers[0]["last_error"]["message"], "connection refused");
  // After parsing, the quote is back as it was given: the escaping belongs to the text and not to
  // the value.
  EXPECT_EQ(servers[1]["url"], "http://b\"x:8080");
  EXPECT_EQ(servers[1]["active"], true);
  // Errors are kept for each server: the refusal at index 0 must not show up at index 1, which had
  // only successes.
  EXPECT_TRUE(servers[1]["last_error"].is_null());
  EXPECT_EQ(document["node"]["failovers"], 1);
  EXPECT_EQ(document["node"]["returns"], 0);
  EXPECT_EQ(document["time"], 1700000012);
  // The telemetry took its start from the real clock while the snapshot was given a made-up time,
  // so no exact uptime can be expected here.
  EXPECT_GE(document["uptime_seconds"].get<double>(), 0);
}

// The expected time from the unit's expected hashes and the rate, luck against the 3.507 solutions the
// 3507 hashes would find on average, and the rewards announced against the solutions accepted.
TEST(StatusJson, OutlookFromTheTargetTheRateAndTheRewardsAnnounced) {
  telemetry::Telemetry t(3);
  // The parsed document is a temporary that is gone after this statement; auto without a reference
  // copies the outlook out of it in time.
  const auto outlook = nlohmann::json::parse(status_json(filled_snapshot(t)))["outlook"];
  EXPECT_EQ(outlook["expected_hashes_per_solution"], 1000);
  EXPECT_DOUBLE_EQ(outlook["expected_seconds"].get<double>(), 1000 / 2.25e6);
  // 1000 / 2.25e6 is about 0.00044 s, which the text rounds to 0.0 s while the number above keeps
  // its precision.
  EXPECT_EQ(outlook["expected_time_text"], "about 0.0 s at 2.25 MH/s");
  EXPECT_DOUBLE_EQ(outlook["expected_solutions"].get<double>(), 3.507);
  // Luck is measured on the 9 solutions found, not on the 4 accepted: 9 / 3.507 is about 2.57
  // times the average.
  EXPECT_DOUBLE_EQ(outlook["luck"].get<double>(), 9 / 3.507);
  // The expected value comes from the same function, so this checks that the rendering uses 9
  // found and 3.507 expected, not the probability's own arithmetic.
  EXPECT_DOUBLE_EQ(outlook["luck_probability"].get<double>(), telemetry::poisson_at_most(9, 3.507));
  EXPECT_EQ(outlook["credits"], nlohmann::json::parse(R"({"credited":1,"credited_after_giving_up":0,
                                                          "awaiting":1,"uncredited":0,"undecided":0})"));
}

TEST(StatusJson, WithoutAUnitOrARateThereIsNoExpectedTimeNorLuck) {
  telemetry::Telemetry t(1);
  // The empty build info and process facts do not matter here; the outlook is built from the
  // telemetry alone.
  auto outlook = nlohmann::json::parse(status_json(take_snapshot(t, {}, {}, telemetry::now())))["outlook"];
  EXPECT_TRUE(outlook["expected_hashes_per_solution"].is_null());
  EXPECT_TRUE(outlook["expected_seconds"].is_null());
  EXPECT_TRUE(outlook["expected_time_text"].is_null());
  EXPECT_TRUE(outlook["luck"].is_null());
  // Nothing found and nothing expected: finding at most 0 is then certain, so the probability is
  // 1, although the luck ratio would be 0 / 0 and is null.
  EXPECT_EQ(outlook["luck_probability"], 1);
  // A unit but no rate yet: its hashes per solution, still no time.
  t.work_target(5e6);
  outlook = nlohmann::json::parse(status_json(take_snapshot(t, {}, {}, telemetry::now())))["outlook"];
  EXPECT_EQ(outlook["expected_hashes_per_solution"], 5e6);
  EXPECT_TRUE(outlook["expected_seconds"].is_null());
  // The metrics have no null, so the family is left out altogether. The searched text does not
  // match orvo_expected_solutions_total, which may be present.
  EXPECT_EQ(metrics_text(take_snapshot(t, {}, {}, telemetry::now())).find("orvo_expected_solution_time"),
            std::string::npos);
}

TEST(StatusJson, BeforeAnyWorkUnitTheTimeAndTheErrorAreNull) {
  telemetry::Telemetry t(1);
  const auto document = nlohmann::json::parse(status_json(take_snapshot(t, {}, {}, telemetry::now())));
  EXPECT_TRUE(document["work_unit_time"].is_null());
  EXPECT_TRUE(document["node"]["last_error"].is_null());
  // No reports give an empty array and not null, so a reader can loop over it without a special
  // case.
  EXPECT_EQ(document["rate_history"], nlohmann::json::array());
}

// A step of the wall clock (an hour back, as a bad NTP source or an operator may make) moves the labels
// and nothing else: the uptime and the spacing of the history are measured on the monotonic clock.
TEST(StatusJson, UptimeAndHistoryFollowTheMonotonicClock) {
  telemetry::Telemetry t(1);
  const double start = t.start_steady_seconds();
  // The reports are stamped relative to the telemetry's own start, so the ages below hold whenever
  // the test runs.
  t.report_rate(1000, start + 5);
  t.report_rate(2000, start + 10);
  for (const double wall : {1700000100.0, 1700000100.0 - 3600}) {
    const auto document = nlohmann::json::parse(
        status_json(take_snapshot(t, {}, {}, {.unix_seconds = wall, .steady_seconds = start + 100})));
    // The snapshot is taken 100 s after the start on the monotonic clock, so the uptime is 100 for
    // both wall times.
    EXPECT_NEAR(document["uptime_seconds"].get<double>(), 100, 1e-6) << wall;
    EXPECT_NEAR(document["start_time"].get<double>(), wall - 100, 1e-6) << wall;
    const auto& history = document["rate_history"];
    ASSERT_EQ(history.size(), 2u);
    // A label is the wall time less the entry's age: the first report was made at 5 s and read at
    // 100 s, so it is 95 s old, and the second is 90 s old. The tolerance leaves room for doubles
    // near 1.7e9, whose neighbours are about 2.4e-7 apart.
    EXPECT_NEAR(history[0][0].get<double>(), wall - 95, 1e-6) << wall;
    EXPECT_NEAR(history[1][0].get<double>(), wall - 90, 1e-6) << wall;
    EXPECT_EQ(history[1][1], 2000);
  }
}

// A page reads JSON numbers as doubles: above 2^53 the number is off, so the height comes as text too.
TEST(StatusJson, HeightIsExactInItsTextField) {
  // 2^53 + 1 is the first whole number a double cannot hold; it would be read as 2^53. Zero and
  // the largest 64-bit value are the ends of the range.
  for (const std::uint64_t height : {std::uint64_t{0}, std::uint64_t{1234}, (std::uint64_t{1} << 53) + 1,
                                     std::numeric_limits<std::uint64_t>::max()}) {
    telemetry::Telemetry t(1);
    t.work_unit(height, 1700000000);
    const auto document = nlohmann::json::parse(status_json(take_snapshot(t, {}, {}, telemetry::now())));
    // The JSON library keeps whole numbers as 64-bit integers, so the digits in the reply are
    // exact too; only a reader that turns them into doubles loses the last ones.
    EXPECT_EQ(document["block_height"].get<std::uint64_t>(), height);
    EXPECT_EQ(document["block_height_text"], std::to_string(height));
  }
}

TEST(Routes, OnlyTheExactPathsAreServed) {
  struct Case {
    std::string path;
    std::optional<Route> route;
  };
  // Paths are matched as they stand: a trailing slash, other letter case or a ".." segment finds
  // no route, since nothing is normalised first. A new route needs its line here.
  for (const Case& c : std::vector<Case>{
           {"/", Route::Page},
           {"/metrics", Route::Metrics},
           {"/api/v1/status", Route::Status},
           {"/static/status.js", Route::Script},
           {"/static/status.css", Route::Style},
           {"/static/chart.js", Route::Chart},
           {"/static/icon.svg", Route::Icon},
           {"", std::nullopt},
           {"/metrics/", std::nullopt},
           {"/METRICS", std::nullopt},
           {"/static/", std::nullopt},
           {"/static/../metrics", std::nullopt},
           {"/index.html", std::nullopt},
           {"/favicon.ico", std::nullopt},
       }) {
    EXPECT_EQ(find_route(c.path), c.route) << c.path;
  }
}

TEST(Routes, OnlyLoopbackNamesAreLoopbackHosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  // The port is optional and may be empty after its colon, but must otherwise be digits, and there
  // can be only one. Letter case does not matter in names. An IPv6 address needs its brackets, may
  // be written out in full, and may wrap an IPv4 address, which then has to be a loopback one
  // itself. The name or address must match as a whole: a longer name that merely begins with a
  // loopback one is refused, as are an empty host and a bare decimal number.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", true},
           {"127.0.0.1:9777", true},
           {"127.1.2.3:80", true},
           {"localhost", true},
           {"localhost:9777", true},
           {"LocalHost:9777", true},
           {"localhost:", true},
           {"[::1]", true},
           {"[::1]:9777", true},
           {"[0:0:0:0:0:0:0:1]:9777", true},
           {"[::ffff:127.0.0.1]:9777", true},
           {"", false},
           {":9777", false},
           {"rebind.attacker.example:9777", false},
           {"localhost.attacker.example", false},
           {"127.0.0.1.nip.io:9777", false},
           {"localhostx", false},
           {"10.0.0.1:9777", false},
           {"0.0.0.0:9777", false},
           {"128.0.0.1", false},
           {"::1", false},
           {"[::1", false},
           {"[::1]x", false},
           {"[::2]:9777", false},
           {"[::ffff:10.0.0.1]", false},
           {"127.0.0.1:97x7", false},
           {"127.0.0.1:9777:1", false},
           {"2130706433", false},
       }) {
    EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
  }
}

}  // namespace
}  // namespace orvo::status::detail
