// SPDX-License-Identifier: Apache-2.0
#include "mining/work_source.h"

#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>
#include <utility>

#include "http/http.h"
#include "mining/refresh_plan.h"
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

// One node's work source, phase by phase: the sync wait, the first unit, then the refreshes that the
// plan paces. Everything that waits or talks to the node is here; the plan only decides.
class WorkSource {
 public:
  WorkSource(const std::string& server, const NodeRequests& node, NewsFeed& feed, RefreshAlarm& alarm,
             telemetry::Telemetry& telemetry, std::stop_token stop, const WorkSourceTiming& timing,
             UnitWatcher* watcher)
      : server_(server),
        node_(node),
        feed_(feed),
        alarm_(alarm),
        telemetry_(telemetry),
        stop_(std::move(stop)),
        timing_(timing),
        watcher_(watcher) {}

  void run(std::optional<api::MiningChallenge> handover) {
    if (handover) {
      if (auto decoded = decode(std::move(*handover), server_)) work_ = std::move(*decoded);
    }
    switched_ = work_ != nullptr;
    if (!switched_ && !wait_for_sync()) return;
    seen_signal_ = alarm_.value();
    if (!work_ && !first_unit()) return;
    take_unit(false, true);
    refreshes();
  }

 private:
  // The sync wait. False when the stop ended it.
  bool wait_for_sync() {
    auto status = node_.sync_status(stop_);
    if (!status) {
      if (status.error().cancelled) return false;
      feed_.publish(News::failure(News::Kind::SyncCheckFailed, status.error().message));
      return true;
    }
    if (!status->is_syncing) return true;
    feed_.publish(News::syncing(News::Kind::Syncing, status->blocks_behind));
    while (true) {
      if (!sleep_for(stop_, timing_.sync_wait)) return false;
      status = node_.sync_status(stop_);
      if (!status) {
        if (status.error().cancelled) return false;
        continue;
      }
      if (!status->is_syncing) {
        feed_.publish(News::syncing(News::Kind::SyncComplete, 0));
        return true;
      }
      feed_.publish(News::syncing(News::Kind::StillSyncing, status->blocks_behind));
    }
  }

  // The first work unit: asked for until it comes. Each kind of failure is news once; after that the
  // source alone says, now and then, that it is still trying. False when the stop ended it.
  bool first_unit() {
    bool fetch_failure_told = false;
    bool decode_failure_told = false;
    std::optional<Clock::time_point> last_warning;
    while (true) {
      seen_signal_ = alarm_.value();
      const RefreshAlarm::Calls calls = alarm_.take();
      auto fetched = fetch(calls.generation, std::nullopt, nullptr, true);
      std::string error;
      if (!fetched) {
        if (stop_.stop_requested()) return false;
        if (fetched.error().cancelled) continue;  // a new block came meanwhile: ask again at once
        error = fetched.error().message;
        if (!fetch_failure_told) {
          fetch_failure_told = true;
          feed_.publish(News::failure(News::Kind::FirstFetchFailed, error));
          error.clear();
        }
      } else if (auto decoded = decode(*fetched, server_); !decoded) {
        error = "failed to decode " + decoded.error().field + ": " + decoded.error().error;
        if (!decode_failure_told) {
          decode_failure_told = true;
          News news = News::failure(News::Kind::FirstDecodeFailed, decoded.error().error);
          news.field = decoded.error().field;
          news.challenge = std::move(*fetched);
          feed_.publish(std::move(news));
          error.clear();
        }
      } else {
        work_ = std::move(*decoded);
        return true;
      }
      if (!error.empty()) {
        const auto now = Clock::now();
        if (!last_warning || now - *last_warning >= timing_.no_work_warning) {
          last_warning = now;
          spdlog::warn("⚠️  Still no work unit from {}: {} - trying again every {} seconds",
                       http::redact_url(server_), error,
                       std::chrono::duration_cast<std::chrono::seconds>(timing_.first_work_retry).count());
        }
      }
      // A new block announced meanwhile is worth asking at once: the node is back.
      if (!alarm_.wait(seen_signal_, Clock::now() + timing_.first_work_retry, stop_)) return false;
    }
  }

  // Until the stop: wait for what is due or what the alarm says, ask the plan, ask the node, tell the
  // plan how it went.
  void refreshes() {
    RefreshPlan plan(timing_, work_->challenge_hash, work_->challenge.block_height, seen_signal_,
                     Clock::now());
    while (true) {
      if (!alarm_.wait(plan.attempted_signal(), plan.due(alarm_.stream_up()), stop_)) return;
      // The counter before the calls: a new block between the two then costs a request, never its news.
      const std::uint64_t signal = alarm_.value();
      const RefreshAlarm::Calls calls = alarm_.take();
      const auto request = plan.consider(calls, signal, alarm_.stream_up(), Clock::now());
      if (!request) continue;
      bool timed_out = false;
      auto fetched = fetch(calls.generation, request->limit, &timed_out, request->abandonable);
      const auto ended = Clock::now();
      if (!fetched) {
        if (stop_.stop_requested()) return;
        if (fetched.error().cancelled) {
          plan.abandoned(timed_out, ended);
        } else if (plan.failed(ended)) {
          feed_.publish(News::failure(News::Kind::RefreshFailed, fetched.error().message));
        }
        continue;
      }
      auto decoded = decode(*fetched, server_);
      if (!decoded) {
        if (plan.failed(ended)) {
          News news = News::failure(News::Kind::RefreshUndecodable, decoded.error().error);
          news.field = decoded.error().field;
          feed_.publish(std::move(news));
        }
        continue;
      }
      work_ = std::move(*decoded);
      const bool new_block = plan.served(work_->challenge_hash, work_->challenge.block_height, ended);
      take_unit(new_block, false);
    }
  }

  // A challenge request that the stop, or a newer reason to ask (when `by_news`), abandons; so does
  // `limit` passing, when given (`timed_out` then tells).
  std::expected<api::MiningChallenge, api::Error> fetch(std::uint64_t generation,
                                                        std::optional<Clock::duration> limit, bool* timed_out,
                                                        bool by_news) {
    std::stop_source request;
    std::stop_callback forward(stop_, [&request] { request.request_stop(); });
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
    if (by_news) alarm_.watch(&request, generation);
    auto fetched = node_.challenge(request.get_token());
    if (by_news) alarm_.watch(nullptr, generation);
    if (watchdog.joinable()) {
      watchdog.request_stop();
      watchdog.join();
    }
    if (timed_out) *timed_out = expired.load();
    return fetched;
  }

  // The unit in `work_` for every worker, and for whoever watches what the node serves first.
  void take_unit(bool new_block, bool first) {
    telemetry_.work_unit(work_->challenge.block_height, telemetry::unix_now());
    telemetry_.work_target(telemetry::expected_hashes(work_->target));
    if (watcher_) watcher_->served(*work_);
    News news = News::of_work(work_, new_block);
    news.switched = first && switched_;
    feed_.publish(std::move(news));
  }

  const std::string& server_;
  const NodeRequests& node_;
  NewsFeed& feed_;
  RefreshAlarm& alarm_;
  telemetry::Telemetry& telemetry_;
  std::stop_token stop_;
  const WorkSourceTiming& timing_;
  UnitWatcher* watcher_;
  std::shared_ptr<const WorkUnit> work_;
  bool switched_ = false;          // started from a unit a switch to this node brought
  std::uint64_t seen_signal_ = 0;  // the counter when the first unit was asked for, the last time
};

}  // namespace

void run_work_source(const std::string& server, const NodeRequests& node, NewsFeed& feed, RefreshAlarm& alarm,
                     telemetry::Telemetry& telemetry, std::stop_token stop, const WorkSourceTiming& timing,
                     UnitWatcher* watcher, std::optional<api::MiningChallenge> handover) {
  WorkSource(server, node, feed, alarm, telemetry, std::move(stop), timing, watcher).run(std::move(handover));
}

}  // namespace orvo::mining
