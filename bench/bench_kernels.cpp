// Nonces per second of every proof-of-work kernel this processor can run, on one thread, beside the
// official BLAKE3 C library hashing one nonce at a time; ends with a table of each one's ratio to it.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pow/pow.h"

namespace {

using orvo::pow::Bytes32;
using orvo::pow::Kernel;

constexpr const char* RATE = "nonces/s";
constexpr const char* REFERENCE = "reference/blake3-c";
// Benchmark mode's batch at its default intensity of 7: not a multiple of any kernel's group.
constexpr std::uint64_t BATCH = 7'000;

// pow_hash as its definition reads, with the official library: 101 one-shot BLAKE3 hashes.
Bytes32 reference_pow_hash(const Bytes32& challenge, std::uint64_t nonce) {
  std::uint8_t input[40];
  std::memcpy(input, challenge.data(), 32);
  for (int b = 0; b < 8; ++b) input[32 + b] = static_cast<std::uint8_t>(nonce >> (8 * b));
  Bytes32 hash;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input, sizeof input);
  blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  for (std::uint64_t i = 0; i < orvo::pow::POW_EXTRA_HASHES; ++i) {
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, hash.data(), hash.size());
    blake3_hasher_finalize(&hasher, hash.data(), hash.size());
  }
  return hash;
}

void bm_reference(benchmark::State& state) {
  const Bytes32 challenge{};
  std::uint64_t nonce = 0;
  for (auto _ : state) {
    Bytes32 hash = reference_pow_hash(challenge, nonce++);
    benchmark::DoNotOptimize(hash);
  }
  state.counters[RATE] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// What benchmark mode does: batches over the all-zero challenge with a target that is never met.
void bm_kernel(benchmark::State& state, const Kernel* kernel) {
  const Bytes32 challenge{};
  const Bytes32 target{};
  std::uint64_t next_nonce = 0;
  std::atomic<std::uint64_t> counter{0};
  auto ignore = [](std::uint64_t, const Bytes32&) {};
  for (auto _ : state) {
    orvo::pow::scan_batch(*kernel, challenge, target, next_nonce, BATCH, counter,
                          orvo::pow::SolutionSink::of(ignore));
  }
  state.counters[RATE] = benchmark::Counter(static_cast<double>(counter.load()), benchmark::Counter::kIsRate);
}

// The console output as usual, plus the rate of every run kept for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto rate = run.counters.find(RATE);
      if (rate == run.counters.end()) continue;
      rates_[run.run_name.function_name].push_back(rate->second.value);
      if (std::find(order_.begin(), order_.end(), run.run_name.function_name) == order_.end()) {
        order_.push_back(run.run_name.function_name);
      }
    }
  }

  // One line per benchmark: the median of its repetitions (and the best one, when there are several),
  // and the ratio of the medians to the reference's.
  void print_summary(const std::map<std::string, unsigned>& lanes) const {
    const auto reference = rates_.find(REFERENCE);
    std::printf("\n%-28s %5s %14s %14s %12s\n", "nonces per second, 1 thread", "lanes", "median", "best",
                "x reference");
    for (const std::string& name : order_) {
      const std::vector<double>& rates = rates_.at(name);
      const auto found = lanes.find(name);
      std::printf("%-28s %5u %14.0f %14.0f", name.c_str(), found == lanes.end() ? 1 : found->second,
                  median(rates), *std::max_element(rates.begin(), rates.end()));
      if (reference != rates_.end()) std::printf(" %11.2fx", median(rates) / median(reference->second));
      std::printf("\n");
    }
  }

 private:
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

  std::map<std::string, std::vector<double>> rates_;
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, unsigned> lanes;
  benchmark::RegisterBenchmark(REFERENCE, bm_reference);
  for (const Kernel* kernel : orvo::pow::supported_kernels()) {
    const std::string name = "kernel/" + std::string(orvo::pow::kernel_name(*kernel));
    benchmark::RegisterBenchmark(name.c_str(), bm_kernel, kernel);
    lanes[name] = orvo::pow::kernel_lanes(*kernel);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                      : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary(lanes);
  benchmark::Shutdown();
  return 0;
}
