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

namespace orvo::mining {

// The active node fails over once it has gone this long without a good answer since a request to it
// failed or went out and stayed unanswered: refused connections, 5xx replies, a hang and a node that
// says it is syncing all count, and so does a stream that ended followed by a refresh that fails.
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

struct NodeTiming {
  std::chrono::steady_clock::duration failover_after = FAILOVER_AFTER;
  std::chrono::steady_clock::duration return_probe_interval = RETURN_PROBE_INTERVAL;
  std::chrono::steady_clock::duration return_confirm_interval = RETURN_CONFIRM_INTERVAL;
  std::chrono::steady_clock::duration failover_retry = FAILOVER_RETRY_INTERVAL;
};

enum class SwitchReason { Failover, Return };

struct NodeSwitch {
  std::size_t from = 0;
  std::size_t to = 0;
  SwitchReason reason = SwitchReason::Failover;
  std::string why;  // the failing node's last error (failover)
};

// Health and the active index, shared by the work source, the listener and the watcher. Every method
// takes the time it is called at, so that the rule can be tested without waiting.
class NodeSet {
 public:
  using Clock = std::chrono::steady_clock;

  explicit NodeSet(std::vector<std::string> servers, NodeTiming timing = {});

  std::size_t size() const { return servers_.size(); }
  const std::string& url(std::size_t node) const { return servers_[node]; }
  // As lines and the status show it: credentials hidden.
  std::string label(std::size_t node) const { return http::redact_url(servers_[node]); }
  const NodeTiming& timing() const { return timing_; }

  std::size_t active() const { return active_.load(std::memory_order_acquire); }

  // What the threads saw of a node. A request that goes out starts the failure clock unless it is
  // running already; a good answer stops it; a failure leaves it running and keeps the error.
  void request_started(std::size_t node, Clock::time_point now);
  void answered(std::size_t node, Clock::time_point now);
  void failed(std::size_t node, Clock::time_point now, const std::string& error);

  // Whether the active node has failed for the failover time by `now`, and its last error.
  bool active_failing(Clock::time_point now) const;
  std::string last_error(std::size_t node) const;

  // The nodes a failover tries, in order: those after the active one, then those before it.
  std::vector<std::size_t> failover_order() const;

  // The preferred node the watcher probes next, when a backup is active and a probe is due by `now`.
  std::optional<std::size_t> return_probe_due(Clock::time_point now) const;
  // A probe's outcome. True when that node has now answered well often enough in a row to go back to.
  bool return_probe_done(std::size_t node, bool good, Clock::time_point now);

  // Makes `to` the active node: its health starts afresh, the switch's token of the node that was left
  // is stopped, and `handover` (the work unit its probe fetched) waits for the work source.
  void switch_to(std::size_t to, Clock::time_point now, std::optional<api::MiningChallenge> handover = {});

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
    std::optional<Clock::time_point> failing_since;
    std::string last_error;
    unsigned good_probes = 0;
    std::optional<Clock::time_point> last_probe;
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
