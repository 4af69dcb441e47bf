// SPDX-License-Identifier: Apache-2.0
#include "mining/work_source.h"

#include <spdlog/spdlog.h>

#include <utility>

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

void RefreshAlarm::ring() {
  // Under the lock, so that a waiter between its test of the counter and its sleep still hears it.
  { std::lock_guard lock(mutex_); }
  rung_.notify_all();
}

void RefreshAlarm::request_refresh() {
  refresh_requested_.store(true);
  ring();
}

bool RefreshAlarm::wait(std::uint64_t seen, Clock::time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  rung_.wait_until(lock, stop, deadline, [&] { return signal_.load() != seen || refresh_requested_.load(); });
  return !stop.stop_requested();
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
      telemetry_.request_failed(request, result.error().message);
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

// The work unit with both fields decoded; a field that does not decode keeps its bytes from `previous`,
// or, without a previous unit, fails with the field named.
struct DecodeFailure {
  std::string field;
  std::string error;
};

std::expected<std::shared_ptr<const WorkUnit>, DecodeFailure> decode(api::MiningChallenge challenge,
                                                                     const WorkUnit* previous,
                                                                     const std::string& server) {
  auto unit = std::make_shared<WorkUnit>();
  unit->server = server;
  auto hash = api::hex_to_bytes(challenge.challenge_hash);
  if (hash) {
    unit->challenge_hash = *hash;
  } else if (previous) {
    unit->challenge_hash = previous->challenge_hash;
  } else {
    return std::unexpected(DecodeFailure{"challenge hash", hash.error()});
  }
  auto target = api::hex_to_bytes(challenge.difficulty_target);
  if (target) {
    unit->target = *target;
  } else if (previous) {
    unit->target = previous->target;
  } else {
    return std::unexpected(DecodeFailure{"difficulty target", target.error()});
  }
  unit->challenge = std::move(challenge);
  return unit;
}

}  // namespace

void run_work_source(const std::string& server, const NodeRequests& requests, NewsFeed& feed,
                     RefreshAlarm& alarm, telemetry::Telemetry& telemetry, std::stop_token stop,
                     const WorkSourceTiming& timing, std::optional<api::MiningChallenge> handover) {
  CountedNode node(requests, telemetry);
  std::shared_ptr<const WorkUnit> work;
  if (handover) {
    if (auto decoded = decode(std::move(*handover), nullptr, server)) work = std::move(*decoded);
  }
  const bool switched = work != nullptr;
  if (!switched && !wait_for_sync(node, feed, stop, timing)) return;

  // The first work unit: asked for until it comes. Each kind of failure is news once; after that the
  // source alone says, now and then, that it is still trying.
  bool fetch_failure_told = false;
  bool decode_failure_told = false;
  std::optional<Clock::time_point> last_warning;
  std::uint64_t seen_signal = alarm.value();
  while (!work) {
    seen_signal = alarm.value();
    alarm.take_refresh_request();
    auto fetched = node.challenge(stop);
    std::string error;
    if (!fetched) {
      if (fetched.error().cancelled) return;
      error = fetched.error().message;
      if (!fetch_failure_told) {
        fetch_failure_told = true;
        feed.publish(News::failure(News::Kind::FirstFetchFailed, error));
        error.clear();
      }
    } else if (auto decoded = decode(*fetched, nullptr, server); !decoded) {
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
        spdlog::warn("⚠️  Still no work unit from {}: {} - trying again every {} seconds", server, error,
                     std::chrono::duration_cast<std::chrono::seconds>(timing.first_work_retry).count());
      }
    }
    // A new block announced meanwhile is worth asking at once: the node is back.
    if (!alarm.wait(seen_signal, Clock::now() + timing.first_work_retry, stop)) return;
  }
  telemetry.work_unit(work->challenge.block_height, telemetry::unix_now());
  News first = News::of_work(work, false);
  first.switched = switched;
  feed.publish(std::move(first));

  // Refreshes: at once after a new block or a request, 50 s after the last work unit; a failed one again
  // a second later (or at once on a further new block), while the workers hash on. The wording of the
  // workers' lines depends on whether a new block is still unanswered, that is whether the counter moved
  // since the last work unit; what wakes the source is a move since its last attempt.
  auto due = Clock::now() + timing.refresh_interval;
  std::uint64_t attempted_signal = seen_signal;
  while (true) {
    if (!alarm.wait(attempted_signal, due, stop)) return;
    const std::uint64_t signal_now = alarm.value();
    const bool requested = alarm.take_refresh_request();
    if (signal_now == attempted_signal && !requested && Clock::now() < due) continue;
    attempted_signal = signal_now;
    const bool new_block = signal_now != seen_signal;
    auto fetched = node.challenge(stop);
    if (!fetched) {
      if (fetched.error().cancelled) return;
      due = Clock::now() + timing.refresh_retry;
      feed.publish(News::failure(News::Kind::RefreshFailed, fetched.error().message));
      continue;
    }
    // A field that no longer decodes keeps its previous bytes; the rest of the unit takes effect.
    work = *decode(std::move(*fetched), work.get(), server);
    due = Clock::now() + timing.refresh_interval;
    seen_signal = signal_now;
    telemetry.work_unit(work->challenge.block_height, telemetry::unix_now());
    feed.publish(News::of_work(work, new_block));
  }
}

}  // namespace orvo::mining
