// SPDX-License-Identifier: Apache-2.0
#include "telemetry/telemetry.h"

#include <cmath>

namespace orvo::telemetry {

// Collects what the mining threads report and hands readers sums or copies of it. The plain
// counters are relaxed atomics, so bumping them takes no lock, and figures read one after another
// need not belong to the same instant. The last error, the rate history and the server list share
// mutex_, while the three figures of the work target have a mutex of their own. Reward
// announcements go through the credit ledger, and its answer decides whether their amount is added
// to the total here.
double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Now now() { return Now{unix_now(), steady_now()}; }

// make_unique value-initialises the array, so every worker's count starts at zero.
Telemetry::Telemetry(std::size_t workers)
    : worker_count_(workers),
      workers_(std::make_unique<WorkerCounters[]>(workers)),
      start_steady_seconds_(steady_now()) {}

std::uint64_t Telemetry::total_hashes() const {
  std::uint64_t total = 0;
  // Workers go on counting during the loop, so the sum may mix slightly earlier and later counts;
  // each count only has to be read whole.
  for (std::size_t i = 0; i < worker_count_; ++i) total += workers_[i].hashes.load(std::memory_order_relaxed);
  return total;
}

namespace {

bool asks_for_work(NodeRequest request) { return request != NodeRequest::Submit; }

}  // namespace

void Telemetry::request_succeeded(NodeRequest request) {
  requests_[static_cast<std::size_t>(request)][0].fetch_add(1, std::memory_order_relaxed);
  if (asks_for_work(request)) node_up_.store(true, std::memory_order_relaxed);
}

void Telemetry::request_failed(NodeRequest request, const std::string& message) {
  requests_[static_cast<std::size_t>(request)][1].fetch_add(1, std::memory_order_relaxed);
  if (asks_for_work(request)) node_up_.store(false, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  last_error_ = NodeError{unix_now(), message};
}

std::optional<NodeError> Telemetry::last_node_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

bool Telemetry::add_reward(double vlt) {
  if (!std::isfinite(vlt) || vlt < 0 || vlt > MAX_REWARD_VLT) return false;
  double current = reward_vlt_.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the check runs again on the newest total and rewards
  // added at the same time are all kept.
  do {
    if (!std::isfinite(current + vlt)) return false;
  } while (!reward_vlt_.compare_exchange_weak(current, current + vlt, std::memory_order_relaxed));
  return true;
}

void Telemetry::report_rate(double hashes_per_second, double steady_seconds) {
  hash_rate_.store(hashes_per_second, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  history_.push_back(RatePoint{steady_seconds, hashes_per_second});
  const double oldest = steady_seconds - std::chrono::duration<double>(RATE_HISTORY_SPAN).count();
  // Trims by number and by age, whichever asks for more: with a span of 900 s, a report at 1000 s
  // drops the points before 100 s and keeps one at exactly 100 s.
  while (history_.size() > RATE_HISTORY_POINTS || (!history_.empty() && history_.front().seconds < oldest))
    history_.pop_front();
}

std::vector<RatePoint> Telemetry::rate_history() const {
  std::lock_guard lock(mutex_);
  return {history_.begin(), history_.end()};
}

void Telemetry::set_servers(std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  servers_.clear();
  for (auto& label : labels) {
    ServerState server;
    server.label = std::move(label);
    servers_.push_back(std::move(server));
  }
}

void Telemetry::server_request(std::size_t index, bool succeeded, const std::string& error) {
  std::lock_guard lock(mutex_);
  if (index >= servers_.size()) return;
  ServerState& server = servers_[index];
  // A success leaves last_error as it is, so the message shown may be older than the latest good
  // answer.
  if (succeeded) {
    ++server.requests_succeeded;
  } else {
    ++server.requests_failed;
    server.last_error = NodeError{unix_now(), error};
  }
}

void Telemetry::server_error(std::size_t index, const std::string& error) {
  std::lock_guard lock(mutex_);
  if (index < servers_.size()) servers_[index].last_error = NodeError{unix_now(), error};
}

void Telemetry::server_switched(std::size_t index, bool returned) {
  active_server_.store(index, std::memory_order_relaxed);
  (returned ? returns_ : failovers_).fetch_add(1, std::memory_order_relaxed);
}

std::vector<ServerState> Telemetry::servers() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

void Telemetry::work_target(double expected_hashes_per_solution) {
  // Summed before the lock is taken, which keeps the loop over the workers out of the critical
  // section.
  const std::uint64_t total = total_hashes();
  std::lock_guard lock(outlook_mutex_);
  // Closes the account of the unit before: 500 hashes on a unit that needs 1000 per solution add
  // 0.5. A unit without a known figure adds nothing, which also avoids dividing by zero.
  if (unit_expected_hashes_ > 0)
    expected_before_unit_ += static_cast<double>(total - unit_first_hash_) / unit_expected_hashes_;
  unit_first_hash_ = total;
  unit_expected_hashes_ = expected_hashes_per_solution;
}

double Telemetry::expected_hashes_per_solution() const {
  std::lock_guard lock(outlook_mutex_);
  return unit_expected_hashes_;
}

double Telemetry::expected_solutions() const {
  const std::uint64_t total = total_hashes();
  std::lock_guard lock(outlook_mutex_);
  if (!(unit_expected_hashes_ > 0)) return expected_before_unit_;
  // A worker's count may have been read above before the unit came: never less than none.
  const std::uint64_t on_unit = total > unit_first_hash_ ? total - unit_first_hash_ : 0;
  // With 2.5 expected from earlier units, 300 hashes on a unit that needs 1200 make 2.75.
  return expected_before_unit_ + static_cast<double>(on_unit) / unit_expected_hashes_;
}

void Telemetry::solution_accepted(std::uint64_t nonce, std::uint64_t height) {
  // The same clock as settle_credits() passes to the ledger, so the wait is measured correctly
  // even when the wall clock is set.
  credits_.accepted(nonce, height, steady_now());
}

void Telemetry::solution_given_up(std::uint64_t nonce, std::uint64_t height) {
  // An announcement that came first: its reward did not come with an answer.
  if (const auto vlt = credits_.given_up(nonce, height)) add_reward(*vlt);
}

RewardMatch Telemetry::reward_announced(std::uint64_t nonce, std::uint64_t height, double vlt) {
  const RewardMatch match = credits_.reward(nonce, height, vlt);
  // An Accepted match is not added, because its reward was already counted from the node's answer.
  // For Unknown the ledger keeps the amount, and solution_given_up() adds it if that solution's
  // answer never comes.
  if (match == RewardMatch::GivenUp) add_reward(vlt);
  return match;
}

}  // namespace orvo::telemetry
