// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "console/console.h"

namespace orvo::console {
namespace {

// Checks the console layer from the outside: the colour decision, styled text, the layout of log
// records on standard output, the fatal error line, the banner and the limiter for solution lines.
// Tests that look at log or banner output run a body inside capture_stdout, which points file
// descriptor 1 at a temporary file, and then match the returned text. Colour is shared state
// chosen by init, so the tests that depend on it call init themselves, and those that switch it on
// switch it off again. The LineBudget tests pass in their own time points, so nothing there waits
// for a clock.
TEST(ColourRule, TerminalAndEnvironment) {
  struct Case {
    const char* name;
    ColourEnvironment env;
    bool colour;
  };
  // Each environment gives whether the output is a terminal, then TERM, NO_COLOR, CLICOLOR and
  // CLICOLOR_FORCE, with nullptr for an unset variable. The rows pin the precedence: a non-empty
  // NO_COLOR beats CLICOLOR_FORCE, which in turn beats CLICOLOR=0, a pipe and a missing TERM.
  const std::vector<Case> cases = {
      {"colour terminal", {true, "xterm-256color", nullptr, nullptr, nullptr}, true},
      {"pipe", {false, "xterm-256color", nullptr, nullptr, nullptr}, false},
      {"dumb terminal", {true, "dumb", nullptr, nullptr, nullptr}, false},
      {"no TERM", {true, nullptr, nullptr, nullptr, nullptr}, false},
      {"NO_COLOR set", {true, "xterm", "1", nullptr, nullptr}, false},
      {"NO_COLOR empty is ignored", {true, "xterm", "", nullptr, nullptr}, true},
      {"NO_COLOR beats CLICOLOR_FORCE", {false, "xterm", "1", nullptr, "1"}, false},
      {"CLICOLOR=0", {true, "xterm", nullptr, "0", nullptr}, false},
      {"CLICOLOR=1 on a pipe", {false, "xterm", nullptr, "1", nullptr}, false},
      {"CLICOLOR_FORCE on a pipe", {false, nullptr, nullptr, nullptr, "1"}, true},
      {"CLICOLOR_FORCE beats CLICOLOR=0", {false, nullptr, nullptr, "0", "yes"}, true},
      {"CLICOLOR_FORCE=0 forces nothing", {false, "xterm", nullptr, nullptr, "0"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(colour_wanted(c.env), c.colour) << c.name;
}

TEST(Styled, EscapeCodesOnlyWithColour) {
  init(false);
  EXPECT_EQ(styled("text", Style::CyanBold), "text");
  init(true);
  // The plain style is the bare colour number, here 36; the bold styles put "1;" before it, as in
  // 1;32 below.
  EXPECT_EQ(styled("text", Style::Cyan), "\x1b[36mtext\x1b[0m");
  EXPECT_EQ(styled("text", Style::GreenBold), "\x1b[1;32mtext\x1b[0m");
  init(false);
}

// Runs `body` with standard output sent to a file and returns what it wrote there.
template <class F>
std::string capture_stdout(F body) {
  // Text already buffered in stdout belongs to the real output; without this flush it would land
  // in the file.
  std::fflush(stdout);
  char path[] = "/tmp/orvo-console-XXXXXX";
  int fd = mkstemp(path);
  // Keeps a second descriptor for the real output, because dup2 closes what descriptor 1 refers to
  // now.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  // Has to come before the descriptor is switched back, or the buffered end of the body's output
  // would miss the file.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  // A stream opened by path has its own offset, so it reads from the start although fd was written
  // to the end.
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(Logger, OneLinePerRecordWithTheTimestampLevelAndTarget) {
  std::string out = capture_stdout([] {
    init(false);
    spdlog::info("🔥 Starting {} CPU mining threads", 2);
    spdlog::warn("careful");
    spdlog::error("broken");
    spdlog::debug("not shown");
  });
  // MatchesRegex must match the whole text, so the missing debug record is checked here too. The
  // level is right-aligned to five characters, which is why INFO and WARN have two spaces before
  // them and ERROR has one.
  EXPECT_THAT(out, testing::MatchesRegex(
                       "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO orvo_miner: "
                       "🔥 Starting 2 CPU mining threads\n"
                       "[0-9T:.-]+Z  WARN orvo_miner: careful\n"
                       "[0-9T:.-]+Z ERROR orvo_miner: broken\n"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(Logger, ColourOnlyWhenDecided) {
  std::string out = capture_stdout([] {
    init(true);
    spdlog::info("hello");
  });
  // Later tests in this process would otherwise inherit the colour.
  init(false);
  EXPECT_THAT(out, testing::HasSubstr("\x1b["));
  EXPECT_THAT(out, testing::HasSubstr(" orvo_miner: hello\n"));
}

TEST(Logger, LinesOfThreadsNeverInterleave) {
  std::string out = capture_stdout([] {
    init(false);
    // The vector goes out of scope at the end of the body and joins its threads, so the last
    // record is written before standard output is switched back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) spdlog::info("thread {} line {} {}", t, i, std::string(300, 'x'));
      });
    }
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // A line torn by another thread would break the run of exactly 300 x characters or the single
    // prefix in front.
    EXPECT_THAT(line, testing::MatchesRegex(".*Z  INFO orvo_miner: thread [0-3] line [0-9]+ x{300}")) << line;
  }
  EXPECT_EQ(count, 800);
}

TEST(Logger, ARecordOfSeveralLinesComesOutWholeWithEveryLinePrefixed) {
  std::string out = capture_stdout([] {
    init(false);
    std::jthread single([] {
      for (int i = 0; i < 300; ++i) spdlog::info("single {}", i);
    });
    std::jthread blocks([] {
      // This record splits into four output lines: an empty one, the top, the bottom and another
      // empty one, each with its own prefix.
      for (int i = 0; i < 300; ++i) spdlog::info("\nblock {0} top\nblock {0} bottom\n", i);
    });
  });
  std::istringstream stream(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(stream, line);) {
    const std::size_t prefix = line.find(" INFO orvo_miner: ");
    ASSERT_NE(prefix, std::string::npos) << line;
    // 18 is the length of " INFO orvo_miner: ", so only the message is kept.
    lines.push_back(line.substr(prefix + 18));
  }
  ASSERT_EQ(lines.size(), 300u + 300u * 4);
  int blocks = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with(" top")) continue;
    // Drops the four characters of " top": "block 7 top" leaves "block 7", which the line after it
    // must repeat.
    const std::string block = lines[i].substr(0, lines[i].size() - 4);
    // Guards the index i - 1 below, which would wrap around for zero; the check of i + 2 does the
    // same for the upper end.
    ASSERT_GT(i, 0u);
    EXPECT_EQ(lines[i - 1], "") << block;
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i + 1], block + " bottom");
    EXPECT_EQ(lines[i + 2], "") << block;
    ++blocks;
  }
  EXPECT_EQ(blocks, 300);
}

// Only a refused thread is reported as one; other system errors keep their own words.
TEST(FatalErrorLine, NamesOnlyARefusedThread) {
  // The code that the std::thread constructor reports when the system cannot start another thread.
  const std::system_error refused(std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(fatal_error_line(refused), std::string("Error: cannot start a thread: ") + refused.what() + "\n");
  const std::system_error denied(std::make_error_code(std::errc::permission_denied), "open /proc/cpuinfo");
  EXPECT_EQ(fatal_error_line(denied), std::string("Error: ") + denied.what() + "\n");
  EXPECT_EQ(fatal_error_line(std::runtime_error("vector::reserve")), "Error: vector::reserve\n");
}

TEST(Banner, ShapeOfTheArtAndTheTaglines) {
  std::string out = capture_stdout([] {
    init(false);
    print_banner();
  });
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One empty line, six rows of art, a spacer of 74 blanks, six more rows, an empty line, two
  // taglines and a closing empty line make 18.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[7], std::string(74, ' '));
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15], "    🌟 Quantum-Enhanced Anonymous Consensus Mining");
  EXPECT_EQ(lines[16], "    ⚛️  Ember-Lattice • VDF-Secure • Production Ready");
  EXPECT_EQ(lines[17], "");
  auto width = [](const std::string& s) {  // characters, not bytes
    std::size_t n = 0;
    // UTF-8 continuation bytes have the top bits 10 and are skipped. The block character is E2 96
    // 88, so its three bytes count as one.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (int row = 1; row <= 6; ++row) {
    EXPECT_GE(width(lines[row]), 72u);
    EXPECT_LE(width(lines[row]), 73u);
  }
  // Neither block is indented.
  EXPECT_TRUE(lines[1].starts_with("█"));
  EXPECT_TRUE(lines[8].starts_with("█"));
  for (int row = 8; row <= 13; ++row) EXPECT_EQ(width(lines[row]), 71u);
}

// A few solution lines a second are written; beyond that they are counted, and one line every 5 s sums
// them (whatever the rate, so that an easy target cannot flood the log).
TEST(LineBudget, WritesAFewLinesASecondAndSumsTheRestEveryPeriod) {
  using namespace std::chrono_literals;
  LineBudget budget(5, 5s);
  const auto t0 = LineBudget::Clock::time_point{} + 1h;
  int written = 0;
  // admit returns a bool, so the sum is the number of lines that may be written.
  for (int i = 0; i < 5; ++i) written += budget.admit(SolutionLine::Found, t0);
  EXPECT_EQ(written, 5) << "a burst of five";
  EXPECT_FALSE(budget.admit(SolutionLine::Found, t0));
  EXPECT_FALSE(budget.admit(SolutionLine::Failed, t0 + 100ms));
  // Two seconds would be long enough for new lines at five a second, but refused lines are already
  // being counted, so this one joins them.
  EXPECT_FALSE(budget.admit(SolutionLine::Found, t0 + 2s))
      << "while a summary counts, its period stays whole";
  EXPECT_FALSE(budget.flush(t0 + 4900ms));
  // The period runs from the first refused line at t0, so it is over at 5 s and not yet at 4.9 s.
  EXPECT_TRUE(budget.flush(t0 + 5s));
  EXPECT_FALSE(budget.flush(t0 + 20s, true)) << "nothing left to sum";
  written = 0;
  // The sixth line, at t0 + 6.05 s, is refused and counted; it is what the forced flush below
  // finds to sum, well before a period has passed.
  for (int i = 0; i < 6; ++i) written += budget.admit(SolutionLine::Rejected, t0 + 6s + i * 10ms);
  EXPECT_EQ(written, 5) << "refilled after the summary, five again";
  EXPECT_TRUE(budget.flush(t0 + 7s, true)) << "the stop sums what is counted at once";
}

TEST(LineBudget, TheSummarySaysHowManyOfEachInTheProgramsStyle) {
  // The counts are found, accepted, rejected and failed, in that order. Outcomes that are all zero
  // leave out the part after the semicolon.
  EXPECT_EQ(LineBudget::summary({1234, 0, 0, 0}, 5), "💎 1,234 more solutions found in the last 5 s");
  EXPECT_EQ(LineBudget::summary({1000000, 3, 20, 977000}, 5),
            "💎 1,000,000 more solutions found in the last 5 s; 3 accepted, 20 rejected by the node, 977,000 "
            "failed here");
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
}

}  // namespace
}  // namespace orvo::console
