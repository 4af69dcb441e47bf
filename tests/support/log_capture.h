// SPDX-License-Identifier: Apache-2.0
// What the code under test logs, kept in memory for the test to read. The logger that was the default
// before is put back when the capture ends, so that no later test logs into a capture that is gone, or
// prints to the console what an earlier test captured.
#pragma once

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace orvo::test_support {

class LogCapture {
 public:
  // How each record reads: the message with the line feed the console ends it with, or "<level> <message>"
  // without one, so that a warning cannot pass for an info line.
  enum class Form { Message, LevelAndMessage };

  // Enough records for every test here; the oldest go first when there are more.
  static constexpr std::size_t CAPACITY = 1000;

  explicit LogCapture(Form form = Form::Message) : form_(form), previous_(spdlog::default_logger()) { clear(); }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Starts again with nothing captured, for a test that runs several cases in turn.
  void clear() {
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(CAPACITY);
    if (form_ == Form::Message) {
      sink_->set_pattern("%v");
    } else {
      sink_->set_formatter(
          std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::utc, ""));
    }
    logger_ = std::make_shared<spdlog::logger>("test", sink_);
    reinstall();
  }

  // Makes the capture the default logger again, after code under test installed one of its own.
  void reinstall() { spdlog::set_default_logger(logger_); }

  // Every record kept, oldest first, formatted as the Form says.
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  Form form_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace orvo::test_support
