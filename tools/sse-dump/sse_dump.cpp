// SPDX-License-Identifier: Apache-2.0
// sse-dump URL: opens one event stream the way the miner does and prints each item as one JSON line,
// so that a user can see exactly what their node sends. Exits 0 after the end of the stream (Ctrl+C) or
// the help (-h, --help), 1 after an error, 2 on a usage error.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>

#include "events/event_stream.h"
#include "http/http.h"

namespace {

using orvo::events::SseComment;
using orvo::events::SseEnd;
using orvo::events::SseError;
using orvo::events::SseEvent;
using orvo::events::SseItem;

nlohmann::ordered_json to_json(const SseItem& item) {
  return std::visit(
      [](const auto& value) {
        using Item = std::decay_t<decltype(value)>;
        nlohmann::ordered_json line;
        if constexpr (std::is_same_v<Item, SseEvent>) {
          line["type"] = "event";
          line["event"] = value.type;
          line["data"] = value.data;
          line["id"] = value.id ? nlohmann::ordered_json(*value.id) : nlohmann::ordered_json(nullptr);
          if (value.retry) {
            line["retry"] = *value.retry;
          }
        } else if constexpr (std::is_same_v<Item, SseComment>) {
          line["type"] = "comment";
          line["text"] = value.text;
        } else if constexpr (std::is_same_v<Item, SseError>) {
          line["type"] = "error";
          line["error"] = value.description;
        } else {
          line["type"] = "end";
        }
        return line;
      },
      item);
}

void print_line(const SseItem& item) {
  // Transport messages are not guaranteed UTF-8; a replaced byte beats a dump that dies mid-stream.
  const std::string line = to_json(item).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Named as it was started: sse-dump in the build tree, orvo-sse-dump once installed.
std::string usage(const char* argv0) {
  std::string_view name = argv0 != nullptr && argv0[0] != '\0' ? argv0 : "orvo-sse-dump";
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  return fmt::format("usage: {} URL\n", name);
}

}  // namespace

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : nullptr;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    fmt::print(
        "{}"
        "Prints what the event stream at URL sends, one JSON line per item as soon as\n"
        "it arrives, until the stream ends or breaks, or until Ctrl+C.\n"
        "A node's event stream for a wallet is\n"
        "  SERVER/api/v1/events?wallet_address=WALLET\n"
        "where SERVER is the address given to orvo-miner --server.\n"
        "\n"
        "Exit status: 0 after Ctrl+C or SIGTERM; 1 when the address is not usable or\n"
        "the stream failed or ended; 2 on a usage error. See orvo-sse-dump(1).\n",
        usage(argv0));
    return 0;
  }
  if (argc != 2) {
    fmt::print(stderr, "{}", usage(argv0));
    return 2;
  }
  const std::string url = argv[1];

  // Ctrl+C and SIGTERM are taken by a thread of their own, which stops the transfer; blocked everywhere
  // before any thread starts, so that no other thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  orvo::http::global_init();

  bool failed = false;
  if (const auto usable = orvo::events::check_stream_url(url); !usable) {
    print_line(SseError{usable.error()});
    return 1;
  }

  std::stop_source interrupt;
  // Detached: it stays in sigwait when the stream ends by itself, and the process exit takes it away.
  std::thread([signals, interrupt]() mutable {
    int received = 0;
    sigwait(&signals, &received);
    interrupt.request_stop();
    // A second signal means the user is not willing to wait for the close.
    sigwait(&signals, &received);
    std::_Exit(1);
  }).detach();

  orvo::events::read_event_stream(
      url,
      [&](const SseItem& item) {
        print_line(item);
        // Every error ends the dump, the parser's as well as the connection's: after an event too large
        // the parser ignores the rest of the stream, so reading on would only discard bytes for ever.
        if (std::holds_alternative<SseError>(item)) {
          failed = true;
          return orvo::events::Flow::Leave;
        }
        return orvo::events::Flow::Continue;
      },
      interrupt.get_token());
  return failed ? 1 : 0;
}
