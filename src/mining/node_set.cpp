// SPDX-License-Identifier: Apache-2.0
#include "mining/node_set.h"

#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

#include "util/interruptible.h"

namespace orvo::mining {

NodeSet::NodeSet(std::vector<std::string> servers, NodeTiming timing)
    : servers_(std::move(servers)), timing_(timing), health_(servers_.size()) {}

void NodeSet::request_started(std::size_t node, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!health_[node].failing_since) health_[node].failing_since = now;
}

void NodeSet::answered(std::size_t node, Clock::time_point) {
  std::lock_guard lock(mutex_);
  health_[node].failing_since.reset();
}

void NodeSet::failed(std::size_t node, Clock::time_point now, const std::string& error) {
  std::lock_guard lock(mutex_);
  if (!health_[node].failing_since) health_[node].failing_since = now;
  health_[node].last_error = error;
}

bool NodeSet::active_failing(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const Health& health = health_[active()];
  return health.failing_since && now - *health.failing_since >= timing_.failover_after;
}

std::string NodeSet::last_error(std::size_t node) const {
  std::lock_guard lock(mutex_);
  return health_[node].last_error;
}

std::vector<std::size_t> NodeSet::failover_order() const {
  std::vector<std::size_t> order;
  const std::size_t from = active();
  for (std::size_t step = 1; step < servers_.size(); ++step) order.push_back((from + step) % servers_.size());
  return order;
}

std::optional<std::size_t> NodeSet::return_probe_due(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const std::size_t current = active();
  // The most preferred node whose probe is due; one probe per call, so a slow one delays no other.
  for (std::size_t node = 0; node < current; ++node) {
    const Health& health = health_[node];
    const auto interval =
        health.good_probes > 0 ? timing_.return_confirm_interval : timing_.return_probe_interval;
    if (!health.last_probe || now - *health.last_probe >= interval) return node;
  }
  return std::nullopt;
}

bool NodeSet::return_probe_done(std::size_t node, bool good, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Health& health = health_[node];
  health.last_probe = now;
  health.good_probes = good ? health.good_probes + 1 : 0;
  return node < active() && health.good_probes >= RETURN_AFTER_GOOD_PROBES;
}

void NodeSet::switch_to(std::size_t to, Clock::time_point now, std::optional<api::MiningChallenge> handover) {
  std::stop_source left;
  {
    std::lock_guard lock(mutex_);
    Health& health = health_[to];
    health.failing_since.reset();
    health.good_probes = 0;
    health.last_probe.reset();
    // A node that was left is probed for a return only a whole interval later.
    const std::size_t from = active();
    health_[from].last_probe = now;
    health_[from].good_probes = 0;
    handover_node_ = to;
    handover_ = std::move(handover);
    left = std::exchange(left_, std::stop_source{});
    active_.store(to, std::memory_order_release);
  }
  left.request_stop();
}

NodeSet::Session NodeSet::session() const {
  std::lock_guard lock(mutex_);
  return Session{active(), left_.get_token()};
}

std::optional<api::MiningChallenge> NodeSet::take_handover(std::size_t node) {
  std::lock_guard lock(mutex_);
  if (handover_node_ != node) return std::nullopt;
  handover_node_.reset();
  return std::exchange(handover_, std::nullopt);
}

void follow_active(NodeSet& nodes, std::stop_token stop,
                   const std::function<void(std::size_t node, std::stop_token)>& body) {
  while (!stop.stop_requested()) {
    const NodeSet::Session session = nodes.session();
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_leave(session.left, [&either] { either.request_stop(); });
    body(session.node, either.get_token());
    if (!session.left.stop_requested()) return;
  }
}

NodeProbe http_probe(const NodeSet& nodes) {
  return [&nodes](std::size_t node,
                  std::stop_token stop) -> std::expected<api::MiningChallenge, std::string> {
    // A node that hangs must not hold the watcher longer than a failover takes.
    std::stop_source probe;
    std::stop_callback on_stop(stop, [&probe] { probe.request_stop(); });
    bool timed_out = false;
    std::jthread timer([&](std::stop_token done) {
      if (sleep_for(done, nodes.timing().failover_after)) {
        timed_out = true;
        probe.request_stop();
      }
    });
    const auto finish = [&](std::string error) {
      timer.request_stop();
      timer.join();
      if (timed_out) return std::string("no answer within the failover time");
      return error;
    };
    auto sync = api::check_server_sync_status(nodes.url(node), probe.get_token());
    if (!sync) return std::unexpected(finish(sync.error().detailed()));
    if (sync->is_syncing) {
      return std::unexpected(finish("syncing (" + std::to_string(sync->blocks_behind) + " blocks behind)"));
    }
    auto challenge = api::fetch_mining_challenge(nodes.url(node), probe.get_token());
    if (!challenge) return std::unexpected(finish(challenge.error().detailed()));
    finish({});
    if (api::hex_to_bytes(challenge->challenge_hash) && api::hex_to_bytes(challenge->difficulty_target)) {
      return *challenge;
    }
    return std::unexpected(std::string("its work unit does not decode"));
  };
}

void run_node_watcher(NodeSet& nodes, const NodeProbe& probe, const SwitchHook& on_switch,
                      std::stop_token stop, std::chrono::steady_clock::duration tick) {
  using Clock = NodeSet::Clock;
  Clock::time_point failover_retry_at = Clock::time_point::min();
  bool stranded_told = false;
  while (sleep_for(stop, tick)) {
    const auto now = Clock::now();
    const std::size_t from = nodes.active();
    if (!nodes.active_failing(now)) {
      failover_retry_at = Clock::time_point::min();
      stranded_told = false;
    } else if (now >= failover_retry_at) {
      const std::string why = nodes.last_error(from);
      bool switched = false;
      for (const std::size_t candidate : nodes.failover_order()) {
        auto probed = probe(candidate, stop);
        if (stop.stop_requested()) return;
        if (!probed) {
          nodes.failed(candidate, Clock::now(), probed.error());
          continue;
        }
        nodes.switch_to(candidate, Clock::now(), std::move(*probed));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(nodes.timing().failover_after);
        spdlog::warn("🔀 Mining on {} now: {} failed for {} seconds ({})", nodes.label(candidate),
                     nodes.label(from), seconds.count(), why.empty() ? "no answer" : why);
        if (on_switch) on_switch(NodeSwitch{from, candidate, SwitchReason::Failover, why});
        switched = true;
        break;
      }
      if (switched) {
        failover_retry_at = Clock::time_point::min();
        stranded_told = false;
        continue;
      }
      failover_retry_at = Clock::now() + nodes.timing().failover_retry;
      if (!std::exchange(stranded_told, true)) {
        spdlog::warn("⚠️  {} is failing ({}) and no other server answers - staying on it",
                     nodes.label(from), why.empty() ? "no answer" : why);
      }
      continue;
    }

    const auto preferred = nodes.return_probe_due(now);
    if (!preferred) continue;
    auto probed = probe(*preferred, stop);
    if (stop.stop_requested()) return;
    if (!probed) nodes.failed(*preferred, Clock::now(), probed.error());
    if (nodes.return_probe_done(*preferred, probed.has_value(), Clock::now())) {
      const std::size_t left = nodes.active();
      nodes.switch_to(*preferred, Clock::now(), std::move(*probed));
      spdlog::info("🔀 Back on {}: it answered well {} times in a row", nodes.label(*preferred),
                   RETURN_AFTER_GOOD_PROBES);
      if (on_switch) on_switch(NodeSwitch{left, *preferred, SwitchReason::Return, {}});
    }
  }
}

}  // namespace orvo::mining
