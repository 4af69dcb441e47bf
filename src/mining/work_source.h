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
// A failed refresh is tried again after this, doubling while it keeps failing, up to the limit.
inline constexpr std::chrono::seconds REFRESH_RETRY_INTERVAL{1};
inline constexpr std::chrono::seconds REFRESH_RETRY_LIMIT{30};
// While refreshes keep failing, the workers hear of it at most this often.
inline constexpr std::chrono::seconds REFRESH_FAILURE_NEWS_INTERVAL{50};
inline constexpr std::chrono::seconds NO_WORK_WARNING_INTERVAL{60};
// A new block that the node does not serve yet is asked for again after this, doubling, for as long as
// the window lasts; after that the periodic refresh takes over.
inline constexpr std::chrono::milliseconds NEW_WORK_RETRY_INTERVAL{100};
inline constexpr std::chrono::seconds NEW_WORK_RETRY_WINDOW{5};
// While a new unit is owed, a request gets this long (doubling each time it runs out) before it is
// abandoned and made again.
inline constexpr std::chrono::seconds NEW_WORK_REQUEST_LIMIT{1};
// Without the event stream no new block is announced: work is asked for this often instead.
inline constexpr std::chrono::seconds STREAM_DOWN_REFRESH_INTERVAL{2};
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
    SyncCheckFailed,     // the first sync check failed; mining goes ahead (error)
    Syncing,             // the node syncs (blocks_behind); the wait begins
    StillSyncing,        // a check during the wait found it still syncing (blocks_behind)
    SyncComplete,        // the wait is over
    FirstFetchFailed,    // the first request for work failed (error); asked again every 5 s
    FirstDecodeFailed,   // the first work unit came (challenge) but a field does not decode (error names it)
    Work,                // a work unit to hash from now on (work), the answer to a new block or not
    RefreshFailed,       // a refresh failed (error); the workers hash on
    RefreshUndecodable,  // a refreshed unit has a field that does not decode (field, error); the previous
                         // unit stays in force, height included
  };
  Kind kind = Kind::Work;
  std::string error;
  std::string field;  // FirstDecodeFailed, RefreshUndecodable: "challenge hash" or "difficulty target"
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
// stream bumps, a solution of the current unit that the node accepted or refused as stale (its block is
// over), the submission pipeline's wish for the node's word on its unit, a plain request for fresh work
// (the stream came back after a break, during which blocks may have gone by unannounced), and the stream
// opening or ending. A new block and a request for fresh work also abandon a request in flight: the newest
// block wins.
class RefreshAlarm {
 public:
  explicit RefreshAlarm(std::atomic<std::uint64_t>& new_block_signal) : signal_(new_block_signal) {}
  // After each bump of the counter, with the height the event announced.
  void ring(std::optional<std::uint64_t> height = std::nullopt);
  // The node accepted a solution of the work unit with this challenge, or refused one as stale.
  void block_solved(const pow::Bytes32& challenge);
  // The submission pipeline wants the node's word on the unit it serves: fetch at once, without
  // abandoning a request in flight.
  void want_word();
  // Fresh work, without a new block.
  void request_refresh();
  // The event stream opened (true) or ended (false). It counts as down until it first opens.
  void stream_connected(bool connected);

  std::uint64_t value() const { return signal_.load(); }
  bool stream_up() const;

  // What was asked for since the last call.
  struct Calls {
    bool refresh = false;
    std::optional<std::uint64_t> announced_height;  // the highest announced
    std::optional<pow::Bytes32> solved;             // the unit of the latest solution that ended its block
    bool word = false;                              // want_word()
    std::uint64_t generation = 0;                   // for watch()
  };
  Calls take();
  // Sleeps until `deadline`, until the counter differs from `seen`, until something else above happens,
  // or until the stop. False when the stop ended it.
  bool wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline, std::stop_token stop);
  // While a request runs under `request`: what would abandon it does, including what came after the
  // Calls of `generation` were taken. Null when the request is over.
  void watch(std::stop_source* request, std::uint64_t generation);

 private:
  void abandon_in_flight();  // under the lock

  std::atomic<std::uint64_t>& signal_;
  mutable std::mutex mutex_;  // everything below
  std::condition_variable_any rung_;
  bool refresh_requested_ = false;
  std::optional<std::uint64_t> announced_height_;
  std::optional<pow::Bytes32> solved_;
  bool word_wanted_ = false;
  bool stream_up_ = false;
  bool stream_changed_ = false;
  std::uint64_t generation_ = 0;  // every call that abandons a request in flight
  std::stop_source* in_flight_ = nullptr;
};

struct WorkSourceTiming {
  std::chrono::steady_clock::duration sync_wait = SYNC_WAIT_INTERVAL;
  std::chrono::steady_clock::duration first_work_retry = FIRST_WORK_RETRY_INTERVAL;
  std::chrono::steady_clock::duration refresh_interval = CHALLENGE_REFRESH_INTERVAL;
  std::chrono::steady_clock::duration refresh_retry = REFRESH_RETRY_INTERVAL;
  std::chrono::steady_clock::duration refresh_retry_limit = REFRESH_RETRY_LIMIT;
  std::chrono::steady_clock::duration refresh_failure_news = REFRESH_FAILURE_NEWS_INTERVAL;
  std::chrono::steady_clock::duration no_work_warning = NO_WORK_WARNING_INTERVAL;
  std::chrono::steady_clock::duration new_work_retry = NEW_WORK_RETRY_INTERVAL;
  std::chrono::steady_clock::duration new_work_window = NEW_WORK_RETRY_WINDOW;
  std::chrono::steady_clock::duration new_work_request_limit = NEW_WORK_REQUEST_LIMIT;
  std::chrono::steady_clock::duration stream_down_refresh = STREAM_DOWN_REFRESH_INTERVAL;
};

// Who else wants to know which unit the node serves.
class UnitWatcher {
 public:
  virtual ~UnitWatcher() = default;
  // On the source's thread, each time the node served a work unit, before the workers hear of it.
  virtual void served(const WorkUnit& unit) = 0;
};

// The work source's thread: the sync wait, the first work unit (asked again until it comes), then a
// refresh at once after each new block or solution accepted or refused as stale, and 50 s after the last one
// fetched (2 s while the event stream is down). A new block announced beyond the unit in hand, or the end of
// the unit's block, is answered only by a different unit (for an announcement, one at least at the height
// announced): until the node serves it, it is asked again shortly. Ends when `stop` is requested, abandoning
// a request in flight. With `handover`, the work unit a switch to this node brought, it starts from that unit
// (news for every worker) without the sync wait. `telemetry` gets each unit's height and target; counting
// the requests is for whoever hands in `node`.
void run_work_source(const std::string& server, const NodeRequests& node, NewsFeed& feed, RefreshAlarm& alarm,
                     telemetry::Telemetry& telemetry, std::stop_token stop,
                     const WorkSourceTiming& timing = {}, UnitWatcher* watcher = nullptr,
                     std::optional<api::MiningChallenge> handover = std::nullopt);

}  // namespace orvo::mining
