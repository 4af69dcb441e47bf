// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <system_error>
#include <thread>

#include "../../support/log_capture.h"
#include "console/console.h"
#include "stats/stats.h"
#include "stats/stats_detail.h"

namespace orvo::stats {
namespace {

using namespace std::chrono_literals;

// Checks the figures and texts of the benchmark and of the running hash rate report, then the two
// loops that produce them. The pure functions get plain numbers and are compared with exact
// strings. The monitor loop runs on a fake clock that moves only inside its pause, so its reports
// can be worked out by hand; another test gives it the default clock and a stop request. The
// benchmark runs with real threads, once for zero seconds and once with a starter that refuses a
// thread. Colour is process-wide state set through console::init, so tests that compare styled
// text set it first.
TEST(BenchmarkResults, NumberForms) {
  console::init(false);
  BenchmarkResults r{.elapsed_seconds = 30.01, .total = 1234567, .workers = 8};
  // The rate is 1234567 / 30.01 = 41138.52 H/s, and a worker's share is that divided by 8, 5142.32
  // H/s. The footer shows the same rate in millions, where 0.041 is cut down to 0.04.
  EXPECT_EQ(format_benchmark_records(r),
            (std::vector<std::string>{"🏁 Benchmark Results:", "   Duration: 30.01s", "   Total Hashes: 1234567",
                                      "   Hash Rate: 41138.52 H/s", "   Per Thread: 5142.32 H/s"}));
  EXPECT_EQ(format_benchmark_footer(r),
            "\n🎯 Veltrane Mining Benchmark Complete!\n📊 Final Hash Rate: 41138.52 H/s (0.04 MH/s)\n");
}

TEST(BenchmarkResults, NothingHashedPrintsZeroRates) {
  console::init(false);
  // With no time elapsed the rate would be 0 / 0, which is NaN; the expected text is 0.00 for that
  // case as well.
  for (double elapsed : {0.0, 0.004, 30.0}) {
    BenchmarkResults r{.elapsed_seconds = elapsed, .total = 0, .workers = 2};
    EXPECT_THAT(format_benchmark_records(r),
                testing::ElementsAre(testing::_, testing::_, "   Total Hashes: 0", "   Hash Rate: 0.00 H/s",
                                     "   Per Thread: 0.00 H/s"));
    EXPECT_THAT(format_benchmark_footer(r), testing::HasSubstr("📊 Final Hash Rate: 0.00 H/s (0.00 MH/s)\n"));
  }
  EXPECT_EQ(format_benchmark_records({.elapsed_seconds = 0.004, .total = 0, .workers = 1})[1], "   Duration: 0.00s");
}

TEST(BenchmarkResults, FooterStyledOnlyWithColour) {
  console::init(true);
  EXPECT_THAT(format_benchmark_footer({.elapsed_seconds = 1, .total = 1, .workers = 1}),
              testing::HasSubstr("\x1b[1;32m🎯 Veltrane Mining Benchmark Complete!\x1b[0m"));
  // The formatter takes no colour argument, so the setting outlives this test and is put back for
  // those after it.
  console::init(false);
}

TEST(RunLength, ExactForEveryLength) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  // The run is in whole seconds and the elapsed time in clock ticks. Turning MAX seconds into
  // nanoseconds would overflow 64 bits, and a wrapped product could make an endless run look
  // finished. The largest nanosecond count is 9223372036.85 s, so a run of 9'223'372'036 s is the
  // longest that can still be over.
  struct Case {
    std::chrono::steady_clock::duration elapsed;
    std::uint64_t run;
    bool over;
  };
  for (const Case& c : std::vector<Case>{
           {0ns, 0, true},
           {999ms, 1, false},
           {1s, 1, true},
           {29s + 999999999ns, 30, false},
           {30s, 30, true},
           {31s, 30, true},
           {std::chrono::hours(24 * 365 * 200), MAX, false},
           {std::chrono::steady_clock::duration::max(), MAX, false},
           {std::chrono::steady_clock::duration::max(), MAX / 2, false},
           {std::chrono::steady_clock::duration::max(), 9'223'372'036, true},
       }) {
    EXPECT_EQ(lasted_at_least(c.elapsed, c.run), c.over) << c.elapsed.count() << "ns of " << c.run << "s";
  }
}

TEST(MonitorReport, RateUptimeAndTotal) {
  // The arguments are the total now, the total at the last report, the time between them and the
  // uptime. Here 25,000,000 hashes in 5 s give 5 MH/s, and 60 times that is 300M per minute.
  auto report = monitor_report(25'000'000, 0, 5s, 5s);
  ASSERT_TRUE(report);
  EXPECT_DOUBLE_EQ(report->rate, 5'000'000.0);
  EXPECT_EQ(format_monitor_line(*report),
            "⛏️  Mining │ 5.00 MH/s │ 300.00M TPM │ Uptime: 0m 5s │ Total: 25.00M hashes");

  // Only the last interval counts, not the average since the start.
  report = monitor_report(123'456'789, 113'456'789, 4s, 125s);
  ASSERT_TRUE(report);
  EXPECT_EQ(format_monitor_line(*report),
            "⛏️  Mining │ 2.50 MH/s │ 150.00M TPM │ Uptime: 2m 5s │ Total: 123.46M hashes");

  // Uptime is cut to whole seconds: 59.9 s shows as 0m 59s, not as 1m 0s.
  report = monitor_report(0, 0, 5s, 59900ms);
  ASSERT_TRUE(report);
  EXPECT_EQ(format_monitor_line(*report), "⛏️  Mining │ 0.00 MH/s │ 0.00M TPM │ Uptime: 0m 59s │ Total: 0.00M hashes");

  // An interval of zero or less has no rate, so there is no report and nothing is divided by it.
  EXPECT_FALSE(monitor_report(10, 0, 0s, 5s));
  EXPECT_FALSE(monitor_report(10, 0, -1ns, 5s));
}

// The expected time is told at the first one known, then only when it has more than doubled or halved.
TEST(ExpectedTimeNews, FirstKnownThenOnlyBeyondAFactorOfTwo) {
  // A told value of 0 means nothing was told yet, and a current value of 0 means the time is
  // unknown, which is no news. The bounds are exclusive: from 12,000, both 24,000 and 6,000 stay
  // quiet while 24,001 and 5,999 are news.
  const struct {
    double told, now;
    bool news;
  } cases[] = {
      {0, 12'000, true},      {0, 0, false},          {12'000, 0, false},    {12'000, 24'000, false},
      {12'000, 24'001, true}, {12'000, 6'000, false}, {12'000, 5'999, true}, {12'000, 13'000, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expected_time_news(c.told, c.now), c.news) << c.told << " to " << c.now;
}

// A clock that moves only when the monitor pauses, by the amount the test says.
struct FakeTime {
  std::chrono::steady_clock::time_point now{};
  // Entry i is how far the clock moves in pause i; once the list is used up, a pause lasts as long
  // as the monitor asked for.
  std::vector<std::chrono::steady_clock::duration> steps;
  std::size_t pauses = 0;
  std::function<void(std::size_t)> during_pause = [](std::size_t) {};
};

// The clock's functions hold a reference to t, so t must outlive the clock and any monitor using
// it.
MonitorClock fake_clock(FakeTime& t) {
  MonitorClock clock;
  clock.now = [&t] { return t.now; };
  clock.pause = [&t](std::stop_token, std::chrono::steady_clock::duration d) {
    EXPECT_EQ(d, MONITOR_INTERVAL);
    t.now += t.pauses < t.steps.size() ? t.steps[t.pauses] : d;
    // The hook runs after the time has moved and gets the index of the current pause, from 0; the
    // count is already one higher when its body runs.
    t.during_pause(t.pauses++);
    return true;
  };
  return clock;
}

TEST(HashRateMonitor, ReportsEachIntervalToTheLogAndTheTelemetry) {
  test_support::LogCapture log;

  telemetry::Telemetry counters(2);
  std::atomic<std::uint64_t>& total = counters.worker_hashes(1);
  std::atomic<bool> running{true};
  FakeTime time;
  // The monitor sees 25M hashes after 5 s, then an interval of no length, then 25M more after
  // another 5 s. That makes two reports of 5 MH/s, at uptimes of 5 s and 10 s, from three pauses.
  time.steps = {5s, 0s, 5s};
  time.during_pause = [&](std::size_t pause) {
    if (pause == 0) total = 25'000'000;
    if (pause == 2) {
      total = 50'000'000;
      running = false;  // the report at the end of this pause is still made
    }
  };
  hash_rate_monitor(counters, running, {}, fake_clock(time));

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);  // the zero-length interval reports nothing
  EXPECT_EQ(lines[0], "⛏️  Mining │ 5.00 MH/s │ 300.00M TPM │ Uptime: 0m 5s │ Total: 25.00M hashes\n");
  EXPECT_EQ(lines[1], "⛏️  Mining │ 5.00 MH/s │ 300.00M TPM │ Uptime: 0m 10s │ Total: 50.00M hashes\n");
  EXPECT_DOUBLE_EQ(counters.hash_rate(), 5'000'000.0);
  EXPECT_EQ(counters.rate_history().size(), 2u);
  EXPECT_EQ(time.pauses, 3u);
}

TEST(HashRateMonitor, NoReportAtTimeZeroAndStopEndsThePause) {
  test_support::LogCapture log;
  telemetry::Telemetry counters(1);
  counters.worker_hashes(0) = 7;
  std::atomic<bool> running{true};
  std::stop_source stop;
  // The stop may come before the monitor starts or during its first pause; both must end it
  // without a report. Since running stays true, only the stop can let join return.
  std::jthread monitor([&] { hash_rate_monitor(counters, running, stop.get_token()); });
  stop.request_stop();
  monitor.join();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(counters.rate_history().empty());
  EXPECT_DOUBLE_EQ(counters.hash_rate(), 0.0);
}

TEST(Benchmark, ZeroDurationHashesNothing) {
  test_support::LogCapture log;
  console::init(false);
  log.reinstall();  // console::init installs the console's logger
  testing::internal::CaptureStdout();
  run_benchmark(2, 0, 7);
  std::string out = testing::internal::GetCapturedStdout();
  auto lines = log.lines();
  // One starting line, one line for each of the two threads, and five result lines.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "🔥 Starting 2 mining threads for benchmark\n");
  // The two threads may finish in either order. The duration in lines[4] is measured in real time
  // and is left unchecked.
  EXPECT_THAT((std::vector<std::string>{lines[1], lines[2]}),
              testing::UnorderedElementsAre("🛑 Benchmark thread 0 completed\n", "🛑 Benchmark thread 1 completed\n"));
  EXPECT_EQ(lines[3], "🏁 Benchmark Results:\n");
  EXPECT_EQ(lines[5], "   Total Hashes: 0\n");
  EXPECT_EQ(out, "\n🎯 Veltrane Mining Benchmark Complete!\n📊 Final Hash Rate: 0.00 H/s (0.00 MH/s)\n");
}

// A count the system cannot give: the threads are started one at a time until one is refused, and the
// run ends at once with that refusal, without results and without any worker hashing its long run.
TEST(Benchmark, RefusedThreadEndsTheRunWithoutHashing) {
  test_support::LogCapture log;
  std::size_t started = 0;
  // Stands in for the system: two real threads are granted, then it throws the error std::thread
  // itself gives when no thread can be made.
  const ThreadStarter refuse_the_third = [&](ThreadBody body) {
    if (started == 2)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    ++started;
    return std::jthread(std::move(body));
  };
  testing::internal::CaptureStdout();
  try {
    // The run is an hour long, so the test ends quickly only if the two threads already started
    // give up without hashing it.
    run_benchmark(std::numeric_limits<std::size_t>::max(), 3600, 7, refuse_the_third);
    ADD_FAILURE() << "the refused thread was not reported";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(started, 2u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"🔥 Starting 18446744073709551615 mining threads for benchmark\n"});
}

}  // namespace
}  // namespace orvo::stats
