// SPDX-License-Identifier: Apache-2.0
// The submission pipeline: one per process, it posts every worker's solutions to the node that served
// their work unit, deciding with SubmissionPolicy which goes out when. The wire (the body, the address,
// the reward in a reply) is the node client's (api/api.h); the transfers are src/http's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/api.h"
#include "console/console.h"
#include "mining/node_health.h"
#include "pow/pow.h"
#include "telemetry/telemetry.h"

namespace orvo::mining {

using api::Solution;
using Bytes32 = pow::Bytes32;

// Submissions in flight to one node, each on a connection of its own: enough for a node that answers in
// 20 s to get several solutions a second as they are found; twice that in all, so that a node mining left
// keeps its grace while the next gets every slot it may have.
inline constexpr std::size_t SUBMISSIONS_IN_FLIGHT = 128;
inline constexpr std::size_t SUBMISSION_QUEUE = 4096;  // solutions waiting for a free slot
// The shortest time between two warnings of solutions the queue had no room for.
inline constexpr std::chrono::seconds NOT_SUBMITTED_WARNING_INTERVAL{5};

// What the pipeline tells the rest of the run. Each does nothing unless overridden.
class SubmissionEvents {
 public:
  virtual ~SubmissionEvents() = default;
  // On the pipeline's thread, after the node accepted a solution of this work unit (its challenge): its
  // block is over.
  virtual void block_over(const Bytes32& /*challenge*/) {}
  // On a worker's or the pipeline's thread: a solution waits for the node's next word on the unit it
  // serves (node_serves), because its unit's block may be over (another solution of it was accepted, or
  // a later block was announced), or the node refused one as stale (409).
  virtual void word_wanted() {}
  // On the pipeline's thread: the node accepted this solution (`accepted`), or it was given up on after
  // its body may have reached the node (no answer, or none before the stop's deadline).
  virtual void settled(std::uint64_t /*nonce*/, std::uint64_t /*block_height*/, bool /*accepted*/) {}
  // A submission to `server` (as in Solution) goes out: what this returns names it in `answered`, called
  // once on the pipeline's thread when that request ends, with the error it left unless it was Good
  // (curl's reason included).
  virtual std::uint64_t sending(const std::string& /*server*/) { return 0; }
  virtual void answered(const std::string& /*server*/, std::uint64_t /*ticket*/, RequestOutcome /*outcome*/,
                        const std::string& /*error*/) {}
};

// One per process: posts every worker's solutions off the workers' threads in the order they were
// found, a few at once, and logs each one's outcome. Each POST goes out on a fresh connection and is
// never sent twice once any of it may have reached the node. Solutions go out as they are found (a node
// may credit several a block); only after the node accepted one of a unit do its next ones wait for the
// node's word (node_serves) that it still serves the unit. Solutions beyond the
// queue's limit are counted instead of queued, and the pipeline's own thread warns of them now and then,
// so a node that cannot keep up costs neither memory nor connections. A solution whose request never
// reached the node (no connection could be made) is kept, up to the queue's limit, and sent again once
// the node answers while the work unit it solves is still the one the node serves.
class SubmissionClient {
 public:
  // Throws std::system_error when the system refuses the client's thread. Solutions' outcomes are
  // counted in `telemetry` when given, the requests by whoever `events` tells; their lines go through
  // `lines` when given (beyond a few a second, summed).
  explicit SubmissionClient(std::string server_url, telemetry::Telemetry* telemetry = nullptr,
                            SubmissionEvents* events = nullptr, console::LineBudget* lines = nullptr);
  ~SubmissionClient();  // abandons whatever is still queued, kept or in flight, silently
  SubmissionClient(const SubmissionClient&) = delete;
  SubmissionClient& operator=(const SubmissionClient&) = delete;

  // Queues the solution, or counts it as not submitted when the queue is full; never waits.
  void submit(const Solution& solution);
  // The node answered and serves the work unit of this challenge, at this block height: held solutions
  // of that unit (and of that node, `server` as in Solution) go out in their turn, those of any other
  // unit have failed.
  void node_serves(const Bytes32& challenge, const std::string& server = {}, std::uint64_t height = 0);
  // The event stream announced a block at this height. While it is above the height of the unit the node
  // last served, a solution of that unit waits for the node's next word (the block may be over, or the
  // node may not serve the new one yet), and is sent if the node still serves its unit.
  void block_announced(std::uint64_t height);
  // Mining left `server`: its solutions, queued, in flight or still to come, go on to it until
  // `deadline` and then end unanswered, so that a node that hangs holds no slot another node's solutions
  // need. rejoin() lifts that when mining comes back to it.
  void leave(const std::string& server, std::chrono::steady_clock::time_point deadline);
  void rejoin(const std::string& server);
  // Mining moved from `from` to `to` (shown as `label`), which serves this work unit. Solutions held for
  // `from` (kept, waiting for a word, cut off at its grace without an answer, or found on its unit from
  // now on) go to `to` when they solve that very unit (challenge, target and height), as two nodes of one
  // chain credit the same work; the others fail now, saying why.
  void moved(const std::string& from, const std::string& to, const std::string& label,
             const Bytes32& challenge, const Bytes32& target, std::uint64_t height);
  // Takes no more solutions; the queued and in-flight submissions go on until `deadline`, then the rest
  // are abandoned silently. Returns at once.
  void close(std::chrono::steady_clock::time_point deadline);
  // close(), then waits for the end; the solutions still kept have failed, and a last warning counts
  // those the queue refused since the previous one. Returns how many solutions were still queued or in
  // flight when the deadline passed: those the node never answered and nothing reported yet.
  std::uint64_t finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::mining
