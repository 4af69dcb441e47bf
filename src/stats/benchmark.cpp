// SPDX-License-Identifier: Apache-2.0
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "console/console.h"
#include "pow/pow.h"
#include "stats/stats.h"
#include "stats/stats_detail.h"

namespace orvo::stats {
namespace {

void benchmark_mining_thread(std::uint64_t index, std::uint64_t run_seconds, std::atomic<std::uint64_t>& counter,
                             std::uint8_t intensity) {
  const auto own_start = std::chrono::steady_clock::now();
  std::uint64_t next_nonce = index * BENCHMARK_NONCE_SPACING;
  const std::uint64_t batch_size = std::uint64_t{intensity} * BENCHMARK_NONCES_PER_INTENSITY;
  // The benchmark keeps no result: an all-zero target is never met, so no hash leaves the kernel.
  const pow::Bytes32 challenge{};
  const pow::Bytes32 never_met{};
  auto ignore = [](std::uint64_t, const pow::Bytes32&) {};
  while (!lasted_at_least(std::chrono::steady_clock::now() - own_start, run_seconds)) {
    pow::scan_batch(challenge, never_met, next_nonce, batch_size, counter, pow::SolutionSink::of(ignore));
  }
  spdlog::info("🛑 Benchmark thread {} completed", index);
}

double hash_rate(const BenchmarkResults& r) {
  return r.elapsed_seconds > 0 ? static_cast<double>(r.total) / r.elapsed_seconds : 0.0;
}

}  // namespace

bool lasted_at_least(std::chrono::steady_clock::duration elapsed, std::uint64_t seconds) {
  using Seconds = std::chrono::duration<std::uint64_t>;
  if (elapsed < std::chrono::steady_clock::duration::zero()) return seconds == 0;
  // Whole elapsed seconds are compared, so that no count, however large, is ever multiplied into
  // nanoseconds.
  return std::chrono::duration_cast<Seconds>(elapsed).count() >= seconds;
}

std::vector<std::string> format_benchmark_records(const BenchmarkResults& r) {
  double rate = hash_rate(r);
  return {
      "🏁 Benchmark Results:",
      fmt::format("   Duration: {:.2f}s", r.elapsed_seconds),
      fmt::format("   Total Hashes: {}", r.total),
      fmt::format("   Hash Rate: {:.2f} H/s", rate),
      fmt::format("   Per Thread: {:.2f} H/s", rate / static_cast<double>(r.workers)),
  };
}

std::string format_benchmark_footer(const BenchmarkResults& r) {
  double rate = hash_rate(r);
  return fmt::format("\n{}\n📊 Final Hash Rate: {:.2f} H/s ({:.2f} MH/s)\n",
                     console::styled("🎯 Veltrane Mining Benchmark Complete!", console::Style::GreenBold), rate,
                     rate / 1e6);
}

void run_benchmark(std::size_t workers, std::uint64_t duration_seconds, std::uint8_t intensity) {
  run_benchmark(workers, duration_seconds, intensity,
                [](ThreadBody body) { return std::jthread(std::move(body)); });
}

void run_benchmark(std::size_t workers, std::uint64_t duration_seconds, std::uint8_t intensity,
                   const ThreadStarter& start_thread) {
  std::atomic<std::uint64_t> counter{0};
  // Nobody hashes until every thread runs, so that a count the system cannot give ends the run at once
  // instead of after the started workers' whole duration. A worker still waiting when its thread is
  // dropped (a refused thread, a failed allocation) is released by its stop token and hashes nothing.
  std::mutex gate_mutex;
  std::condition_variable_any gate_changed;
  bool gate_open = false;
  // The kernels are timed before any worker hashes, and outside the benchmark's own time.
  pow::active_kernel();
  const auto start = std::chrono::steady_clock::now();
  // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
  spdlog::info("🔥 Starting {} mining threads for benchmark", workers);
  {
    // Grown one thread at a time: the count asked for may be far more than the system can start.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      threads.push_back(start_thread([&, index = std::uint64_t{i}](std::stop_token stop) {
        {
          std::unique_lock lock(gate_mutex);
          if (!gate_changed.wait(lock, stop, [&] { return gate_open; })) return;
        }
        benchmark_mining_thread(index, duration_seconds, counter, intensity);
      }));
    }
    {
      std::lock_guard lock(gate_mutex);
      gate_open = true;
    }
    gate_changed.notify_all();
    for (auto& t : threads) t.join();
  }
  BenchmarkResults results{
      .elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
      .total = counter.load(),
      .workers = workers,
  };
  for (const std::string& record : format_benchmark_records(results)) spdlog::info("{}", record);
  console::print(format_benchmark_footer(results));
}

}  // namespace orvo::stats
