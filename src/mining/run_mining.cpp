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

// The requests the work source makes to one node, each also told to the node set (whose health rule it
// feeds) and counted for that server. A node that says it is syncing has not answered well; a request
// we abandoned says nothing of the node.
NodeRequests watched_requests(NodeSet& nodes, std::size_t node, telemetry::Telemetry& telemetry) {
  const auto report = [&nodes, &telemetry, node](NodeSet::Ticket ticket, const auto& result, bool syncing) {
    using Clock = std::chrono::steady_clock;
    if (result && !syncing) {
      nodes.answered(node, ticket, Clock::now());
      telemetry.server_request(node, true);
    } else if (result) {
      nodes.failed(node, ticket, Clock::now(), "the node is syncing");
      telemetry.server_request(node, true);
    } else if (!result.error().cancelled) {
      nodes.failed(node, ticket, Clock::now(), result.error().message);
      telemetry.server_request(node, false, result.error().detailed());
    } else {
      nodes.dropped(node, ticket);
    }
  };
  NodeRequests plain = node_requests(nodes.url(node));
  return NodeRequests{
      .sync_status =
          [&nodes, node, report, request = plain.sync_status](std::stop_token stop) {
            const auto ticket =
                nodes.request_started(node, RequestKind::Work, std::chrono::steady_clock::now());
            auto result = request(std::move(stop));
            report(ticket, result, result && result->is_syncing);
            return result;
          },
      .challenge =
          [&nodes, node, report, request = plain.challenge](std::stop_token stop) {
            const auto ticket =
                nodes.request_started(node, RequestKind::Work, std::chrono::steady_clock::now());
            auto result = request(std::move(stop));
            report(ticket, result, false);
            return result;
          },
  };
}

// Everything run_mining starts. Its destructor stops it all, so that every way out of run_mining, an
// exception included, clears the flag and ends every thread.
struct Running {
  Running(telemetry::Telemetry& telemetry, const std::vector<std::string>& servers)
      : state(telemetry), alarm(state.new_block_signal), nodes(servers) {}
  SharedState state;
  NewsFeed feed;
  RefreshAlarm alarm;
  NodeSet nodes;
  std::unique_ptr<SubmissionClient> submissions;
  std::vector<std::jthread> workers;
  std::jthread source;
  std::jthread monitor;
  std::jthread listener;
  std::jthread watcher;
  bool stopped = false;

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
    run->submissions = std::make_unique<SubmissionClient>(
        server, &telemetry,
        SubmissionClient::Hooks{
            .block_over = [&alarm =
                               run->alarm](const pow::Bytes32& challenge) { alarm.block_solved(challenge); },
            .word_wanted = [&alarm = run->alarm] { alarm.want_word(); },
            .settled =
                [&telemetry](std::uint64_t nonce, std::uint64_t height, bool accepted) {
                  if (accepted) {
                    telemetry.solution_accepted(nonce, height);
                  } else {
                    telemetry.solution_given_up(nonce, height);
                  }
                },
            // Submissions feed their node's health as every other request does.
            .sending =
                [&nodes](const std::string& to) {
                  return nodes.request_started(nodes.index_of(to), RequestKind::Submission,
                                               std::chrono::steady_clock::now());
                },
            .answered =
                [&nodes, &telemetry](const std::string& to, std::uint64_t ticket, SubmitHealth health,
                                     const std::string& error) {
                  const std::size_t node = nodes.index_of(to);
                  const auto now = std::chrono::steady_clock::now();
                  switch (health) {
                    case SubmitHealth::Good:
                      nodes.answered(node, ticket, now);
                      break;
                    case SubmitHealth::Failed:
                      nodes.failed(node, ticket, now, error);
                      telemetry.server_error(node, error);
                      break;
                    case SubmitHealth::Dropped:
                      nodes.dropped(node, ticket);
                      break;
                  }
                },
        },
        &state.solution_lines);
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
        ThreadRole::WorkSource, [&nodes, &feed = run->feed, &alarm = run->alarm, &telemetry,
                                 &submissions = *run->submissions](std::stop_token stop) {
          follow_active(nodes, stop, [&](std::size_t node, std::stop_token on_node) {
            ServedToSubmissions watcher(submissions);
            run_work_source(nodes.url(node), watched_requests(nodes, node, telemetry), feed, alarm, telemetry,
                            on_node, {}, &watcher, nodes.take_handover(node));
          });
        });
    run->monitor = seams.start_thread(ThreadRole::Monitor, [&state](std::stop_token stop) {
      stats::hash_rate_monitor(state.telemetry, state.running_flag, stop);
    });
    // The stream follows the active node: none is kept to a node mining has left.
    run->listener = seams.start_thread(
        ThreadRole::Listener, [&state, &alarm = run->alarm, &submissions = *run->submissions, &nodes,
                               wallet](std::stop_token stop) {
          follow_active(nodes, stop, [&](std::size_t node, std::stop_token on_node) {
            bool reconnection = false;
            const events::ListenerHooks hooks{
                .new_block =
                    [&alarm, &submissions, &nodes, node](std::uint64_t height) {
                      nodes.answered(node, std::chrono::steady_clock::now());
                      submissions.block_announced(height);
                      alarm.ring(height);
                    },
                .connected =
                    [&state, &alarm, &reconnection, &nodes, node, on_node](bool connected) {
                      state.telemetry.event_stream_connected(connected);
                      alarm.stream_connected(connected);
                      // Opening is no good answer by itself: a stream that ends at once is a failure.
                      if (!on_node.stop_requested()) {
                        const auto now = std::chrono::steady_clock::now();
                        connected ? nodes.stream_opened(node, now) : nodes.stream_ended(node, now);
                      }
                      // Blocks may have gone by unannounced while the stream was down (a node that
                      // restarted has new work too): fetch fresh work rather than wait for the next one.
                      if (connected && std::exchange(reconnection, true)) alarm.request_refresh();
                      // A stream that ends may be a node that died: a refresh finds out, and feeds the
                      // failover's clock if it fails, rather than waiting for the next one due.
                      if (!connected && nodes.size() > 1 && !on_node.stop_requested())
                        alarm.request_refresh();
                    },
                .reward = [&state](std::uint64_t nonce, std::uint64_t height,
                                   double vlt) { state.telemetry.reward_announced(nonce, height, vlt); },
            };
            events::start_sse_listener(nodes.url(node), wallet, state.running_flag, state.new_block_signal,
                                       on_node, hooks);
          });
        });
    if (nodes.size() > 1) {
      run->watcher = seams.start_thread(ThreadRole::NodeWatcher, [&nodes, &telemetry,
                                                                  &run](std::stop_token stop) {
        const NodeProbe counted = [&telemetry, probe = http_probe(nodes)](std::size_t node,
                                                                          std::stop_token stop) {
          auto result = probe(node, stop);
          if (!stop.stop_requested())
            telemetry.server_request(node, result.has_value(), result ? "" : result.error());
          return result;
        };
        run_node_watcher(
            nodes, counted,
            [&telemetry, &nodes, &submissions = *run->submissions](const NodeSwitch& change) {
              telemetry.server_switched(change.to, change.reason == SwitchReason::Return);
              // The node left gets the stop's grace for what is still on its way to it.
              submissions.rejoin(nodes.url(change.to));
              // What was held for the node left goes to the new one if it serves the very same unit.
              if (change.unit) {
                const auto challenge = api::hex_to_bytes(change.unit->challenge_hash);
                const auto target = api::hex_to_bytes(change.unit->difficulty_target);
                if (challenge && target) {
                  submissions.moved(nodes.url(change.from), nodes.url(change.to), nodes.label(change.to),
                                    *challenge, *target, change.unit->block_height);
                }
              }
              submissions.leave(nodes.url(change.from), std::chrono::steady_clock::now() + SUBMISSION_GRACE);
            },
            stop);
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
