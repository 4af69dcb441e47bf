// SPDX-License-Identifier: Apache-2.0
// The one place every request to a node is told: once as it starts and once as it ends. Both things that
// follow from a request come from that one report, so they cannot disagree: the node's health (the node
// set's rule, which moves mining off a failing node) and the counts the status shows (by server, by kind
// of request, and the last error). Private to the mining module and its tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "mining/node_set.h"
#include "mining/work_source.h"
#include "telemetry/telemetry.h"

namespace orvo::mining {

class NodeLedger {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Request { SyncStatus, Challenge, Submission };
  using Outcome = RequestOutcome;
  struct Ticket {
    std::size_t node = 0;
    Request request = Request::Challenge;
    NodeSet::Ticket id = 0;
  };

  NodeLedger(NodeSet& nodes, telemetry::Telemetry& telemetry) : nodes_(nodes), telemetry_(telemetry) {}

  Ticket started(std::size_t node, Request request, Clock::time_point now);
  // `error` says what failed in a few words (the switch line, the health rule); `detailed` is what the
  // status keeps as the last error (curl's reason included), `error` when empty.
  void ended(const Ticket& ticket, Outcome outcome, Clock::time_point now, const std::string& error = {},
             const std::string& detailed = {});

  // The event stream of `node`: it opened, it delivered an event (the node answered well), it ended.
  void stream_opened(std::size_t node, Clock::time_point now);
  void stream_event(std::size_t node, Clock::time_point now);
  void stream_ended(std::size_t node, Clock::time_point now);

  // A probe of a node mining does not use, as the watcher made it: counted for that server. The watcher
  // judges it (a return needs good probes in a row; a failed one is that node's last error).
  void probed(std::size_t node, bool good, const std::string& error);

  // The requests the work source makes to `node`, each told here.
  NodeRequests work_requests(std::size_t node);

 private:
  NodeSet& nodes_;
  telemetry::Telemetry& telemetry_;
};

}  // namespace orvo::mining
