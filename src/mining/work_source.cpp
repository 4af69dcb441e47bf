// SPDX-License-Identifier: Apache-2.0
#include "mining/work_source.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "http/http.h"
#include "telemetry/outlook.h"
#include "util/interruptible.h"

namespace orvo::mining {

using Clock = std::chrono::steady_clock;

void NewsFeed::publish(News news) {
  {
    std::lock_guard lock(mutex_);
    if (news.kind == News::Kind::Work) current_ = news.work;
    items_.push_back(std::move(news));
    if (items_.size() > NEWS_KEPT) items_.pop_front();
    latest_.fetch_add(1, std::memory_order_release);
  }
  published_.notify_all();
}

NewsFeed::Taken NewsFeed::take_since(std::uint64_t seen) const {
  Taken taken;
  std::lock_guard lock(mutex_);
  const std::uint64_t last = latest_.load(std::memory_order_relaxed);
  const std::uint64_t first_kept = last - items_.size() + 1;
  taken.last = last;
  taken.current = current_;
  if (seen >= last) return taken;
  std::uint64_t from = seen + 1;
  if (from < first_kept) {
    taken.skipped = true;
    from = first_kept;
  }
  taken.items.assign(items_.begin() + static_cast<std::ptrdiff_t>(from - first_kept), items_.end());
  return taken;
}

bool NewsFeed::wait_for_news(std::uint64_t seen, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  return published_.wait(lock, stop, [&] { return latest_.load(std::memory_order_relaxed) != seen; });
}

void RefreshAlarm::ring(std::optional<std::uint64_t> height) {
  {
    std::lock_guard lock(mutex_);
    if (height && (!announced_height_ || *height > *announced_height_)) announced_height_ = height;
    abandon_in_flight();
  }
  rung_.notify_all();
}

void RefreshAlarm::block_solved(const pow::Bytes32& challenge) {
  // Not a reason to abandon a request: at a node that takes many solutions of one block, each one would
  // start another. The source decides whether it asks.
  {
    std::lock_guard lock(mutex_);
    solved_ = challenge;
  }
  rung_.notify_all();
}

void RefreshAlarm::want_word() {
  // As block_solved: a request in flight is not abandoned, the next one follows it.
  {
    std::lock_guard lock(mutex_);
    word_wanted_ = true;
  }
  rung_.notify_all();
}

void RefreshAlarm::request_refresh() {
  {
    std::lock_guard lock(mutex_);
    refresh_requested_ = true;
    abandon_in_flight();
  }
  rung_.notify_all();
}

void RefreshAlarm::stream_connected(bool connected) {
  {
    std::lock_guard lock(mutex_);
    if (stream_up_ == connected) return;
    stream_up_ = connected;
    stream_changed_ = true;
  }
  rung_.notify_all();
}

bool RefreshAlarm::stream_up() const {
  std::lock_guard lock(mutex_);
  return stream_up_;
}

RefreshAlarm::Calls RefreshAlarm::take() {
  std::lock_guard lock(mutex_);
  Calls calls{.refresh = std::exchange(refresh_requested_, false),
              .announced_height = std::exchange(announced_height_, std::nullopt),
              .solved = std::exchange(solved_, std::nullopt),
              .word = std::exchange(word_wanted_, false),
              .generation = generation_};
  stream_changed_ = false;
  return calls;
}

bool RefreshAlarm::wait(std::uint64_t seen, Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The counter is bumped before ring() takes the lock, so a waiter between its test and its sleep still
  // hears the notification.
  rung_.wait_until(lock, stop, deadline, [&] {
    return signal_.load() != seen || refresh_requested_ || solved_ || word_wanted_ || stream_changed_;
  });
  return !stop.stop_requested();
}

void RefreshAlarm::watch(std::stop_source* request, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  in_flight_ = request;
  if (request && generation != generation_) request->request_stop();
}

void RefreshAlarm::abandon_in_flight() {
  ++generation_;
  if (in_flight_) in_flight_->request_stop();
}

NodeRequests node_requests(const std::string& server) {
  return NodeRequests{
      .sync_status = [server](std::stop_token stop) { return api::check_server_sync_status(server, stop); },
      .challenge = [server](std::stop_token stop) { return api::fetch_mining_challenge(server, stop); },
  };
}

namespace {

// Each request to the node, counted for whoever watches the miner.
class CountedNode {
 public:
  CountedNode(const NodeRequests& node, telemetry::Telemetry& telemetry)
      : node_(node), telemetry_(telemetry) {}

  std::expected<api::SyncStatus, api::Error> sync_status(std::stop_token stop) {
    return counted(telemetry::NodeRequest::SyncStatus, node_.sync_status(std::move(stop)));
  }
  std::expected<api::MiningChallenge, api::Error> challenge(std::stop_token stop) {
    return counted(telemetry::NodeRequest::Challenge, node_.challenge(std::move(stop)));
  }

 private:
  template <class T>
  std::expected<T, api::Error> counted(telemetry::NodeRequest request, std::expected<T, api::Error> result) {
    if (result) {
      telemetry_.request_succeeded(request);
    } else if (!result.error().cancelled) {
      telemetry_.request_failed(request, result.error().detailed());
    }
    return result;
  }

  const NodeRequests& node_;
  telemetry::Telemetry& telemetry_;
};

// The sync wait. False when the stop ended it.
bool wait_for_sync(CountedNode& node, NewsFeed& feed, std::stop_token stop, const WorkSourceTiming& timing) {
  auto status = node.sync_status(stop);
  if (!status) {
    if (status.error().cancelled) return false;
    feed.publish(News::failure(News::Kind::SyncCheckFailed, status.error().message));
    return true;
  }
  if (!status->is_syncing) return true;
  feed.publish(News::syncing(News::Kind::Syncing, status->blocks_behind));
  while (true) {
    if (!sleep_for(stop, timing.sync_wait)) return false;
    status = node.sync_status(stop);
    if (!status) {
      if (status.error().cancelled) return false;
      continue;
    }
    if (!status->is_syncing) {
      feed.publish(News::syncing(News::Kind::SyncComplete, 0));
      return true;
    }
    feed.publish(News::syncing(News::Kind::StillSyncing, status->blocks_behind));
  }
}

// The work unit with both fields decoded, or the first field that does not decode. A unit is taken
// whole or not at all: half of a new unit (its height with the previous hash) is work the node refuses.
struct DecodeFailure {
  std::string field;
  std::string error;
};

std::expected<std::shared_ptr<const WorkUnit>, DecodeFailure> decode(api::MiningChallenge challenge,
                                                                     const std::string& server) {
  auto unit = std::make_shared<WorkUnit>();
  unit->server = server;
  auto hash = api::hex_to_bytes(challenge.challenge_hash);
  if (!hash) return std::unexpected(DecodeFailure{"challenge hash", hash.error()});
  unit->challenge_hash = *hash;
  auto target = api::hex_to_bytes(challenge.difficulty_target);
  if (!target) return std::unexpected(DecodeFailure{"difficulty target", target.error()});
  unit->target = *target;
  unit->challenge = std::move(challenge);
  return unit;
}

}  // namespace

namespace {

// A challenge request that the stop, or a newer reason to ask, abandons; so does `limit` passing, when
// given (`timed_out` then tells).
std::expected<api::MiningChallenge, api::Error> fetch_abandonable(
    CountedNode& node, RefreshAlarm& alarm, std::uint64_t generation, std::stop_token stop,
    std::optional<Clock::duration> limit = std::nullopt, bool* timed_out = nullptr, bool by_news = true) {
  std::stop_source request;
  std::stop_callback forward(stop, [&request] { request.request_stop(); });
  std::atomic<bool> expired{false};
  std::jthread watchdog;
  if (limit) {
    try {
      watchdog = std::jthread([&request, &expired, limit](std::stop_token done) {
        std::mutex mutex;
        std::condition_variable_any never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, done, *limit, [] { return false; });
        if (done.stop_requested()) return;
        expired = true;
        request.request_stop();
      });
    } catch (const std::system_error&) {
      // Without the watchdog the request runs to the transport's own limits.
    }
  }
  if (by_news) alarm.watch(&request, generation);
  auto fetched = node.challenge(request.get_token());
  if (by_news) alarm.watch(nullptr, generation);
  if (watchdog.joinable()) {
    watchdog.request_stop();
    watchdog.join();
  }
  if (timed_out) *timed_out = expired.load();
  return fetched;
}

// Requests abandoned by news in a row before the next is let finish.
constexpr int ABANDONED_BEFORE_ONE_FINISHES = 2;

bool same_block(const WorkUnit& a, const WorkUnit& b) {
  return a.challenge_hash == b.challenge_hash && a.challenge.block_height == b.challenge.block_height;
}

}  // namespace

void run_work_source(const std::string& server, const NodeRequests& requests, NewsFeed& feed,
                     RefreshAlarm& alarm, telemetry::Telemetry& telemetry, std::stop_token stop,
                     const WorkSourceTiming& timing, const WorkSourceHooks& hooks,
                     std::optional<api::MiningChallenge> handover) {
  CountedNode node(requests, telemetry);
  std::shared_ptr<const WorkUnit> work;
  if (handover) {
    if (auto decoded = decode(std::move(*handover), server)) work = std::move(*decoded);
  }
  const bool switched = work != nullptr;
  if (!switched && !wait_for_sync(node, feed, stop, timing)) return;

  const auto take_unit = [&](const std::shared_ptr<const WorkUnit>& unit, bool new_block,
                             bool first = false) {
    telemetry.work_unit(unit->challenge.block_height, telemetry::unix_now());
    telemetry.work_target(telemetry::expected_hashes(unit->target));
    if (hooks.served) hooks.served(unit->challenge_hash, unit->challenge.block_height);
    News news = News::of_work(unit, new_block);
    news.switched = first && switched;
    feed.publish(std::move(news));
  };

  // The first work unit: asked for until it comes. Each kind of failure is news once; after that the
  // source alone says, now and then, that it is still trying.
  bool fetch_failure_told = false;
  bool decode_failure_told = false;
  std::optional<Clock::time_point> last_warning;
  std::uint64_t seen_signal = alarm.value();
  while (!work) {
    seen_signal = alarm.value();
    const RefreshAlarm::Calls calls = alarm.take();
    auto fetched = fetch_abandonable(node, alarm, calls.generation, stop);
    std::string error;
    if (!fetched) {
      if (stop.stop_requested()) return;
      if (fetched.error().cancelled) continue;  // a new block came meanwhile: ask again at once
      error = fetched.error().message;
      if (!fetch_failure_told) {
        fetch_failure_told = true;
        feed.publish(News::failure(News::Kind::FirstFetchFailed, error));
        error.clear();
      }
    } else if (auto decoded = decode(*fetched, server); !decoded) {
      error = "failed to decode " + decoded.error().field + ": " + decoded.error().error;
      if (!decode_failure_told) {
        decode_failure_told = true;
        News news = News::failure(News::Kind::FirstDecodeFailed, decoded.error().error);
        news.field = decoded.error().field;
        news.challenge = std::move(*fetched);
        feed.publish(std::move(news));
        error.clear();
      }
    } else {
      work = std::move(*decoded);
      break;
    }
    if (!error.empty()) {
      const auto now = Clock::now();
      if (!last_warning || now - *last_warning >= timing.no_work_warning) {
        last_warning = now;
        spdlog::warn("⚠️  Still no work unit from {}: {} - trying again every {} seconds",
                     http::redact_url(server), error,
                     std::chrono::duration_cast<std::chrono::seconds>(timing.first_work_retry).count());
      }
    }
    // A new block announced meanwhile is worth asking at once: the node is back.
    if (!alarm.wait(seen_signal, Clock::now() + timing.first_work_retry, stop)) return;
  }
  take_unit(work, false, true);

  // Refreshes. The wording of the workers' lines depends on whether a new block is still unanswered,
  // that is whether the counter moved since the last work unit (or a solution of it was accepted); what
  // wakes the source is a move since its last attempt.
  auto last_fetch = Clock::now();
  auto last_attempt = last_fetch;
  std::uint64_t attempted_signal = seen_signal;
  // A different unit is owed: a block beyond this one was announced, or this one's block was solved.
  // Until the window closes, the node is asked again shortly, whatever it answered, and a request that
  // takes too long is abandoned and made again: a slow node must not keep the workers on a dead block.
  bool owed = false;
  std::uint64_t owed_height = 0;  // the highest block announced while owed
  Clock::time_point owed_since{};
  int owed_retries = 0;
  Clock::duration owed_limit = timing.new_work_request_limit;
  bool solved = false;
  // Requests abandoned in a row for something newer: when blocks come faster than the node answers, the
  // next one is let finish (its answer is still newer than the unit in hand) instead of none ever.
  int abandoned_in_a_row = 0;
  // Refreshes failing in a row, and when the workers last heard of it.
  std::optional<Clock::duration> failure_delay;
  std::optional<Clock::time_point> failure_told;

  const auto next_due = [&] {
    if (owed) {
      const auto delay = timing.new_work_retry * (1 << std::clamp(owed_retries - 1, 0, 16));
      return std::min(last_attempt + delay, owed_since + timing.new_work_window);
    }
    if (failure_delay) {
      // Without the stream no block is announced, and its return may be long after the node's.
      if (!alarm.stream_up()) return last_attempt + std::min(*failure_delay, timing.stream_down_refresh);
      return last_attempt + *failure_delay;
    }
    return last_fetch + (alarm.stream_up() ? timing.refresh_interval : timing.stream_down_refresh);
  };
  // One more attempt without the unit owed; past the window the usual pace takes over.
  const auto still_owed = [&] {
    if (!owed) return;
    ++owed_retries;
    if (last_attempt - owed_since >= timing.new_work_window) owed = false;
  };
  const auto refresh_failed = [&](News news) {
    const auto now = Clock::now();
    failure_delay =
        failure_delay ? std::min(*failure_delay * 2, timing.refresh_retry_limit) : timing.refresh_retry;
    if (!failure_told || now - *failure_told >= timing.refresh_failure_news) {
      failure_told = now;
      feed.publish(std::move(news));
    }
    still_owed();
  };

  while (true) {
    if (!alarm.wait(attempted_signal, next_due(), stop)) return;
    // The counter before the calls: a new block between the two then costs a request, never its news.
    const std::uint64_t signal_now = alarm.value();
    const RefreshAlarm::Calls calls = alarm.take();
    const bool announced = signal_now != attempted_signal;
    // Asked at once even while the answer is owed: the next solution of a unit the node accepted one of
    // waits for its word on whether it still serves the unit.
    const bool solved_now = calls.solved && *calls.solved == work->challenge_hash;
    if (!announced && !solved_now && !calls.refresh && !calls.word && Clock::now() < next_due()) continue;
    attempted_signal = signal_now;
    // Fresh work asked for: the stream came back (so did the node, and the failures before say nothing of
    // it now) or ended with other nodes to fail over to (a quick answer feeds the failover's clock).
    if (calls.refresh) failure_delay.reset();
    if ((announced && calls.announced_height && *calls.announced_height > work->challenge.block_height) ||
        solved_now) {
      if (!owed) {
        owed = true;
        owed_height = 0;
        owed_since = Clock::now();
        owed_retries = 0;
        owed_limit = timing.new_work_request_limit;
      }
      if (announced && calls.announced_height) owed_height = std::max(owed_height, *calls.announced_height);
      solved = solved || solved_now;
    }

    bool timed_out = false;
    auto fetched = fetch_abandonable(node, alarm, calls.generation, stop,
                                     owed ? std::optional(owed_limit) : std::nullopt, &timed_out,
                                     abandoned_in_a_row < ABANDONED_BEFORE_ONE_FINISHES);
    last_attempt = Clock::now();
    if (!fetched) {
      if (stop.stop_requested()) return;
      if (fetched.error().cancelled) {
        // Something newer came (ask again at once), or the request took too long for a unit owed.
        if (timed_out) {
          owed_limit = std::min(owed_limit * 2, timing.refresh_retry_limit);
          still_owed();
        } else {
          ++abandoned_in_a_row;
        }
        continue;
      }
      abandoned_in_a_row = 0;
      refresh_failed(News::failure(News::Kind::RefreshFailed, fetched.error().message));
      continue;
    }
    abandoned_in_a_row = 0;
    auto decoded = decode(*fetched, server);
    if (!decoded) {
      News news = News::failure(News::Kind::RefreshUndecodable, decoded.error().error);
      news.field = decoded.error().field;
      refresh_failed(std::move(news));
      continue;
    }
    failure_delay.reset();
    failure_told.reset();
    const bool moved = !same_block(**decoded, *work);
    const bool new_block = signal_now != seen_signal || solved;
    work = std::move(*decoded);
    take_unit(work, new_block);
    if (owed && (!moved || work->challenge.block_height < owed_height)) {
      // The node announced a block it does not serve yet (another may have come between), or still
      // serves the one just solved.
      still_owed();
      if (owed) continue;
    }
    owed = false;
    solved = false;
    seen_signal = signal_now;
    last_fetch = last_attempt;
  }
}

}  // namespace orvo::mining
