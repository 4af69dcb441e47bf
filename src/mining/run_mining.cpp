// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/random.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/api.h"
#include "events/events.h"
#include "http/http.h"
#include "mining/mining.h"
#include "mining/node_ledger.h"
#include "mining/node_set.h"
#include "mining/submission.h"
#include "mining/work_source.h"
#include "pow/pow.h"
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

// The soft limit of open files up to the hard one: whatever the node and the watchers do, running short
// of descriptors must not look like a node that is down.
void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The submission pipeline learns from the work source which unit the node serves, and whose it is.
class ServedToSubmissions final : public UnitWatcher {
 public:
  explicit ServedToSubmissions(SubmissionClient& submissions) : submissions_(submissions) {}
  void served(const WorkUnit& unit) override {
    submissions_.node_serves(unit.challenge_hash, unit.server, unit.challenge.block_height);
  }

 private:
  SubmissionClient& submissions_;
};

// What the submission pipeline tells the run: the work source hears when a unit's block may be over or
// the node's word is wanted, the credits which solutions were taken, the node ledger every submission.
class PipelineEvents final : public SubmissionEvents {
 public:
  PipelineEvents(RefreshAlarm& alarm, telemetry::Telemetry& telemetry, const NodeSet& nodes,
                 NodeLedger& ledger)
      : alarm_(alarm), telemetry_(telemetry), nodes_(nodes), ledger_(ledger) {}

  void block_over(const Bytes32& challenge) override { alarm_.block_solved(challenge); }
  void word_wanted() override { alarm_.want_word(); }
  void settled(std::uint64_t nonce, std::uint64_t height, bool accepted) override {
    if (accepted) {
      telemetry_.solution_accepted(nonce, height);
    } else {
      telemetry_.solution_given_up(nonce, height);
    }
  }
  std::uint64_t sending(const std::string& server) override {
    return ledger_.started(nodes_.index_of(server), NodeLedger::Request::Submission, NodeLedger::Clock::now())
        .id;
  }
  void answered(const std::string& server, std::uint64_t ticket, RequestOutcome outcome,
                const std::string& error) override {
    ledger_.ended({.node = nodes_.index_of(server), .request = NodeLedger::Request::Submission, .id = ticket},
                  outcome, NodeLedger::Clock::now(), error);
  }

 private:
  RefreshAlarm& alarm_;
  telemetry::Telemetry& telemetry_;
  const NodeSet& nodes_;
  NodeLedger& ledger_;
};

// What the event stream of one node tells the run, for as long as mining uses that node.
class NodeStreamEvents final : public events::StreamEvents {
 public:
  NodeStreamEvents(std::size_t node, std::stop_token on_node, SharedState& state, RefreshAlarm& alarm,
                   SubmissionClient& submissions, NodeLedger& ledger, bool backups)
      : node_(node),
        on_node_(std::move(on_node)),
        state_(state),
        alarm_(alarm),
        submissions_(submissions),
        ledger_(ledger),
        backups_(backups) {}

  void new_block(std::uint64_t height) override {
    ledger_.stream_event(node_, NodeLedger::Clock::now());
    submissions_.block_announced(height);
    alarm_.ring(height);
  }
  void connected(bool up) override {
    state_.telemetry.event_stream_connected(up);
    alarm_.stream_connected(up);
    // Opening is no good answer by itself: a stream that ends at once is a failure. Once mining has left
    // the node, what its stream does says nothing of it.
    if (!on_node_.stop_requested()) {
      const auto now = NodeLedger::Clock::now();
      up ? ledger_.stream_opened(node_, now) : ledger_.stream_ended(node_, now);
    }
    // Blocks may have gone by unannounced while the stream was down (a node that restarted has new work
    // too): fetch fresh work rather than wait for the next one.
    if (up && std::exchange(reconnection_, true)) alarm_.request_refresh();
    // A stream that ends may be a node that died: a refresh finds out, and feeds the failover's clock if
    // it fails, rather than waiting for the next one due.
    if (!up && backups_ && !on_node_.stop_requested()) alarm_.request_refresh();
  }
  void reward(std::uint64_t nonce, std::uint64_t height, double vlt) override {
    state_.telemetry.reward_announced(nonce, height, vlt);
  }

 private:
  const std::size_t node_;
  const std::stop_token on_node_;
  SharedState& state_;
  RefreshAlarm& alarm_;
  SubmissionClient& submissions_;
  NodeLedger& ledger_;
  const bool backups_;
  bool reconnection_ = false;
};

// Everything run_mining starts. Its destructor stops it all, so that every way out of run_mining, an
// exception included, clears the flag and ends every thread.
struct Running {
  Running(telemetry::Telemetry& telemetry, const std::vector<std::string>& servers)
      : state(telemetry),
        alarm(state.new_block_signal),
        nodes(servers),
        ledger(nodes, telemetry),
        pipeline_events(alarm, telemetry, nodes, ledger) {}
  SharedState state;
  NewsFeed feed;
  RefreshAlarm alarm;
  NodeSet nodes;
  NodeLedger ledger;
  PipelineEvents pipeline_events;
  std::unique_ptr<SubmissionClient> submissions;
  std::vector<std::jthread> workers;
  std::jthread source;
  std::jthread monitor;
  std::jthread listener;
  std::jthread watcher;
  bool stopped = false;

  // After each switch, on the watcher's thread: the counts, and where the solutions of the node left go.
  void switched(const NodeSwitch& change) {
    state.telemetry.server_switched(change.to, change.reason == SwitchReason::Return);
    // The node left gets the stop's grace for what is still on its way to it.
    submissions->rejoin(nodes.url(change.to));
    // What was held for the node left goes to the new one if it serves the very same unit.
    if (change.unit) {
      const auto challenge = api::hex_to_bytes(change.unit->challenge_hash);
      const auto target = api::hex_to_bytes(change.unit->difficulty_target);
      if (challenge && target) {
        submissions->moved(nodes.url(change.from), nodes.url(change.to), nodes.label(change.to), *challenge,
                           *target, change.unit->block_height);
      }
    }
    submissions->leave(nodes.url(change.from), std::chrono::steady_clock::now() + SUBMISSION_GRACE);
  }

  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { stop(); }

  // Every thread is asked at once (a request to the node in flight is abandoned); the workers are joined
  // first, in start order, then the work source, the monitor and the listener, then the submissions still
  // queued or in flight get one grace period.
  void stop() {
    if (stopped) return;
    stopped = true;
    state.running_flag.store(false);
    for (auto& worker : workers) worker.request_stop();
    source.request_stop();
    monitor.request_stop();
    listener.request_stop();
    watcher.request_stop();
    for (auto& worker : workers) {
      if (worker.joinable()) worker.join();
    }
    for (auto* thread : {&source, &monitor, &listener, &watcher}) {
      if (thread->joinable()) thread->join();
    }
    if (!submissions) return;
    const std::uint64_t unanswered = submissions->finish(std::chrono::steady_clock::now() + SUBMISSION_GRACE);
    submissions.reset();
    // What the log summed since its last summary, before the stop's own lines.
    state.solution_lines.flush(std::chrono::steady_clock::now(), true);
    if (unanswered > 0) {
      spdlog::warn("⚠️  {} solutions had no answer from the node when mining stopped", unanswered);
    }
    // Every solution found has exactly one of the other outcomes by now: the line adds up.
    using telemetry::SolutionOutcome;
    const telemetry::Telemetry& counted = state.telemetry;
    spdlog::info(
        "📊 Solutions: {} found, {} accepted, {} rejected, {} failed, {} not submitted, {} unanswered",
        counted.solutions(SolutionOutcome::Found), counted.solutions(SolutionOutcome::Accepted),
        counted.solutions(SolutionOutcome::Rejected), counted.solutions(SolutionOutcome::Failed),
        counted.solutions(SolutionOutcome::NotSubmitted), counted.solutions(SolutionOutcome::Unanswered));
    // Whether the accepted ones reached the wallet, as far as the event stream told.
    const telemetry::CreditCounts credits = counted.credits();
    spdlog::info(
        "🧾 Rewards announced to this wallet: {} of {} accepted credited, {} uncredited, {} not yet "
        "announced or undecided; {} failed or unanswered credited after all",
        credits.credited - credits.credited_after_giving_up, counted.solutions(SolutionOutcome::Accepted),
        credits.uncredited, credits.awaiting + credits.undecided, credits.credited_after_giving_up);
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

std::expected<void, std::string> check_server(const std::string& url) { return http::check_url(url); }

std::expected<void, std::string> run_mining(const std::string& wallet,
                                            const std::vector<std::string>& servers, std::size_t worker_count,
                                            std::uint8_t intensity, bool gpu, telemetry::Telemetry& telemetry,
                                            const MiningSeams& seams) {
  // The signals are taken by sigwait alone: block them before any thread exists, so every thread inherits
  // the mask and none is interrupted by them.
  sigset_t signals = stop_signals();
  if (int rc = pthread_sigmask(SIG_BLOCK, &signals, nullptr); rc != 0) {
    return std::unexpected(std::string("cannot watch the interrupt signal: ") + std::strerror(rc));
  }
  http::global_init();

  raise_open_files_limit();
  auto run = std::make_unique<Running>(telemetry, servers);
  SharedState& state = run->state;
  NodeSet& nodes = run->nodes;
  const std::string& server = servers.front();
  {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < nodes.size(); ++i) labels.push_back(nodes.label(i));
    telemetry.set_servers(std::move(labels));
  }
  const std::uint64_t base = random_nonce_base();
  // The kernels are timed here, on a processor no worker hashes on yet.
  pow::active_kernel();

  spdlog::info("🔥 Starting {} CPU mining threads", worker_count);
  try {
    run->submissions =
        std::make_unique<SubmissionClient>(server, &telemetry, &run->pipeline_events, &state.solution_lines);
    // One by one: a count the system cannot give ends at the first thread it refuses.
    for (std::size_t i = 0; i < worker_count; ++i) {
      WorkerSetup setup{
          .index = i,
          .wallet = wallet,
          .server = server,
          .intensity = intensity,
          .first_nonce = first_nonce(base, i, worker_count),
      };
      run->workers.push_back(
          seams.start_thread(ThreadRole::Worker, [setup = std::move(setup), &state, &feed = run->feed,
                                                  &submissions = *run->submissions](std::stop_token stop) {
            mining_thread(setup, state, feed, submissions, stop);
          }));
    }
    run->source = seams.start_thread(
        ThreadRole::WorkSource, [&nodes, &ledger = run->ledger, &feed = run->feed, &alarm = run->alarm,
                                 &telemetry, &submissions = *run->submissions](std::stop_token stop) {
          follow_active(nodes, stop, [&](std::size_t node, std::stop_token on_node) {
            ServedToSubmissions served(submissions);
            run_work_source(nodes.url(node), ledger.work_requests(node), feed, alarm, telemetry, on_node, {},
                            &served, nodes.take_handover(node));
          });
        });
    run->monitor = seams.start_thread(ThreadRole::Monitor, [&state](std::stop_token stop) {
      stats::hash_rate_monitor(state.telemetry, state.running_flag, stop);
    });
    // The stream follows the active node: none is kept to a node mining has left.
    run->listener = seams.start_thread(
        ThreadRole::Listener, [&state, &alarm = run->alarm, &submissions = *run->submissions, &nodes,
                               &ledger = run->ledger, wallet](std::stop_token stop) {
          follow_active(nodes, stop, [&](std::size_t node, std::stop_token on_node) {
            NodeStreamEvents events(node, on_node, state, alarm, submissions, ledger, nodes.size() > 1);
            events::start_sse_listener(nodes.url(node), wallet, state.running_flag, state.new_block_signal,
                                       on_node, &events);
          });
        });
    if (nodes.size() > 1) {
      run->watcher = seams.start_thread(ThreadRole::NodeWatcher, [&run = *run](std::stop_token stop) {
        const NodeProbe counted = [&run, probe = http_probe(run.nodes)](std::size_t node,
                                                                        std::stop_token stop) {
          auto result = probe(node, stop);
          if (!stop.stop_requested())
            run.ledger.probed(node, result.has_value(), result ? "" : result.error());
          return result;
        };
        run_node_watcher(
            run.nodes, counted, [&run](const NodeSwitch& change) { run.switched(change); }, stop);
      });
    }
  } catch (const std::system_error& e) {
    run->stop();
    return std::unexpected(std::string("cannot start a thread: ") + e.what());
  }

  // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
  if (gpu) spdlog::info("🚀 GPU mining would be enabled (placeholder)");
  // Kept on purpose (both lines), as users' scripts read them: docs/architecture.md, "Kept on purpose".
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
