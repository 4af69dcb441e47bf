#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <optional>

#include "api/api.h"
#include "mining/mining.h"
#include "pow/pow.h"
#include "util/interruptible.h"

namespace orvo::mining {
namespace {

void pin_to_processor(std::uint64_t index) {
  std::vector<int> processors = allowed_processors();
  if (index >= processors.size()) {
    spdlog::info("🔥 CPU mining thread {} started (no core pinning - more threads than cores)", index);
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processors[index], &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) {
    spdlog::info("🔥 CPU mining thread {} started (pinned to core {})", index, index);
  } else {
    spdlog::info("🔥 CPU mining thread {} started (affinity pinning failed, running unpinned)", index);
  }
}

// Telemetry: one request to the node and its outcome; an abandoned one (the stop) counts neither way.
template <class T>
void count_request(telemetry::Telemetry& telemetry, telemetry::NodeRequest request,
                   const std::expected<T, api::Error>& result) {
  if (result) {
    telemetry.request_succeeded(request);
  } else if (!result.error().cancelled) {
    telemetry.request_failed(request, result.error().message);
  }
}

// Waits while the node reports that it is syncing. Returns false when the run stops meanwhile.
bool wait_for_sync(const WorkerSetup& setup, SharedState& state, std::stop_token stop) {
  auto status = api::check_server_sync_status(setup.server, stop);
  count_request(state.telemetry, telemetry::NodeRequest::SyncStatus, status);
  if (!status) {
    if (status.error().cancelled) return false;
    spdlog::warn("⚠️  Thread {} couldn't check sync status: {} - proceeding anyway", setup.index,
                 status.error().message);
    return true;
  }
  if (!status->is_syncing) return true;
  spdlog::info("⏸️  Thread {} waiting: Server is syncing ({} blocks behind network)", setup.index,
               status->blocks_behind);
  spdlog::info("   Mining will start automatically when sync is complete");
  while (true) {
    if (!sleep_for(stop, SYNC_WAIT_INTERVAL) || !state.running_flag.load()) return false;
    status = api::check_server_sync_status(setup.server, stop);
    count_request(state.telemetry, telemetry::NodeRequest::SyncStatus, status);
    if (!status) {
      if (status.error().cancelled) return false;
      continue;
    }
    if (!status->is_syncing) {
      spdlog::info("✅ Thread {} detected sync complete - starting mining", setup.index);
      return true;
    }
    spdlog::info("⏸️  Thread {} still waiting: {} blocks behind", setup.index, status->blocks_behind);
  }
}

}  // namespace

std::vector<int> allowed_processors() {
  std::vector<int> processors;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

std::uint64_t first_nonce(std::uint64_t base, std::uint64_t index, std::uint64_t worker_count) {
  if (worker_count <= 1) return base;
  // floor(2^64 / n) computed without 128-bit arithmetic: one more than floor((2^64 - 1) / n) exactly
  // when n divides 2^64.
  constexpr std::uint64_t MAX = ~std::uint64_t{0};
  std::uint64_t spacing = MAX / worker_count + (MAX % worker_count == worker_count - 1 ? 1 : 0);
  return base + index * spacing;
}

std::string format_reward(double value) {
  char buffer[512];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed);
  if (ec != std::errc{}) return std::to_string(value);
  return std::string(buffer, end);
}

void mining_thread(const WorkerSetup& setup, SharedState& state, api::SubmissionClient& submissions,
                   std::stop_token stop) {
  const std::uint64_t index = setup.index;
  pin_to_processor(index);
  std::uint64_t next_nonce = setup.first_nonce;
  const std::uint64_t batch_size = std::uint64_t{setup.intensity} * pow::NONCES_PER_INTENSITY;

  if (!wait_for_sync(setup, state, stop)) return;

  auto fetched = api::fetch_mining_challenge(setup.server, stop);
  count_request(state.telemetry, telemetry::NodeRequest::Challenge, fetched);
  if (fetched) state.telemetry.work_unit(fetched->block_height, telemetry::unix_now());
  if (!fetched) {
    if (fetched.error().cancelled) return;
    spdlog::error("❌ Thread {} failed to fetch initial challenge: {}", index, fetched.error().message);
    spdlog::error("   Make sure orvo-api-server is running on {}", setup.server);
    return;
  }
  api::MiningChallenge challenge = std::move(*fetched);
  spdlog::info("📋 Thread {} fetched challenge: block #{}, reward: {} VLT", index, challenge.block_height,
               format_reward(challenge.block_reward));
  auto challenge_bytes = api::hex_to_bytes(challenge.challenge_hash);
  if (!challenge_bytes) {
    spdlog::error("❌ Thread {} failed to decode challenge hash: {}", index, challenge_bytes.error());
    return;
  }
  auto target_bytes = api::hex_to_bytes(challenge.difficulty_target);
  if (!target_bytes) {
    spdlog::error("❌ Thread {} failed to decode difficulty target: {}", index, target_bytes.error());
    return;
  }
  pow::Bytes32 challenge_hash = *challenge_bytes;
  pow::Bytes32 target = *target_bytes;
  auto refresh_start = std::chrono::steady_clock::now();
  std::uint64_t last_seen_signal = state.new_block_signal.load();

  auto on_solution = [&](std::uint64_t nonce, const pow::Bytes32& hash) {
    spdlog::info("💎 Solution found! Block #{}, Thread {}", challenge.block_height, index);
    state.telemetry.count(telemetry::SolutionOutcome::Found);
    submissions.submit(api::Solution{
        .wallet = setup.wallet,
        .nonce = nonce,
        .hash = hash,
        .target = target,
        .challenge = challenge_hash,
        .hash_rate = state.hash_rate.load(),
    });
  };

  std::optional<std::chrono::steady_clock::time_point> last_not_submitted_warning;
  while (true) {
    if (!state.running_flag.load() || stop.stop_requested()) {
      spdlog::info("🛑 CPU mining thread {} stopped", index);
      return;
    }
    const std::uint64_t signal_now = state.new_block_signal.load();
    const bool signal_changed = signal_now != last_seen_signal;
    if (signal_changed || std::chrono::steady_clock::now() - refresh_start >= CHALLENGE_REFRESH_INTERVAL) {
      auto fresh = api::fetch_mining_challenge(setup.server, stop);
      count_request(state.telemetry, telemetry::NodeRequest::Challenge, fresh);
      if (fresh) state.telemetry.work_unit(fresh->block_height, telemetry::unix_now());
      if (!fresh) {
        // An abandoned request means the run is stopping: go straight back to the check.
        if (fresh.error().cancelled) continue;
        spdlog::warn("⚠️  Thread {} failed to refresh challenge: {}", index, fresh.error().message);
      } else {
        if (fresh->block_height != challenge.block_height) {
          if (signal_changed) {
            spdlog::info("🔄 Thread {} IMMEDIATELY updated challenge (new block signal): block #{} -> #{}",
                         index, challenge.block_height, fresh->block_height);
          } else {
            spdlog::info("🔄 Thread {} updated challenge (periodic): block #{} -> #{}", index,
                         challenge.block_height, fresh->block_height);
          }
        }
        challenge = std::move(*fresh);
        // A field that no longer decodes keeps its previous bytes rather than stopping the worker.
        if (auto bytes = api::hex_to_bytes(challenge.challenge_hash)) challenge_hash = *bytes;
        if (auto bytes = api::hex_to_bytes(challenge.difficulty_target)) target = *bytes;
        refresh_start = std::chrono::steady_clock::now();
        last_seen_signal = signal_now;
      }
    }
    pow::scan_batch(challenge_hash, target, next_nonce, batch_size, state.telemetry.worker_hashes(index),
                    pow::SolutionSink::of(on_solution));
    // The count covers every solution refused since the previous warning.
    const auto now = std::chrono::steady_clock::now();
    if (!last_not_submitted_warning || now - *last_not_submitted_warning >= NOT_SUBMITTED_WARNING_INTERVAL) {
      if (const std::uint64_t refused = submissions.take_not_submitted(); refused > 0) {
        spdlog::warn("⚠️  {} solutions not submitted: the node is not keeping up", refused);
        last_not_submitted_warning = now;
      }
    }
  }
}

}  // namespace orvo::mining
