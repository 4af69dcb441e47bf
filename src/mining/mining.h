// SPDX-License-Identifier: Apache-2.0
// Mining mode: the shared state, the workers, and the run from start to stop.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "telemetry/telemetry.h"

namespace orvo::mining {

class SubmissionClient;

inline constexpr std::chrono::seconds SUBMISSION_GRACE{5};

struct SharedState {
  explicit SharedState(telemetry::Telemetry& counters) : telemetry(counters) {}
  std::atomic<bool> running_flag{true};
  // Every worker's hash count, each in a cache line of its own; their sum is the run's total.
  telemetry::Telemetry& telemetry;
  std::atomic<std::uint64_t> new_block_signal{0};
  // Solution lines of every worker and of the submissions: a few a second, the rest summed.
  console::LineBudget solution_lines;
};

struct WorkerSetup {
  std::uint64_t index = 0;
  std::string wallet;
  std::string server;
  std::uint8_t intensity = 7;
  std::uint64_t first_nonce = 0;
};

class NewsFeed;

enum class ThreadRole { Worker, WorkSource, Monitor, Listener, SignalWatcher, NodeWatcher };

// How run_mining starts its threads and waits for the stop signal. Tests give their own to refuse a
// thread or to fail the wait; the defaults start a std::jthread and call sigwait.
struct MiningSeams {
  // Throws std::system_error when the thread cannot be started, as std::jthread does.
  std::function<std::jthread(ThreadRole role, std::function<void(std::stop_token)> body)> start_thread;
  // As sigwait: 0 and the signal's number, or an error number.
  std::function<int(const sigset_t& signals, int& signal_number)> wait_for_signal;
};
MiningSeams default_seams();

// Mines until the stop: returns after Ctrl+C or SIGTERM and the stop sequence, or an error when the
// signals cannot be watched or the system refuses a thread. Every way out ends every thread it started.
// `telemetry` counts for `worker_count` workers and outlives the call. `servers` (at least one) in order
// of preference: mining starts on the first and moves to another when the one it uses fails.
std::expected<void, std::string> run_mining(const std::string& wallet,
                                            const std::vector<std::string>& servers, std::size_t worker_count,
                                            std::uint8_t intensity, bool gpu, telemetry::Telemetry& telemetry,
                                            const MiningSeams& seams = default_seams());

// One worker: takes in the work source's news from `feed` (logging its own lines as it does), hashes the
// current work unit in kernel calls of about a millisecond, and hands its solutions to `submissions`.
// Never waits on the node.
void mining_thread(const WorkerSetup& setup, SharedState& state, const NewsFeed& feed,
                   SubmissionClient& submissions, std::stop_token stop);

// Whether `url` can be a server at all (an http or https address with a host); the error says why not.
std::expected<void, std::string> check_server(const std::string& url);

// Worker k of n starts at base + k * floor(2^64 / n), wrapping: the workers of a run split the nonce
// space evenly, and runs with different random bases do not overlap in practice.
std::uint64_t first_nonce(std::uint64_t base, std::uint64_t index, std::uint64_t worker_count);

// The shortest decimal that reads back as `value`, never in exponent form: 50, 12.5, 1000000000000000000000.
std::string format_reward(double value);

// Processors the calling thread may run on, ascending; empty when the query fails.
std::vector<int> allowed_processors();

}  // namespace orvo::mining
