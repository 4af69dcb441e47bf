#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "api/api.h"
#include "api/http.h"
#include "events/events.h"
#include "mining/mining.h"
#include "stats/stats.h"

namespace orvo::mining {
namespace {

std::uint64_t random_nonce_base() {
  std::uint64_t base = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&base);
  std::size_t filled = 0;
  while (filled < sizeof(base)) {
    ssize_t n = getrandom(bytes + filled, sizeof(base) - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // Without the system's random source, fall back to the clock: still distinct between runs.
      return static_cast<std::uint64_t>(
                 std::chrono::high_resolution_clock::now().time_since_epoch().count()) *
             0x9E3779B97F4A7C15ull;
    }
  }
  return base;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// After the first signal, a second one ends the process at once, as that signal would have by default.
void second_signal_watch(const std::function<int(const sigset_t&, int&)>& wait_for_signal) {
  sigset_t set = stop_signals();
  int signal_number = 0;
  if (wait_for_signal(set, signal_number) != 0) return;
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
  ::_exit(128 + signal_number);
}

// Everything run_mining starts. Its destructor stops it all, so that every way out of run_mining, an
// exception included, clears the flag and ends every thread.
struct Running {
  explicit Running(telemetry::Telemetry& telemetry) : state(telemetry) {}
  SharedState state;
  std::vector<std::unique_ptr<api::SubmissionClient>> submitters;
  std::vector<std::jthread> workers;
  std::jthread monitor;
  std::jthread listener;
  bool stopped = false;

  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop(); }

  // Workers first, in start order, then the monitor and the listener, then the submissions still queued
  // or in flight, which share one grace period.
  void stop() {
    if (stopped) return;
    stopped = true;
    state.running_flag.store(false);
    // The stop token reaches a worker even where it waits on the node rather than between batches.
    for (auto& worker : workers) worker.request_stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    monitor.request_stop();
    listener.request_stop();
    if (monitor.joinable()) monitor.join();
    if (listener.joinable()) listener.join();
    const auto deadline = std::chrono::steady_clock::now() + SUBMISSION_GRACE;
    for (auto& submitter : submitters) submitter->close(deadline);
    std::uint64_t unanswered = 0;
    for (auto& submitter : submitters) unanswered += submitter->finish(deadline);
    submitters.clear();
    if (unanswered > 0) {
      spdlog::warn("⚠️  {} solutions had no answer from the node when mining stopped", unanswered);
    }
  }
};

}  // namespace

MiningSeams default_seams() {
  return MiningSeams{
      .start_thread = [](ThreadRole,
                         std::function<void(std::stop_token)> body) { return std::jthread(std::move(body)); },
      .wait_for_signal = [](const sigset_t& signals,
                            int& signal_number) { return sigwait(&signals, &signal_number); },
  };
}

std::expected<void, std::string> run_mining(const std::string& wallet, const std::string& server,
                                            std::size_t worker_count, std::uint8_t intensity, bool gpu,
                                            telemetry::Telemetry& telemetry, const MiningSeams& seams) {
  // The signals are taken by sigwait alone: block them before any thread exists, so every thread inherits
  // the mask and none is interrupted by them.
  sigset_t signals = stop_signals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    return std::unexpected(std::string("cannot watch the interrupt signal: ") + std::strerror(rc));
  }
  http::global_init();

  auto run = std::make_unique<Running>(telemetry);
  SharedState& state = run->state;
  const std::uint64_t base = random_nonce_base();

  spdlog::info("🔥 Starting {} CPU mining threads", worker_count);
  try {
    // One by one, each with its own submission client: a count the system cannot give ends at the first
    // thread it refuses, having allocated only for the threads before it.
    for (std::size_t i = 0; i < worker_count; ++i) {
      WorkerSetup setup{
          .index = i,
          .wallet = wallet,
          .server = server,
          .intensity = intensity,
          .first_nonce = first_nonce(base, i, worker_count),
      };
      auto& submitter =
          *run->submitters.emplace_back(std::make_unique<api::SubmissionClient>(server, &telemetry));
      run->workers.push_back(seams.start_thread(
          ThreadRole::Worker, [setup = std::move(setup), &state, &submitter](std::stop_token stop) {
            mining_thread(setup, state, submitter, stop);
          }));
    }
    run->monitor = seams.start_thread(ThreadRole::Monitor, [&state](std::stop_token stop) {
      stats::hash_rate_monitor(state.telemetry, state.running_flag, state.hash_rate, stop);
    });
    run->listener = seams.start_thread(ThreadRole::Listener, [&state, server, wallet](std::stop_token stop) {
      events::start_sse_listener(server, wallet, state.running_flag, state.new_block_signal, stop,
                                 &state.telemetry);
    });
  } catch (const std::system_error& e) {
    run->stop();
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }

  if (gpu) spdlog::info("🚀 GPU mining would be enabled (placeholder)");
  spdlog::info("✅ Veltrane miner started successfully!");
  spdlog::info("🎧 Connected to SSE stream for real-time block updates");
  spdlog::info("Press Ctrl+C to stop mining...");

  int signal_number = 0;
  if (int rc = seams.wait_for_signal(signals, signal_number); rc != 0) {
    // `run` stops everything on the way out.
    return std::unexpected(std::string("cannot watch the interrupt signal: ") + std::strerror(rc));
  }
  spdlog::info("🛑 Shutdown signal received, stopping mining...");
  try {
    // Detached, it outlives this call: it keeps its own copy of the wait.
    seams
        .start_thread(ThreadRole::SignalWatcher,
                      [wait = seams.wait_for_signal](std::stop_token) { second_signal_watch(wait); })
        .detach();
  } catch (const std::system_error&) {
    // Without the watcher a second signal stays blocked and does nothing; the stop still ends.
  }
  run->stop();
  spdlog::info("👋 Veltrane miner stopped. Total hashes: {}", state.telemetry.total_hashes());
  return {};
}

}  // namespace orvo::mining
