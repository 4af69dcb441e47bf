// SPDX-License-Identifier: Apache-2.0
// The work source: the one thread of mining mode that asks the node for work, and the news it hands the
// workers. Private to the mining module and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/api.h"
#include "pow/pow.h"
#include "telemetry/telemetry.h"

namespace orvo::mining {

inline constexpr std::chrono::seconds CHALLENGE_REFRESH_INTERVAL{50};
inline constexpr std::chrono::seconds SYNC_WAIT_INTERVAL{5};
inline constexpr std::chrono::seconds FIRST_WORK_RETRY_INTERVAL{5};
inline constexpr std::chrono::seconds REFRESH_RETRY_INTERVAL{1};
inline constexpr std::chrono::seconds NO_WORK_WARNING_INTERVAL{60};
// News items the feed keeps for workers that have not taken them yet. A worker that falls further behind
// than this skips to the current work unit without the lines of what it missed.
inline constexpr std::size_t NEWS_KEPT = 256;

// A work unit decoded once, for every worker.
struct WorkUnit {
  api::MiningChallenge challenge;
  pow::Bytes32 challenge_hash{};
  pow::Bytes32 target{};
  std::string server;  // the node it came from, the only one its solutions may go to
};

// One thing the work source learnt, which every worker takes in, and logs, in the order it happened.
struct News {
  enum class Kind {
    SyncCheckFailed,    // the first sync check failed; mining goes ahead (error)
    Syncing,            // the node syncs (blocks_behind); the wait begins
    StillSyncing,       // a check during the wait found it still syncing (blocks_behind)
    SyncComplete,       // the wait is over
    FirstFetchFailed,   // the first request for work failed (error); asked again every 5 s
    FirstDecodeFailed,  // the first work unit came (challenge) but a field does not decode (error names it)
    Work,               // a work unit to hash from now on (work), the answer to a new block or not
    RefreshFailed,      // a refresh failed (error); the workers hash on
  };
  Kind kind = Kind::Work;
  std::string error;
  std::string field;  // FirstDecodeFailed: "challenge hash" or "difficulty target"
  std::uint64_t blocks_behind = 0;
  std::optional<api::MiningChallenge> challenge;  // FirstDecodeFailed
  std::shared_ptr<const WorkUnit> work;           // Work
  bool new_block = false;                         // Work: fetched because a new block was signalled
  bool switched = false;                          // Work: the first from a node mining has just moved to

  static News failure(Kind kind, std::string error) {
    News news;
    news.kind = kind;
    news.error = std::move(error);
    return news;
  }
  static News syncing(Kind kind, std::uint64_t blocks_behind) {
    News news;
    news.kind = kind;
    news.blocks_behind = blocks_behind;
    return news;
  }
  static News of_work(std::shared_ptr<const WorkUnit> work, bool new_block) {
    News news;
    news.work = std::move(work);
    news.new_block = new_block;
    return news;
  }
};

// The news in order, numbered from 1. The source appends; each worker keeps the number of the last item
// it took and reads the newest number with one atomic load between two kernel calls. The lock guards
// only the list and is never held during a request.
class NewsFeed {
 public:
  void publish(News news);
  // The newest item's number; 0 before the first.
  std::uint64_t latest() const { return latest_.load(std::memory_order_acquire); }

  struct Taken {
    std::vector<News> items;                  // after `seen`, oldest first
    std::shared_ptr<const WorkUnit> current;  // the newest work unit published so far, if any
    std::uint64_t last = 0;                   // the number of the last item taken
    bool skipped = false;                     // items after `seen` were no longer kept
  };
  Taken take_since(std::uint64_t seen) const;
  // Returns when an item after `seen` exists, or false when `stop` is requested first.
  bool wait_for_news(std::uint64_t seen, std::stop_token stop) const;

 private:
  std::atomic<std::uint64_t> latest_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable_any published_;
  std::deque<News> items_;  // numbers latest_ - items_.size() + 1 to latest_
  std::shared_ptr<const WorkUnit> current_;
};

// The requests the work source makes, so that tests can script the node's answers.
struct NodeRequests {
  std::function<std::expected<api::SyncStatus, api::Error>(std::stop_token)> sync_status;
  std::function<std::expected<api::MiningChallenge, api::Error>(std::stop_token)> challenge;
};
NodeRequests node_requests(const std::string& server);

// What wakes the work source before its next refresh is due: the new-block counter that the event
// stream bumps, and a plain request for fresh work (the stream came back after a break, during which
// blocks may have gone by unannounced).
class RefreshAlarm {
 public:
  explicit RefreshAlarm(std::atomic<std::uint64_t>& new_block_signal) : signal_(new_block_signal) {}
  // After each bump of the counter.
  void ring();
  // Fresh work, without a new block.
  void request_refresh();
  std::uint64_t value() const { return signal_.load(); }
  // Whether fresh work was requested since the last call.
  bool take_refresh_request() { return refresh_requested_.exchange(false); }
  // Sleeps until `deadline`, until the counter differs from `seen`, until fresh work is requested, or
  // until the stop. False when the stop ended it.
  bool wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::stop_token stop);

 private:
  std::atomic<std::uint64_t>& signal_;
  std::atomic<bool> refresh_requested_{false};
  std::mutex mutex_;
  std::condition_variable_any rung_;
};

struct WorkSourceTiming {
  std::chrono::steady_clock::duration sync_wait = SYNC_WAIT_INTERVAL;
  std::chrono::steady_clock::duration first_work_retry = FIRST_WORK_RETRY_INTERVAL;
  std::chrono::steady_clock::duration refresh_interval = CHALLENGE_REFRESH_INTERVAL;
  std::chrono::steady_clock::duration refresh_retry = REFRESH_RETRY_INTERVAL;
  std::chrono::steady_clock::duration no_work_warning = NO_WORK_WARNING_INTERVAL;
};

// The work source's thread: the sync wait, the first work unit (asked again until it comes), then a
// refresh at once after each new block and 50 s after the last one fetched. Ends when `stop` is
// requested, abandoning a request in flight. With `handover`, the work unit a switch to this node
// brought, it starts from that unit (news for every worker) without the sync wait.
void run_work_source(const std::string& server, const NodeRequests& node, NewsFeed& feed, RefreshAlarm& alarm,
                     telemetry::Telemetry& telemetry, std::stop_token stop,
                     const WorkSourceTiming& timing = {},
                     std::optional<api::MiningChallenge> handover = std::nullopt);

}  // namespace orvo::mining
