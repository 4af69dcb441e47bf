// SPDX-License-Identifier: Apache-2.0
// What a running miner has done, kept for whoever watches it (the status endpoint): counters that the
// threads bump as they work and that are only read, and summed, when somebody asks.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "telemetry/credits.h"

namespace orvo::telemetry {

// A worker's own counter sits alone in its cache line, so that hashing never shares a line with another
// worker or with a reader.
struct alignas(64) WorkerCounters {
  std::atomic<std::uint64_t> hashes{0};
};

enum class SolutionOutcome : std::size_t {
  Found,         // the kernel reported it
  Accepted,      // the node answered 2xx
  Rejected,      // the node answered with another status
  Failed,        // no answer: not sent, refused, dropped, stalled
  NotSubmitted,  // the submission queue had no room for it
  Unanswered,    // still queued or in flight when the stop's deadline passed
};
inline constexpr std::size_t SOLUTION_OUTCOMES = 6;

enum class NodeRequest : std::size_t { SyncStatus, Challenge, Submit };
inline constexpr std::size_t NODE_REQUESTS = 3;

// The rate history covers this long at the monitor's pace.
inline constexpr std::chrono::minutes RATE_HISTORY_SPAN{15};
inline constexpr std::size_t RATE_HISTORY_POINTS = 180;  // 15 minutes of 5-second reports

// The most one solution can plausibly earn: a reward above it is a node's mistake or a lie, and one
// such reply must not make the miner's own count meaningless.
inline constexpr double MAX_REWARD_VLT = 1e6;

// A report of the rate, at seconds on the monotonic clock (steady_now()): a step of the wall clock
// neither reorders the history nor moves a point within it. Readers label points with the wall clock.
struct RatePoint {
  double seconds = 0;
  double hashes_per_second = 0;
};

struct NodeError {
  double unix_seconds = 0;
  std::string message;
};

double unix_now();
// Seconds on the monotonic clock, from an arbitrary origin.
double steady_now();

// One reading of both clocks: the monotonic one measures, the wall clock labels.
struct Now {
  double unix_seconds = 0;
  double steady_seconds = 0;
};
Now now();

// One of the servers mining may use, as the status shows it.
struct ServerState {
  std::string label;  // without credentials
  std::uint64_t requests_succeeded = 0;
  std::uint64_t requests_failed = 0;
  std::optional<NodeError> last_error;
};

class Telemetry {
 public:
  explicit Telemetry(std::size_t workers);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  std::size_t worker_count() const { return worker_count_; }
  // The counter worker `index` adds its nonces to.
  std::atomic<std::uint64_t>& worker_hashes(std::size_t index) { return workers_[index].hashes; }
  std::uint64_t worker_hashes_value(std::size_t index) const {
    return workers_[index].hashes.load(std::memory_order_relaxed);
  }
  // Every worker's count, summed now.
  std::uint64_t total_hashes() const;

  void count(SolutionOutcome outcome, std::uint64_t n = 1) {
    solutions_[static_cast<std::size_t>(outcome)].fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t solutions(SolutionOutcome outcome) const {
    return solutions_[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
  }

  // One request to the node and whether it got the answer it asked for. A failure keeps its message as
  // the last error. Only the requests for work (sync status, work unit) mark the node up or down: a
  // node that takes solutions but gives no work is no use, and one kind of request must not undo what
  // the other just said.
  void request_succeeded(NodeRequest request);
  void request_failed(NodeRequest request, const std::string& message);
  std::uint64_t requests(NodeRequest request, bool succeeded) const {
    return requests_[static_cast<std::size_t>(request)][succeeded ? 0 : 1].load(std::memory_order_relaxed);
  }
  bool node_up() const { return node_up_.load(std::memory_order_relaxed); }
  std::optional<NodeError> last_node_error() const;

  // Adds a credited reward. False, and nothing added, for an amount that is negative, not finite or
  // above MAX_REWARD_VLT, or that would take the total to infinity: the total only ever grows and stays
  // finite.
  bool add_reward(double vlt);
  double reward_vlt() const { return reward_vlt_.load(std::memory_order_relaxed); }

  // The work unit the workers hash now: its height and when it was fetched.
  void work_unit(std::uint64_t block_height, double fetched_unix_seconds) {
    block_height_.store(block_height, std::memory_order_relaxed);
    work_unit_time_.store(fetched_unix_seconds, std::memory_order_relaxed);
  }
  std::uint64_t block_height() const { return block_height_.load(std::memory_order_relaxed); }
  // 0 until the first work unit.
  double work_unit_time() const { return work_unit_time_.load(std::memory_order_relaxed); }

  // Solutions handed to the submission pipeline and not yet finished with: queued or in flight.
  void submission_started() { submissions_in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void submission_ended() { submissions_in_flight_.fetch_sub(1, std::memory_order_relaxed); }
  std::uint64_t submissions_in_flight() const {
    return submissions_in_flight_.load(std::memory_order_relaxed);
  }
  // Solutions held before they go out: waiting for the node's word on their unit, or kept until it
  // answers again. Found = the outcomes + in flight + these, at every moment.
  void set_solutions_waiting(std::uint64_t count) {
    solutions_waiting_.store(count, std::memory_order_relaxed);
  }
  std::uint64_t solutions_waiting() const { return solutions_waiting_.load(std::memory_order_relaxed); }

  void event_stream_connected(bool connected) {
    stream_connected_.store(connected, std::memory_order_relaxed);
    credits_.stream(connected);
  }
  bool event_stream_connected() const { return stream_connected_.load(std::memory_order_relaxed); }

  // The rate the monitor printed, in hashes per second, appended to the history; `steady_seconds` as
  // steady_now() gives them.
  void report_rate(double hashes_per_second, double steady_seconds);
  double hash_rate() const { return hash_rate_.load(std::memory_order_relaxed); }
  // Oldest first, at most RATE_HISTORY_POINTS, none older than RATE_HISTORY_SPAN before the newest.
  std::vector<RatePoint> rate_history() const;

  // When the telemetry was made, on the monotonic clock.
  double start_steady_seconds() const { return start_steady_seconds_; }

  // The servers in order of preference, before any thread reports on them; the first is active.
  void set_servers(std::vector<std::string> labels);
  // A request to server `index` and whether it got the answer it asked for (probes included).
  void server_request(std::size_t index, bool succeeded, const std::string& error = {});
  // A submission to server `index` failed: its last error, though submissions are not among its requests.
  void server_error(std::size_t index, const std::string& error);
  // Mining moved to server `index`: back to a preferred one (`returned`) or away from a failing one.
  void server_switched(std::size_t index, bool returned);
  std::vector<ServerState> servers() const;
  std::size_t active_server() const { return active_server_.load(std::memory_order_relaxed); }
  std::uint64_t failovers() const { return failovers_.load(std::memory_order_relaxed); }
  std::uint64_t returns() const { return returns_.load(std::memory_order_relaxed); }

  // The outlook. The work unit now hashed needs this many hashes per solution on average (0: none known,
  // or a target nothing meets); the hashes done until now were done for the unit before.
  void work_target(double expected_hashes_per_solution);
  double expected_hashes_per_solution() const;
  // Solutions the hashes done so far would have found on average: over every unit, its hashes divided
  // by its expected hashes per solution. Workers take a new unit a moment after the source does; the
  // hashes of that moment count for the new one.
  double expected_solutions() const;

  // Rewards announced to this wallet against the solutions accepted (see CreditLedger).
  void solution_accepted(std::uint64_t nonce, std::uint64_t height);
  void solution_given_up(std::uint64_t nonce, std::uint64_t height);
  RewardMatch reward_announced(std::uint64_t nonce, std::uint64_t height, double vlt);
  std::vector<std::uint64_t> settle_credits() { return credits_.settle(steady_now()); }
  CreditCounts credits() const { return credits_.counts(); }

 private:
  const std::size_t worker_count_;
  const std::unique_ptr<WorkerCounters[]> workers_;
  const double start_steady_seconds_;
  std::array<std::atomic<std::uint64_t>, SOLUTION_OUTCOMES> solutions_{};
  std::array<std::array<std::atomic<std::uint64_t>, 2>, NODE_REQUESTS> requests_{};
  std::atomic<bool> node_up_{false};
  std::atomic<std::uint64_t> submissions_in_flight_{0};
  std::atomic<std::uint64_t> solutions_waiting_{0};
  std::atomic<bool> stream_connected_{false};
  std::atomic<double> reward_vlt_{0};
  std::atomic<std::uint64_t> block_height_{0};
  std::atomic<double> work_unit_time_{0};
  std::atomic<double> hash_rate_{0};
  std::atomic<std::size_t> active_server_{0};
  std::atomic<std::uint64_t> failovers_{0};
  std::atomic<std::uint64_t> returns_{0};

  mutable std::mutex mutex_;  // the two below
  std::optional<NodeError> last_error_;
  std::deque<RatePoint> history_;
  std::vector<ServerState> servers_;

  CreditLedger credits_;
  mutable std::mutex outlook_mutex_;  // the three below
  double unit_expected_hashes_ = 0;
  std::uint64_t unit_first_hash_ = 0;  // total_hashes() when the unit came
  double expected_before_unit_ = 0;    // expected solutions of the units before it
};

}  // namespace orvo::telemetry
