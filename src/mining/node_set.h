// SPDX-License-Identifier: Apache-2.0
// The nodes a miner may use, in order of preference, and which one it uses now: the health rule that
// moves mining off a failing node, the background probe that brings it back to a preferred one, and the
// switch every thread that talks to a node follows. Private to the mining module and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/api.h"
#include "http/http.h"
#include "mining/mining.h"
#include "mining/node_health.h"

namespace orvo::mining {

// The active node fails over once it has gone this long without a good answer to any request since one
// failed or went out, or once one request has been in flight this long (see NodeHealth for the rest).
inline constexpr std::chrono::seconds FAILOVER_AFTER{10};
// While a backup is active, a preferred node is probed this often (its sync status and a work unit).
inline constexpr std::chrono::seconds RETURN_PROBE_INTERVAL{30};
// Good probes in a row that bring mining back to a preferred node.
inline constexpr unsigned RETURN_AFTER_GOOD_PROBES = 2;
// After a good probe the next one comes this soon: a node that answers again is back in use well within a
// minute, while one good answer alone is not trusted.
inline constexpr std::chrono::seconds RETURN_CONFIRM_INTERVAL{5};
// When no other node answered a failover's probes, they are tried again this much later.
inline constexpr std::chrono::seconds FAILOVER_RETRY_INTERVAL{5};
// A node left again within this long of a return waits longer before the next one: from
// RETURN_HOLD_FIRST, doubling up to RETURN_HOLD_MAX, so that a node that passes the probes but fails
// real work is not returned to every few tens of seconds. A stay this long forgives it.
inline constexpr std::chrono::minutes RETURN_TRUSTED_AFTER{10};
inline constexpr std::chrono::seconds RETURN_HOLD_FIRST{60};
inline constexpr std::chrono::minutes RETURN_HOLD_MAX{10};

struct NodeTiming {
  std::chrono::steady_clock::duration failover_after = FAILOVER_AFTER;
  std::chrono::steady_clock::duration return_probe_interval = RETURN_PROBE_INTERVAL;
  std::chrono::steady_clock::duration return_confirm_interval = RETURN_CONFIRM_INTERVAL;
  std::chrono::steady_clock::duration failover_retry = FAILOVER_RETRY_INTERVAL;
  std::chrono::steady_clock::duration return_trusted_after = RETURN_TRUSTED_AFTER;
  std::chrono::steady_clock::duration return_hold_first = RETURN_HOLD_FIRST;
  std::chrono::steady_clock::duration return_hold_max = RETURN_HOLD_MAX;
};

enum class SwitchReason { Failover, Return };

struct NodeSwitch {
  std::size_t from = 0;
  std::size_t to = 0;
  SwitchReason reason = SwitchReason::Failover;
  std::string why;                                    // what failed on the node left, and how (failover)
  std::chrono::steady_clock::duration failing_for{};  // how long it had failed (failover)
  std::optional<api::MiningChallenge> unit;           // the work unit the new node's probe fetched
};

// Health and the active index, shared by the work source, the listener and the watcher. Every method
// takes the time it is called at, so that the rule can be tested without waiting.
class NodeSet {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NodeSet(std::vector<std::string> servers, NodeTiming timing = {});

  std::size_t size() const { return servers_.size(); }
  const std::string& url(std::size_t node) const { return servers_[node]; }
  // The node of this address, as a solution names it (its unit's server); the first for any other.
  std::size_t index_of(const std::string& url) const;
  // As lines and the status show it: credentials hidden.
  std::string label(std::size_t node) const { return http::redact_url(servers_[node]); }
  const NodeTiming& timing() const { return timing_; }

  std::size_t active() const { return active_.load(std::memory_order_acquire); }

  // What the threads saw of a node, each request with the ticket its start gave (NodeHealth's rule).
  using Ticket = NodeHealth::Ticket;
  Ticket request_started(std::size_t node, RequestKind kind, Clock::time_point now);
  void answered(std::size_t node, Ticket ticket, Clock::time_point now);
  void failed(std::size_t node, Ticket ticket, Clock::time_point now, const std::string& error);
  void dropped(std::size_t node, Ticket ticket);
  // Without a request in flight: the stream delivered an event, or ended at once; a probe failed.
  void answered(std::size_t node, Clock::time_point now);
  void failed(std::size_t node, Clock::time_point now, const std::string& error,
              RequestKind kind = RequestKind::Work);

  void stream_opened(std::size_t node, Clock::time_point now);
  void stream_ended(std::size_t node, Clock::time_point now);

  // Why the active node is failing by `now`, or nothing while it is not; a node's last error.
  std::optional<FailingVerdict> active_failing(Clock::time_point now) const;
  std::string last_error(std::size_t node) const;

  // The nodes a failover tries, in order: those after the active one, then those before it.
  std::vector<std::size_t> failover_order() const;

  // The preferred node the watcher probes next, when a backup is active and a probe is due by `now`.
  std::optional<std::size_t> return_probe_due(Clock::time_point now) const;
  // A probe's outcome. True when that node has now answered well often enough in a row to go back to.
  bool return_probe_done(std::size_t node, bool good, Clock::time_point now);

  // Makes `to` the active node: its health starts afresh, the switch's token of the node that was left
  // is stopped, and `handover` (the work unit its probe fetched) waits for the work source. A node left
  // soon after a return to it is held off its next return longer each time.
  void switch_to(std::size_t to, Clock::time_point now, std::optional<api::MiningChallenge> handover = {},
                 SwitchReason reason = SwitchReason::Failover);

  // The active node and a token stopped when mining leaves it.
  struct Session {
    std::size_t node = 0;
    std::stop_token left;
  };
  Session session() const;
  // The work unit the switch to `node` brought, once: the work source starts from it.
  std::optional<api::MiningChallenge> take_handover(std::size_t node);

 private:
  struct Health {
    NodeHealth rule;
    unsigned good_probes = 0;
    std::optional<Clock::time_point> last_probe;
    std::optional<Clock::time_point> returned_at;  // the last return to it, while it is active
    Clock::duration return_hold{};                 // extra wait before the next return probe
  };

  const std::vector<std::string> servers_;
  const NodeTiming timing_;
  std::atomic<std::size_t> active_{0};
  mutable std::mutex mutex_;  // everything below
  std::vector<Health> health_;
  std::stop_source left_;
  std::optional<std::size_t> handover_node_;
  std::optional<api::MiningChallenge> handover_;
};

// Runs `body` on the active node, and again on the new one after each switch. Its token is stopped when
// mining leaves that node or when `stop` is requested. Returns when `stop` is requested or when `body`
// returned for a reason of its own.
void follow_active(NodeSet& nodes, std::stop_token stop,
                   const std::function<void(std::size_t node, std::stop_token)>& body);

// A probe of a node that is not hashed on: its sync status (syncing counts as a failure) and a work unit.
using NodeProbe =
    std::function<std::expected<api::MiningChallenge, std::string>(std::size_t node, std::stop_token)>;
NodeProbe http_probe(const NodeSet& nodes);

// Called on the watcher's thread after each switch.
using SwitchHook = std::function<void(const NodeSwitch&)>;

// The watcher's thread, only with more than one node: fails over when the active node is failing, to
// the first other node whose probe answers well, and probes preferred nodes while a backup is active.
// Logs each switch. Ends when `stop` is requested.
void run_node_watcher(NodeSet& nodes, const NodeProbe& probe, const SwitchHook& on_switch,
                      std::stop_token stop,
                      std::chrono::steady_clock::duration tick = std::chrono::milliseconds(250));

}  // namespace orvo::mining
