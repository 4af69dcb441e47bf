// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>

#include "status/status_detail.h"

namespace orvo::status::detail {
namespace {

// A command name may hold spaces and parentheses: the fields are counted from the last ')'.
TEST(ProcStat, FieldsAfterACommandNameWithParentheses) {
  const std::string line =
      "4242 (orvo (x) miner) S 1 4242 4242 0 -1 4194560 2000 0 0 0 352 17 0 0 39 19 5 0 123456 478191616 "
      "3571 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 5 0 0 0\n";
  const auto stat = parse_proc_stat(line);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->utime_ticks, 352u);
  EXPECT_EQ(stat->stime_ticks, 17u);
  EXPECT_EQ(stat->start_ticks, 123456u);
  EXPECT_EQ(stat->virtual_bytes, 478191616u);
  EXPECT_EQ(stat->resident_pages, 3571u);
}

TEST(ProcStat, RefusesWhatIsNotAStatLine) {
  for (const std::string& text :
       {std::string(""), std::string("4242 orvo S 1 2 3"),
        std::string("4242 (orvo) S 1 4242 4242 0 -1 4194560 2000 0 0 0 352"),
        std::string("4242 (orvo) S 1 4242 4242 0 -1 4194560 2000 0 0 0 x 17 0 0 39 19 5 0 "
                    "123456 478191616 3571")}) {
    EXPECT_FALSE(parse_proc_stat(text)) << text;
  }
}

TEST(ProcFiles, BootTimeAndOpenFileLimit) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5\nbtime 1765700000\nprocesses 99\n"), 1765700000u);
  EXPECT_FALSE(parse_boot_time("cpu  1 2 3\n"));
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max open files            1024                 524288               files     \n";
  EXPECT_EQ(parse_max_open_files(limits), 1024u);
  EXPECT_FALSE(
      parse_max_open_files("Max open files            unlimited            unlimited            files\n"));
  EXPECT_FALSE(parse_max_open_files(
      "Max processes             63432                63432                processes\n"));
}

// This test process's own figures, read as the server reads them for every scrape.
TEST(ProcFiles, ThisProcessFiguresAreRead) {
  const ProcessFacts facts = read_process_facts();
  ASSERT_TRUE(facts.resident_bytes && facts.virtual_bytes && facts.cpu_seconds && facts.start_time_seconds &&
              facts.open_fds && facts.max_fds);
  EXPECT_GT(*facts.resident_bytes, 0);
  EXPECT_GE(*facts.virtual_bytes, *facts.resident_bytes);
  // Started within the last day, and not in the future.
  EXPECT_LE(*facts.start_time_seconds, telemetry::unix_now() + 1);
  EXPECT_GT(*facts.start_time_seconds, telemetry::unix_now() - 86400);
  // Every descriptor but the one a listing of /proc/self/fd holds while it runs, as here.
  std::size_t listed = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++listed;
  EXPECT_EQ(*facts.open_fds, static_cast<double>(listed - 1));
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(*facts.max_fds, static_cast<double>(limit.rlim_cur));
}

}  // namespace
}  // namespace orvo::status::detail
