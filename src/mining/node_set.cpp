// SPDX-License-Identifier: Apache-2.0
#include "mining/node_set.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "util/interruptible.h"

namespace orvo::mining {

// Tracks the health of each server in the list and moves mining between them, with one mutex over
// the health rules because they have no lock of their own. The watcher loop drives it: on a tick
// it asks whether the active node is failing, probes the others in failover order and switches to
// the first that passes, or probes a more preferred node for a return. A switch stores the new
// node's work unit for pickup, then stops the token of the session it ends; follow_active turns
// that stop into a fresh run of its body on the new node. Node indexes are positions in the server
// list and are not range-checked.
NodeSet::NodeSet(std::vector<std::string> servers, NodeTiming timing)
    : servers_(std::move(servers)), timing_(timing) {
  HealthRules rules;
  // Only the silence limit follows the timing; the window, the minimum of outcomes and the other
  // limits keep the HealthRules defaults.
  rules.silence = timing_.failover_after;
  health_.resize(servers_.size());
  for (Health& health : health_) health.rule = NodeHealth(rules);
}

// An address that is not in the list gives 0, the same as the first server, so the result alone
// does not tell the two apart. A duplicate address gives its first position.
std::size_t NodeSet::index_of(const std::string& url) const {
  const auto found = std::ranges::find(servers_, url);
  return found == servers_.end() ? 0 : static_cast<std::size_t>(found - servers_.begin());
}

NodeSet::Ticket NodeSet::request_started(std::size_t node, RequestKind kind, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  return health_[node].rule.started(kind, now);
}

void NodeSet::answered(std::size_t node, Ticket ticket, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  health_[node].rule.answered(ticket, now);
}

void NodeSet::failed(std::size_t node, Ticket ticket, Clock::time_point now, const std::string& error) {
  std::lock_guard lock(mutex_);
  health_[node].rule.failed(ticket, now, error);
}

void NodeSet::dropped(std::size_t node, Ticket ticket) {
  std::lock_guard lock(mutex_);
  health_[node].rule.dropped(ticket);
}

void NodeSet::answered(std::size_t node, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  health_[node].rule.answered_now(now);
}

void NodeSet::failed(std::size_t node, Clock::time_point now, const std::string& error, RequestKind kind) {
  std::lock_guard lock(mutex_);
  health_[node].rule.failed_now(kind, now, error);
}

void NodeSet::stream_opened(std::size_t node, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  health_[node].rule.stream_opened(now);
}

void NodeSet::stream_ended(std::size_t node, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  health_[node].rule.stream_ended(now);
}

// The active index is read under the same lock as its health, so a switch cannot come between the
// two.
std::optional<FailingVerdict> NodeSet::active_failing(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return health_[active()].rule.failing(now);
}

std::string NodeSet::last_error(std::size_t node) const {
  std::lock_guard lock(mutex_);
  return health_[node].rule.last_error();
}

// Starts after the active node and wraps, leaving the active one out: with three servers and node
// 1 active the order is 2, 0. With a single server it is empty, and a failover has nowhere to go.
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
    // Once one probe was good, the next follow at the confirm interval; before that the longer of
    // the normal interval and the node's hold applies. A node never probed is due at once.
    const Health& health = health_[node];
    const auto interval = health.good_probes > 0
                              ? timing_.return_confirm_interval
                              : std::max<Clock::duration>(timing_.return_probe_interval, health.return_hold);
    if (!health.last_probe || now - *health.last_probe >= interval) return node;
  }
  return std::nullopt;
}

// Must be told of each return probe, good or bad: it moves last_probe on, and without that the
// same node would stay due and keep the ones after it from their turn. One bad probe sets the row
// back to zero.
bool NodeSet::return_probe_done(std::size_t node, bool good, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Health& health = health_[node];
  health.last_probe = now;
  health.good_probes = good ? health.good_probes + 1 : 0;
  return node < active() && health.good_probes >= RETURN_AFTER_GOOD_PROBES;
}

void NodeSet::switch_to(std::size_t to, Clock::time_point now, std::optional<api::MiningChallenge> handover,
                        SwitchReason reason) {
  // Declared outside the locked block so that the old session's source outlives the lock and can
  // be stopped after it.
  std::stop_source left;
  {
    std::lock_guard lock(mutex_);
    Health& health = health_[to];
    health.rule.reset();
    health.good_probes = 0;
    health.last_probe.reset();
    if (reason == SwitchReason::Return) health.returned_at = now;
    // A node that was left is probed for a return only a whole interval later, and longer each time it
    // is left again soon after a return.
    const std::size_t from = active();
    Health& was = health_[from];
    was.last_probe = now;
    was.good_probes = 0;
    // A stay that began with a return and ended too soon starts the hold at return_hold_first,
    // then doubles it up to return_hold_max: h, 2h, 4h and so on. A long enough stay clears it,
    // and a stay that began with a failover leaves it as it was.
    if (was.returned_at && now - *was.returned_at < timing_.return_trusted_after) {
      was.return_hold = was.return_hold == Clock::duration{}
                            ? timing_.return_hold_first
                            : std::min<Clock::duration>(was.return_hold * 2, timing_.return_hold_max);
    } else if (was.returned_at) {
      was.return_hold = {};
    }
    was.returned_at.reset();
    // The unit is kept with its node's index, so that a session on another node cannot take it. A
    // later switch replaces one not yet taken.
    handover_node_ = to;
    handover_ = std::move(handover);
    left = std::exchange(left_, std::stop_source{});
    active_.store(to, std::memory_order_release);
  }
  // Stop callbacks run on this thread inside request_stop, so one that called back into the node
  // set would deadlock if the mutex were still held.
  left.request_stop();
}

// Index and token are read under one lock, so the token always belongs to the stay on that node.
NodeSet::Session NodeSet::session() const {
  std::lock_guard lock(mutex_);
  return Session{active(), left_.get_token()};
}

// Gives the unit out once: a second call for the same node gets nothing.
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
    // A stop_callback runs at once if its token was already stopped, so a switch between session()
    // and this point is not missed.
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_leave(session.left, [&either] { either.request_stop(); });
    body(session.node, either.get_token());
    // The body ended without a switch, by the stop or by itself, so there is no new node to
    // follow.
    if (!session.left.stop_requested()) return;
  }
}

// The returned probe keeps a reference to the node set, which must outlive it.
NodeProbe http_probe(const NodeSet& nodes) {
  return [&nodes](std::size_t node,
                  std::stop_token stop) -> std::expected<api::MiningChallenge, std::string> {
    // A node that hangs must not hold the watcher longer than a failover takes.
    std::stop_source probe;
    std::stop_callback on_stop(stop, [&probe] { probe.request_stop(); });
    bool timed_out = false;
    // Declared after the flag and the stop source it uses, so that on every way out the thread is
    // joined before they are destroyed.
    std::jthread timer([&](std::stop_token done) {
      if (sleep_for(done, nodes.timing().failover_after)) {
        timed_out = true;
        probe.request_stop();
      }
    });
    // The join comes before timed_out is read, which makes the plain bool safe to share with the
    // timer thread. A request cut off by the timer reports the timeout instead of its own
    // cancellation.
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
    // Only ends the timer; an answer that arrived just as the time ran out still counts.
    finish({});
    // A node whose unit cannot be decoded would give the workers nothing to hash, so it fails the
    // probe.
    if (api::hex_to_bytes(challenge->challenge_hash) && api::hex_to_bytes(challenge->difficulty_target)) {
      return *challenge;
    }
    return std::unexpected(std::string("its work unit does not decode"));
  };
}

void run_node_watcher(NodeSet& nodes, const NodeProbe& probe, const SwitchHook& on_switch,
                      std::stop_token stop, std::chrono::steady_clock::duration tick) {
  using Clock = NodeSet::Clock;
  // The minimum means no pause is pending, so the first failing verdict is acted on at once.
  Clock::time_point failover_retry_at = Clock::time_point::min();
  bool stranded_told = false;
  while (sleep_for(stop, tick)) {
    const auto now = Clock::now();
    const std::size_t from = nodes.active();
    const auto failing = nodes.active_failing(now);
    if (!failing) {
      failover_retry_at = Clock::time_point::min();
      // While the active node is failing but the retry pause still runs, neither branch is taken
      // and the return probe below still gets its turn.
      stranded_told = false;
    } else if (now >= failover_retry_at) {
      const std::string& why = failing->what;
      bool switched = false;
      for (const std::size_t candidate : nodes.failover_order()) {
        auto probed = probe(candidate, stop);
        // A stop may have cut the probe short, so its result is not held against the node.
        if (stop.stop_requested()) return;
        if (!probed) {
          nodes.failed(candidate, Clock::now(), probed.error(), RequestKind::Probe);
          continue;
        }
        // Copied first, because the original is moved into the handover and the hook needs the
        // unit too.
        const api::MiningChallenge unit = *probed;
        nodes.switch_to(candidate, Clock::now(), std::move(*probed));
        // How long it had failed by the time mining left it, probes of the others included.
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(failing->for_how_long + (Clock::now() - now));
        spdlog::warn("🔀 Mining on {} now: {} failed for {} seconds ({})", nodes.label(candidate),
                     nodes.label(from), seconds.count(), why);
        if (on_switch)
          on_switch(NodeSwitch{from, candidate, SwitchReason::Failover, why, failing->for_how_long, unit});
        switched = true;
        break;
      }
      if (switched) {
        failover_retry_at = Clock::time_point::min();
        stranded_told = false;
        continue;
      }
      // Counted from after the probes, so slow ones do not use up the pause.
      failover_retry_at = Clock::now() + nodes.timing().failover_retry;
      // Warned once for each spell of failing; a recovery or a switch arms it again.
      if (!std::exchange(stranded_told, true)) {
        spdlog::warn("⚠️  {} is failing ({}) and no other server answers - staying on it",
                     nodes.label(from), why);
      }
      continue;
    }

    const auto preferred = nodes.return_probe_due(now);
    if (!preferred) continue;
    auto probed = probe(*preferred, stop);
    if (stop.stop_requested()) return;
    if (!probed) nodes.failed(*preferred, Clock::now(), probed.error(), RequestKind::Probe);
    if (nodes.return_probe_done(*preferred, probed.has_value(), Clock::now())) {
      const std::size_t left = nodes.active();
      // A failed probe resets the row of good ones, so reaching this point means the probe holds a
      // unit.
      const api::MiningChallenge unit = *probed;
      nodes.switch_to(*preferred, Clock::now(), std::move(*probed), SwitchReason::Return);
      spdlog::info("🔀 Back on {}: it answered well {} times in a row", nodes.label(*preferred),
                   RETURN_AFTER_GOOD_PROBES);
      if (on_switch) on_switch(NodeSwitch{left, *preferred, SwitchReason::Return, {}, {}, unit});
    }
  }
}

}  // namespace orvo::mining
