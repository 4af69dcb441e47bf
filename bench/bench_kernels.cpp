// Nonces per second of every proof-of-work kernel this processor can run, on one thread, beside this core's
// limit for that kernel and the official BLAKE3 C library hashing one nonce at a time.
//
// The limit: the core runs the kernel's own instruction mix (the same operations in the same proportions,
// on independent values held in registers, so only the execution units bound it) at some number of
// instructions per second; divided by the instructions a nonce takes, counted from the kernel's code, that
// is the most nonces per second the kernel could reach here. The benchmarks run in rounds, every kernel
// right beside its mix in each, and a kernel's share of its limit is the median of the rounds' shares:
// a machine whose speed drifts from minute to minute (a shared host) moves both rates of a round
// together, and the share far less than either rate.
//
// The limit assumes the kernel offers the core as many independent operations as it can start. Where
// every vector operation takes two cycles (Zen 5: vpaddd, vpxor, vprold, vpshufb, shifts), four a cycle
// need eight independent operations ready at every moment, and a kernel whose dependency chains offer
// barely that many falls well short of it: the AVX-512 kernel's two groups are eight chains, the mix on
// eight values runs a third slower than on sixteen, and the kernel does 99-111% of what the core does
// with that eight-value mix (six runs of seven; 90% in one).
//
// To compare two builds, time several fresh copies of each binary file, in turn: on Zen 5 one and the same
// file ran the AVX2 kernel at 34% of its limit from one copy and 65-75% from six others, steadily from run
// to run of each copy, so where the file's pages lie in memory matters to the large unrolled loops.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

  // One line per kernel: lanes, instructions per nonce, the medians of its rate, of its limit and of the
  // rounds' shares of the limit, and the rate as a multiple of the official library's.
  void print_table(long rounds) const {
    const double reference = median_rate(REFERENCE);
    std::printf("\nOne thread; medians of %ld rounds, each kernel beside its limit (CPU time)\n", rounds);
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
      std::printf("%-10s %5u %11.0f %12.0f %12.0f %9.1f%% %10.2f %11.2fx\n", name.c_str(),
                  orvo::pow::kernel_lanes(*kernel), orvo::pow::kernel_instructions_per_nonce(*kernel), rate,
                  median_rate(limit_run(*kernel)), 100 * median_share(*kernel),
                  median_instructions(limit_run(*kernel)) / 1e9, reference > 0 ? rate / reference : 0.0);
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

  double median_of(const std::string& name, double Sample::*field) const {
    const auto found = samples_.find(name);
    if (found == samples_.end()) return 0;
    std::vector<double> values;
    for (const Sample& sample : found->second) values.push_back(sample.*field);
    return median(values);
  }
  double median_rate(const std::string& name) const { return median_of(name, &Sample::rate); }
  // The kernel's rate over its limit's, round by round.
  double median_share(const Kernel& kernel) const {
    const auto rates = samples_.find(kernel_run(kernel));
    const auto limits = samples_.find(limit_run(kernel));
    if (rates == samples_.end() || limits == samples_.end()) return 0;
    std::vector<double> shares;
    for (std::size_t i = 0; i < std::min(rates->second.size(), limits->second.size()); ++i) {
      if (limits->second[i].rate > 0) shares.push_back(rates->second[i].rate / limits->second[i].rate);
    }
    return median(shares);
  }
  double median_instructions(const std::string& name) const { return median_of(name, &Sample::instructions); }

  std::map<std::string, std::vector<Sample>> samples_;
};

}  // namespace

int main(int argc, char** argv) {
  // Five rounds unless --benchmark_repetitions says otherwise: the rounds are the repetitions, each
  // benchmark registered once a round, so that a kernel and its limit run one right after the other.
  long rounds = 5;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view REPETITIONS = "--benchmark_repetitions=";
    const std::string_view arg(argv[i]);
    if (i > 0 && arg.starts_with(REPETITIONS)) {
      char* end = nullptr;
      rounds = std::strtol(argv[i] + REPETITIONS.size(), &end, 10);
      if (*end != '\0' || rounds < 1 || rounds > 1000) {
        std::fprintf(stderr, "invalid value '%s' for --benchmark_repetitions: expected 1 to 1000\n",
                     argv[i] + REPETITIONS.size());
        return 1;
      }
      continue;
    }
    args.push_back(argv[i]);
  }
  int args_count = static_cast<int>(args.size());
  args.push_back(nullptr);

  for (long round = 0; round < rounds; ++round) {
    benchmark::RegisterBenchmark(REFERENCE, bm_reference);
    for (const Kernel* kernel : orvo::pow::supported_kernels()) {
      benchmark::RegisterBenchmark(kernel_run(*kernel).c_str(), bm_kernel, kernel);
      benchmark::RegisterBenchmark(limit_run(*kernel).c_str(), bm_limit, kernel);
    }
  }
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 1;
  TableReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table(rounds);
  benchmark::Shutdown();
  return 0;
}
