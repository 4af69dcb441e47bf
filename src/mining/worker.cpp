// SPDX-License-Identifier: Apache-2.0
#include <pthread.h>
#include <sched.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>

#include "api/api.h"
#include "http/http.h"
#include "mining/mining.h"
#include "mining/submission.h"
#include "mining/work_source.h"
#include "pow/pow.h"

namespace orvo::mining {
namespace {

void pin_to_processor(std::uint64_t index) {
  std::vector<int> processors = allowed_processors();
  if (index >= processors.size()) {
    // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
    spdlog::info("🔥 CPU mining thread {} started (no core pinning - more threads than cores)", index);
    return;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processors[index], &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0) {
    // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
    spdlog::info("🔥 CPU mining thread {} started (pinned to core {})", index, index);
  } else {
    spdlog::info("🔥 CPU mining thread {} started (affinity pinning failed, running unpinned)", index);
  }
}

// Workers run at SCHED_IDLE, below every other thread of the process and below a service's nice 19 and
// SCHED_BATCH, which no nice value a thread can take without privilege is: the work source, the listener,
// the submission pipeline, the monitor and the status server get a processor the moment they wake, where a
// worker at their priority made them wait for its time slice, and when nothing else runs the workers have
// every processor. A sandbox that refuses the call leaves the worker at the process's priority.
void lower_priority() {
  sched_param param{};
  pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
}

// A kernel call hashes about this long: the worker looks for news and the stop between two calls.
constexpr auto KERNEL_CALL_TARGET = std::chrono::microseconds(1000);

// The worker's own account of the news: its lines, in its name, as it takes each item in.
class WorkerNews {
 public:
  WorkerNews(const WorkerSetup& setup, const NewsFeed& feed) : setup_(setup), feed_(feed) {}

  bool pending() const { return feed_.latest() != seen_; }
  const std::shared_ptr<const WorkUnit>& work() const { return work_; }

  // Takes every item published since the last call.
  void take() {
    NewsFeed::Taken taken = feed_.take_since(seen_);
    seen_ = taken.last;
    for (const News& news : taken.items) take(news);
    // Too far behind to hear it all: carry on with the newest work unit, silently.
    if (taken.skipped && taken.current) work_ = taken.current;
  }

  // Returns when news came, or false when the stop came first.
  bool wait(std::stop_token stop) const { return feed_.wait_for_news(seen_, stop); }

 private:
  void take(const News& news) {
    const std::uint64_t index = setup_.index;
    switch (news.kind) {
      case News::Kind::SyncCheckFailed:
        spdlog::warn("⚠️  Thread {} couldn't check sync status: {} - proceeding anyway", index,
                     news.error);
        break;
      case News::Kind::Syncing:
        spdlog::info("⏸️  Thread {} waiting: Server is syncing ({} blocks behind network)", index,
                     news.blocks_behind);
        spdlog::info("   Mining will start automatically when sync is complete");
        break;
      case News::Kind::StillSyncing:
        spdlog::info("⏸️  Thread {} still waiting: {} blocks behind", index, news.blocks_behind);
        break;
      case News::Kind::SyncComplete:
        spdlog::info("✅ Thread {} detected sync complete - starting mining", index);
        break;
      case News::Kind::FirstFetchFailed:
        spdlog::error("❌ Thread {} failed to fetch initial challenge: {}", index, news.error);
        spdlog::error("   Make sure orvo-api-server is running on {}", http::redact_url(setup_.server));
        break;
      case News::Kind::FirstDecodeFailed:
        log_fetched(*news.challenge);
        spdlog::error("❌ Thread {} failed to decode {}: {}", index, news.field, news.error);
        break;
      case News::Kind::Work:
        take_work(news);
        break;
      case News::Kind::RefreshFailed:
        spdlog::warn("⚠️  Thread {} failed to refresh challenge: {}", index, news.error);
        break;
      case News::Kind::RefreshUndecodable:
        spdlog::error("❌ Thread {} failed to decode {}: {}", index, news.field, news.error);
        break;
    }
  }

  void take_work(const News& news) {
    const api::MiningChallenge& fresh = news.work->challenge;
    if (!work_) {
      log_fetched(fresh);
    } else if (news.switched) {
      // Another node's work, even at the same height: every worker says it took it.
      spdlog::info("🔄 Thread {} updated challenge (periodic): block #{} -> #{}", setup_.index,
                   work_->challenge.block_height, fresh.block_height);
    } else if (const std::uint64_t old = work_->challenge.block_height; fresh.block_height != old) {
      if (news.new_block) {
        spdlog::info("🔄 Thread {} IMMEDIATELY updated challenge (new block signal): block #{} -> #{}",
                     setup_.index, old, fresh.block_height);
      } else {
        spdlog::info("🔄 Thread {} updated challenge (periodic): block #{} -> #{}", setup_.index, old,
                     fresh.block_height);
      }
    }
    work_ = news.work;
  }

  void log_fetched(const api::MiningChallenge& challenge) const {
    spdlog::info("📋 Thread {} fetched challenge: block #{}, reward: {} VLT", setup_.index,
                 challenge.block_height, format_reward(challenge.block_reward));
  }

  const WorkerSetup& setup_;
  const NewsFeed& feed_;
  std::uint64_t seen_ = 0;
  std::shared_ptr<const WorkUnit> work_;
};

// Nonces per kernel call, kept near KERNEL_CALL_TARGET of hashing and a whole number of the kernel's
// groups, so that no call pays for a narrow last group.
class CallSize {
 public:
  explicit CallSize(std::uint64_t group) : group_(group), size_(group) {}
  std::uint64_t nonces() const { return size_; }
  void took(std::chrono::steady_clock::duration elapsed) {
    if (elapsed < KERNEL_CALL_TARGET / 2 && size_ < MAX_GROUPS * group_) {
      size_ *= 2;
    } else if (elapsed > KERNEL_CALL_TARGET * 2 && size_ > group_) {
      size_ = std::max(group_, size_ / 2 / group_ * group_);
    }
  }

 private:
  static constexpr std::uint64_t MAX_GROUPS = 1 << 16;
  const std::uint64_t group_;
  std::uint64_t size_;
};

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

void mining_thread(const WorkerSetup& setup, SharedState& state, const NewsFeed& feed,
                   SubmissionClient& submissions, std::stop_token stop) {
  const std::uint64_t index = setup.index;
  pin_to_processor(index);
  lower_priority();
  std::uint64_t next_nonce = setup.first_nonce;
  const std::uint64_t batch_size = std::uint64_t{setup.intensity} * pow::NONCES_PER_INTENSITY;
  std::atomic<std::uint64_t>& hashes = state.telemetry.worker_hashes(index);
  WorkerNews news(setup, feed);
  CallSize call(pow::kernel_group(pow::active_kernel()));

  auto on_solution = [&](std::uint64_t nonce, const pow::Bytes32& hash) {
    const WorkUnit& work = *news.work();
    if (state.solution_lines.admit(console::SolutionLine::Found, std::chrono::steady_clock::now()))
      spdlog::info("💎 Solution found! Block #{}, Thread {}", work.challenge.block_height, index);
    state.telemetry.count(telemetry::SolutionOutcome::Found);
    submissions.submit(api::Solution{
        .wallet = setup.wallet,
        .nonce = nonce,
        .hash = hash,
        .target = work.target,
        .challenge = work.challenge_hash,
        .hash_rate = state.telemetry.hash_rate() / 1000.0,
        .server = work.server,
        .block_height = work.challenge.block_height,
    });
  };

  while (true) {
    if (!state.running_flag.load() || stop.stop_requested()) {
      // A worker that never had work ends without a word, as one stopped during the sync wait.
      if (news.work()) spdlog::info("🛑 CPU mining thread {} stopped", index);
      return;
    }
    if (news.pending()) {
      news.take();
      // With more workers than processors, the others sharing this processor hash the old work until their
      // turn comes: this one, done with the news, lets the next have its turn now.
      sched_yield();
    }
    if (!news.work() || batch_size == 0) {
      // Nothing to hash: sleep until there is news or the stop.
      news.wait(stop);
      continue;
    }
    const std::uint64_t nonces = call.nonces();
    const auto started = std::chrono::steady_clock::now();
    pow::scan_batch(news.work()->challenge_hash, news.work()->target, next_nonce, nonces, hashes,
                    pow::SolutionSink::of(on_solution));
    call.took(std::chrono::steady_clock::now() - started);
  }
}

}  // namespace orvo::mining
