// SPDX-License-Identifier: Apache-2.0
#include "console/console.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

namespace orvo::console {
namespace {

// Configures the process-wide logger and styles text for standard output. The result of
// current_colour_environment can go to colour_wanted, and that decision to init, which installs
// the sink and formatter and stores the choice here for styled and colour_enabled. It is a plain
// bool, so init must finish before other threads read it.
bool colour_on = false;

bool set_and_not(const char* value, const char* off) { return value != nullptr && std::strcmp(value, off) != 0; }

// The level in upper case, right-aligned in five columns: " INFO", " WARN", "ERROR".
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's numeric level, so the order must match its enum; critical also prints as
    // ERROR. Entries need five characters because exactly five bytes are copied.
    static constexpr const char* NAMES[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    const char* name = NAMES[static_cast<int>(msg.level)];
    dest.append(name, name + 5);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

// Standard output, a line for each line of a record: a record of several lines (joined by line feeds)
// comes out whole, each line with its own time stamp and level, and no other thread's line between them.
class LineSink final : public spdlog::sinks::ansicolor_stdout_sink_mt {
  using Base = spdlog::sinks::ansicolor_stdout_sink_mt;

 public:
  explicit LineSink(spdlog::color_mode mode) : Base(mode) {}

  void log(const spdlog::details::log_msg& msg) override {
    // Base::log takes the sink's own lock for one line at a time; this separate mutex is held
    // across the whole record.
    const std::lock_guard lock(records_);
    for (const std::string_view text : record_lines({msg.payload.data(), msg.payload.size()})) {
      spdlog::details::log_msg line = msg;
      line.payload = text;
      Base::log(line);
    }
  }

 private:
  std::mutex records_;
};

}  // namespace

bool colour_wanted(const ColourEnvironment& env) {
  // The order sets precedence: with NO_COLOR=1 and CLICOLOR_FORCE=1 the answer is false.
  if (env.no_color != nullptr && env.no_color[0] != '\0') return false;
  if (env.clicolor_force != nullptr && set_and_not(env.clicolor_force, "0")) return true;
  if (env.clicolor != nullptr && std::strcmp(env.clicolor, "0") == 0) return false;
  return env.stdout_is_tty && env.term != nullptr && env.term[0] != '\0' && std::strcmp(env.term, "dumb") != 0;
}

// The pointers refer to the process environment and are not copies, so use them before anything
// changes it.
ColourEnvironment current_colour_environment() {
  return ColourEnvironment{
      .stdout_is_tty = ::isatty(STDOUT_FILENO) == 1,
      .term = std::getenv("TERM"),
      .no_color = std::getenv("NO_COLOR"),
      .clicolor = std::getenv("CLICOLOR"),
      .clicolor_force = std::getenv("CLICOLOR_FORCE"),
  };
}

void init(bool colour) {
  colour_on = colour;
  auto sink = std::make_shared<LineSink>(colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
  // The flag must be registered before set_pattern, which compiles the pattern. The literal Z
  // holds because the formatter uses UTC; %^ and %$ limit the colour to the level.
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ orvo_miner: %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("orvo_miner", std::move(sink));
  logger->set_level(spdlog::level::info);
  // Trace is the lowest level, so every record written is flushed at once.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

bool colour_enabled() { return colour_on; }

// The views point into the caller's text. "a\nb" gives two lines, "a\n" gives "a" and an empty
// one, and empty text gives one empty line.
std::vector<std::string_view> record_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  lines.push_back(text);
  return lines;
}

std::string styled(std::string_view text, Style style) {
  if (!colour_on) return std::string(text);
  const char* code = "";
  switch (style) {
    case Style::Bold: code = "\x1b[1m"; break;
    case Style::Dim: code = "\x1b[2m"; break;
    case Style::Cyan: code = "\x1b[36m"; break;
    case Style::CyanBold: code = "\x1b[1;36m"; break;
    case Style::Green: code = "\x1b[32m"; break;
    case Style::GreenBold: code = "\x1b[1;32m"; break;
  }
  std::string out(code);
  out.append(text);
  // The reset ends every style, so text styled inside other styled text also ends the outer style.
  out.append("\x1b[0m");
  return out;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string fatal_error_line(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  // std::thread reports this code when the system cannot start another thread.
  if (system != nullptr && system->code() == std::errc::resource_unavailable_try_again) {
    return fmt::format("Error: cannot start a thread: {}\n", error.what());
  }
  return fmt::format("Error: {}\n", error.what());
}

}  // namespace orvo::console
