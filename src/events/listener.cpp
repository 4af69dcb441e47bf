// SPDX-License-Identifier: Apache-2.0
#include "events/listener.h"

#include <spdlog/spdlog.h>

#include <type_traits>
#include <variant>

#include "events/event_stream.h"
#include "events/events.h"
#include "events/handlers.h"
#include "http/http.h"
#include "util/interruptible.h"

namespace orvo::events {

// Keeps one event stream at a time open on the calling thread and opens it again after it ends,
// until the stop token or the cleared running flag ends the loop. Items from read_event_stream go
// through a visitor, which hands events to handle_event and leaves the stream on an error or the
// end. The token is also given to the read and to the pauses, while the flag is looked at only
// between items and around each attempt.
void run_sse_listener(const std::string& server, const std::string& wallet,
                      const std::atomic<bool>& running_flag, std::atomic<std::uint64_t>& new_block_signal,
                      std::stop_token stop, std::chrono::steady_clock::duration retry_delay,
                      StreamEvents* given) {
  const std::string url = events_url(server, wallet);
  StreamEvents none;
  StreamEvents& events = given ? *given : none;
  const std::function<void(const RewardNotice&)> on_reward = [&events](const RewardNotice& r) {
    events.reward(r.nonce, r.block_height, r.vlt);
  };
  while (!stop.stop_requested()) {
    if (!running_flag.load()) {
      spdlog::info("🛑 SSE listener stopped");
      return;
    }
    if (const auto usable = check_stream_url(url); !usable) {
      spdlog::warn("Failed to create SSE client: {}", usable.error());
      if (!sleep_for(stop, retry_delay)) {
        return;
      }
      continue;
    }

    // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
    spdlog::info("🎧 Connected to SSE stream at {}", http::redact_url(url));
    // The flag is read before every wait for an item, the first one included.
    if (running_flag.load()) {
      read_event_stream(
          url,
          [&](const SseItem& item) {
            return std::visit(
                [&](const auto& value) {
                  using Item = std::decay_t<decltype(value)>;
                  if constexpr (std::is_same_v<Item, SseEvent>) {
                    const auto announced =
                        handle_event(value.type, value.data, wallet, new_block_signal, on_reward);
                    // handle_event has already moved the counter here, so a receiver that reads it
                    // sees the new value.
                    if (announced) events.new_block(*announced);
                  } else if constexpr (std::is_same_v<Item, SseError>) {
                    spdlog::warn("SSE stream error: {}", value.description);
                    return Flow::Leave;
                  } else if constexpr (std::is_same_v<Item, SseEnd>) {
                    // End follows our own stop, which ends the listener without a word.
                    if (!stop.stop_requested()) {
                      spdlog::warn("SSE stream ended");
                    }
                    return Flow::Leave;
                  }
                  // Reached for events and comments alone; even a comment gives the loop a chance
                  // to notice a cleared flag.
                  return running_flag.load() ? Flow::Continue : Flow::Leave;
                },
                item);
          },
          stop, [&] { events.connected(true); });
      // Follows every attempt, so a receiver can hear false without a true before it.
      events.connected(false);
    }
    if (stop.stop_requested()) {
      return;
    }
    // A cleared flag skips the pause, and the loop's head logs the stop at once.
    if (running_flag.load()) {
      spdlog::warn("Reconnecting to SSE stream in 5 seconds...");
      if (!sleep_for(stop, retry_delay)) {
        return;
      }
    }
  }
}

void start_sse_listener(const std::string& server, const std::string& wallet,
                        const std::atomic<bool>& running_flag, std::atomic<std::uint64_t>& new_block_signal,
                        std::stop_token stop, StreamEvents* events) {
  run_sse_listener(server, wallet, running_flag, new_block_signal, stop, SSE_RETRY_DELAY, events);
}

}  // namespace orvo::events
