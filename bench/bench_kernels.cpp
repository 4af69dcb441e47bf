// Nonces per second of every proof-of-work kernel this processor can run, on one thread, beside this core's
// limit for that kernel and the official BLAKE3 C library hashing one nonce at a time.
//
// The limit: the core runs the kernel's own instruction mix (the same operations in the same proportions,
// on independent values held in registers, so only the execution units bound it) at some number of
// instructions per second; divided by the instructions a nonce takes, counted from the kernel's code, that
// is the most nonces per second the kernel could reach here. Kernel and mix run under the same conditions,
// so their ratio holds up on a loaded machine far better than either rate alone.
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
#include <string_view>
#include <vector>

#include "pow/pow.h"

namespace {

using orvo::pow::Bytes32;
using orvo::pow::Kernel;

constexpr const char* RATE = "nonces/s";
constexpr const char* INSTRUCTIONS = "instr/s";
constexpr const char* REFERENCE = "reference/blake3-c";
// Benchmark mode's batch at its default intensity of 7: not a multiple of any kernel's group.
constexpr std::uint64_t BATCH = 7'000;
// About a million instructions of the mix per iteration.
constexpr std::uint64_t MIX_STEPS = 1'500;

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

// The kernel's instruction mix; its rate in nonces is the limit.
void bm_limit(benchmark::State& state, const Kernel* kernel) {
  std::uint64_t instructions = 0;
  for (auto _ : state) instructions += orvo::pow::run_instruction_mix(*kernel, MIX_STEPS);
  const auto ran = static_cast<double>(instructions);
  state.counters[INSTRUCTIONS] = benchmark::Counter(ran, benchmark::Counter::kIsRate);
  state.counters[RATE] = benchmark::Counter(ran / orvo::pow::kernel_instructions_per_nonce(*kernel),
                                            benchmark::Counter::kIsRate);
}

std::string kernel_run(const Kernel& kernel) {
  return "kernel/" + std::string(orvo::pow::kernel_name(kernel));
}
std::string limit_run(const Kernel& kernel) { return "limit/" + std::string(orvo::pow::kernel_name(kernel)); }

// The console output as usual, and the median of every counter of every benchmark for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      std::vector<Sample>& samples = samples_[name];
      if (run.run_type == Run::RT_Iteration) {
        samples.push_back({run.counters.at(RATE).value, counter_or_zero(run, INSTRUCTIONS)});
      }
    }
  }

  // One line per kernel: lanes, instructions per nonce, the medians of its rate and of its limit, the rate
  // as a share of the limit and as a multiple of the official library's.
  void print_table() const {
    const double reference = median_rate(REFERENCE);
    std::printf("\nOne thread; medians of %zu runs of each (CPU time)\n", runs(REFERENCE));
    std::printf("%-10s %5s %11s %12s %12s %10s %10s %12s\n", "kernel", "lanes", "instr/nonce", "nonces/s",
                "limit", "% of limit", "mix Gi/s", "x blake3-c");
    std::printf("%-10s %5u %11s %12.0f %12s %10s %10s %11.2fx\n", "blake3-c", 1u, "-", reference, "-", "-",
                "-", 1.0);
    for (const Kernel* kernel : orvo::pow::all_kernels()) {
      const std::string name(orvo::pow::kernel_name(*kernel));
      if (samples_.find(kernel_run(*kernel)) == samples_.end()) {
        const bool supported =
            std::ranges::find(orvo::pow::supported_kernels(), kernel) != orvo::pow::supported_kernels().end();
        std::printf("%-10s %5u  %s\n", name.c_str(), orvo::pow::kernel_lanes(*kernel),
                    supported ? "not run (filtered out)" : "skipped: this processor cannot run it");
        continue;
      }
      const double rate = median_rate(kernel_run(*kernel));
      const double limit = median_rate(limit_run(*kernel));
      std::printf("%-10s %5u %11.0f %12.0f %12.0f %9.1f%% %10.2f %11.2fx\n", name.c_str(),
                  orvo::pow::kernel_lanes(*kernel), orvo::pow::kernel_instructions_per_nonce(*kernel), rate,
                  limit, limit > 0 ? 100 * rate / limit : 0.0, median_instructions(limit_run(*kernel)) / 1e9,
                  reference > 0 ? rate / reference : 0.0);
    }
  }

 private:
  struct Sample {
    double rate;
    double instructions;
  };

  static double counter_or_zero(const Run& run, const char* name) {
    const auto found = run.counters.find(name);
    return found == run.counters.end() ? 0 : found->second.value;
  }

  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  }

  std::size_t runs(const std::string& name) const {
    const auto found = samples_.find(name);
    return found == samples_.end() ? 0 : found->second.size();
  }

  double median_of(const std::string& name, double Sample::*field) const {
    const auto found = samples_.find(name);
    if (found == samples_.end()) return 0;
    std::vector<double> values;
    for (const Sample& sample : found->second) values.push_back(sample.*field);
    return median(values);
  }
  double median_rate(const std::string& name) const { return median_of(name, &Sample::rate); }
  double median_instructions(const std::string& name) const { return median_of(name, &Sample::instructions); }

  std::map<std::string, std::vector<Sample>> samples_;
};

bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]).starts_with(flag)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Five runs of each benchmark unless told otherwise: the table gives their medians.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=5";
  if (!has_flag(argc, argv, "--benchmark_repetitions")) args.push_back(repetitions.data());
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);

  benchmark::RegisterBenchmark(REFERENCE, bm_reference);
  for (const Kernel* kernel : orvo::pow::supported_kernels()) {
    // Each kernel beside its limit, so that both run under the same conditions.
    benchmark::RegisterBenchmark(kernel_run(*kernel).c_str(), bm_kernel, kernel);
    benchmark::RegisterBenchmark(limit_run(*kernel).c_str(), bm_limit, kernel);
  }
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 1;
  TableReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
