// SPDX-License-Identifier: Apache-2.0
// Nonces per second of every proof-of-work kernel this processor can run, on one thread, beside this core's
// two limits for that kernel and the official BLAKE3 C library hashing one nonce at a time.
//
// Both limits come from the kernel's own instruction mix: the same operations in the same proportions, on
// independent values held in registers. The core runs it at some number of instructions per second;
// divided by the instructions a nonce takes, counted from the kernel's code, that is the most nonces per
// second the kernel could reach here.
// - The unbounded limit runs the mix on as many values as the registers hold (16 with AVX-512, 12 with
//   AVX2 and SSE4.1, 10 scalar ones), so that only the execution units bound it.
// - The chain limit runs it on as many values as the kernel has dependency chains (four for each group
//   of vectors it hashes together, from its descriptor): what the core does when the code offers it only
//   that many independent operations at a time, with this core's latencies and pipes. It is measured
//   rather than derived from a latency: where every vector operation takes two cycles, eight chains could
//   keep four pipes busy, but the rotates go to two of them and eight chains' rotates fall due together,
//   so the mix on 8 values runs well below its rate on 16. Where the operations take one cycle, eight
//   chains offer twice the independent operations four pipes can start, and the two limits should be one
//   (within SAME_LIMIT). The chain limit is never above the unbounded one (a round where it measures
//   higher is noise), and where the kernel has as many chains as the unbounded mix has values, it is that
//   mix.
// Dependent adds, timed against a chain of scalar adds (one cycle on every x86-64 core), give the latency
// of the kernel's operations; the line that says which limit bounds a kernel prints it.
// Beside each kernel runs the official library's own code for the same instruction set (built once per
// instruction set, its wider code switched off) hashing a long input: a kernel for the proof of work's
// one-block, half-constant messages should beat the library's general code per compression.
//
// The benchmarks run in rounds, every kernel right beside its mixes in each, and a kernel's share of a
// limit is the median of the rounds' shares: a machine whose speed drifts from minute to minute (a shared
// host) moves the rates of a round together, and the share far less than any rate.
//
// A kernel built twice (its other copy of the code, in other pages of the binary) is timed in both copies;
// the table shows the faster, which the dispatcher would choose, and a line after it both copies' rates.
//
// The whole run stays on the processor it starts on, which the table's heading names. To compare two
// builds, run them in turn on one processor (taskset -c N), several times each, and on each processor:
// on a shared host a core's speed for these kernels can change for minutes at a time, and a copy of the
// file has run slow in every run until its pages were read in anew (kernel_attempts.md).
// What each kernel change measured: kernel_attempts.md.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pow/pow.h"

// The official library built once per instruction set, as it builds itself on x86-64 Linux: its C files
// and its assembly for the vector instruction sets (bench/CMakeLists.txt, blake3_asm_<variant>), its C
// files alone for the portable one (cmake/blake3_reference.cmake). Each variant's functions carry its name.
#define ORVO_BLAKE3_VARIANT(variant)                                                                       \
  extern "C" void blake3_##variant##_hasher_init(blake3_hasher* self);                                     \
  extern "C" void blake3_##variant##_hasher_update(blake3_hasher* self, const void* input, size_t length); \
  extern "C" void blake3_##variant##_hasher_finalize(const blake3_hasher* self, uint8_t* out, size_t length);
ORVO_BLAKE3_VARIANT(asm_avx512)
ORVO_BLAKE3_VARIANT(asm_avx2)
ORVO_BLAKE3_VARIANT(asm_sse41)
ORVO_BLAKE3_VARIANT(portable)
#undef ORVO_BLAKE3_VARIANT

namespace {

using orvo::pow::Bytes32;
using orvo::pow::Kernel;

// The library's code for one instruction set, under the name of our kernel for the same one.
struct Library {
  std::string_view kernel;
  void (*init)(blake3_hasher*);
  void (*update)(blake3_hasher*, const void*, size_t);
  void (*finalize)(const blake3_hasher*, uint8_t*, size_t);
};
#define ORVO_LIBRARY(kernel, variant)                                         \
  Library {                                                                   \
    kernel, blake3_##variant##_hasher_init, blake3_##variant##_hasher_update, \
        blake3_##variant##_hasher_finalize                                    \
  }
constexpr Library LIBRARIES[] = {ORVO_LIBRARY("avx512", asm_avx512), ORVO_LIBRARY("avx2", asm_avx2),
                                 ORVO_LIBRARY("sse41", asm_sse41), ORVO_LIBRARY("portable", portable)};
#undef ORVO_LIBRARY

// A kernel's instruction set: its name up to the shape's suffix (avx2 of avx2-compact).
std::string_view instruction_set(const Kernel& kernel) {
  const std::string_view name = orvo::pow::kernel_name(kernel);
  return name.substr(0, name.find('-'));
}

const Library* library_for(const Kernel& kernel) {
  for (const Library& library : LIBRARIES) {
    if (library.kernel == instruction_set(kernel)) return &library;
  }
  return nullptr;
}

constexpr const char* RATE = "nonces/s";
constexpr const char* INSTRUCTIONS = "instr/s";
constexpr const char* COMPRESSIONS = "compr/s";
constexpr const char* REFERENCE = "reference/blake3-c";
// A long input for the library's own code: 64 chunks, so that each instruction set hashes as many chunks
// at once as it can (16 with AVX-512), small enough to stay in the core's caches.
constexpr std::size_t LONG_INPUT = 64 * 1024;
constexpr std::size_t CHUNK = 1024;
// Its compressions: 16 blocks a chunk, and a parent for every chunk but one (the root among them).
constexpr double LONG_INPUT_COMPRESSIONS = LONG_INPUT / 64 + (LONG_INPUT / CHUNK - 1);
// A nonce's compressions.
constexpr double NONCE_COMPRESSIONS = 1 + orvo::pow::POW_EXTRA_HASHES;
// Benchmark mode's batch at its default intensity of 7: not a multiple of any kernel's group.
constexpr std::uint64_t BATCH = 7'000;
// About a million instructions of the mix on 16 values per iteration, fewer on fewer values.
constexpr std::uint64_t MIX_STEPS = 1'500;
// About a million dependent adds per iteration, and a tenth of a second of them each round.
constexpr std::uint64_t ADD_STEPS = 16'384;
constexpr double ADDS_MIN_TIME = 0.1;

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

// The library's own code for one instruction set hashing a long input, in compressions per second.
void bm_library(benchmark::State& state, const Library* library) {
  static const std::vector<std::uint8_t> input = [] {
    std::vector<std::uint8_t> bytes(LONG_INPUT);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
  }();
  std::uint8_t hash[32];
  for (auto _ : state) {
    blake3_hasher hasher;
    library->init(&hasher);
    library->update(&hasher, input.data(), input.size());
    library->finalize(&hasher, hash, sizeof hash);
    benchmark::DoNotOptimize(hash);
  }
  state.counters[COMPRESSIONS] = benchmark::Counter(
      static_cast<double>(state.iterations()) * LONG_INPUT_COMPRESSIONS, benchmark::Counter::kIsRate);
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

// The kernel's instruction mix on the values `mix` says; its rate in nonces is that limit.
void bm_limit(benchmark::State& state, const Kernel* kernel, orvo::pow::Mix mix) {
  std::uint64_t instructions = 0;
  for (auto _ : state) instructions += orvo::pow::run_instruction_mix(*kernel, mix, MIX_STEPS);
  const auto ran = static_cast<double>(instructions);
  state.counters[INSTRUCTIONS] = benchmark::Counter(ran, benchmark::Counter::kIsRate);
  state.counters[RATE] = benchmark::Counter(ran / orvo::pow::kernel_instructions_per_nonce(*kernel),
                                            benchmark::Counter::kIsRate);
}

// Dependent adds: the inverse of an add's latency (the portable kernel's: the clock).
void bm_adds(benchmark::State& state, const Kernel* kernel) {
  std::uint64_t adds = 0;
  for (auto _ : state) adds += orvo::pow::run_dependent_adds(*kernel, ADD_STEPS);
  state.counters[INSTRUCTIONS] = benchmark::Counter(static_cast<double>(adds), benchmark::Counter::kIsRate);
}

std::string format(const char* pattern, auto... values) {
  std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, pattern, values...)), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, values...);
  return text;
}

// A kernel's hot loop, the chained compression of its group, as this binary holds it: the longest
// backward jump of its scan function or of a function that one calls (where the chained compressions are a
// function of their own), read from the binary's own code with objdump (binutils). What an op cache has
// to hold; zero where it could not be read.
struct HotLoop {
  unsigned instructions = 0;
  unsigned bytes = 0;
};

// The longest loop of the function at `start` (an address in `binary`), and the functions it calls.
HotLoop longest_loop(const char* binary, std::uintptr_t start, std::vector<std::uintptr_t>* calls) {
  constexpr std::uintptr_t MOST_BYTES = 1 << 18;
  const std::string command =
      format("objdump -d --no-show-raw-insn --start-address=0x%jx --stop-address=0x%jx '%s' 2>/dev/null",
             static_cast<std::uintmax_t>(start), static_cast<std::uintmax_t>(start + MOST_BYTES), binary);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<std::uintptr_t> addresses;
  std::uintptr_t loop_start = 0, loop_jump = 0;
  int symbols = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "0000000000012340 <name>:" starts a function: the second is the next one.
    if (std::strstr(line, ">:\n") != nullptr && line[0] != ' ' && ++symbols > 1) break;
    unsigned long long address = 0;
    int consumed = 0;
    if (std::sscanf(line, " %llx:%n", &address, &consumed) != 1 || consumed == 0) continue;
    addresses.push_back(address);
    char mnemonic[32];
    unsigned long long target = 0;
    if (std::sscanf(line + consumed, " %31s %llx", mnemonic, &target) != 2) continue;
    if (calls != nullptr && std::string_view(mnemonic) == "call") calls->push_back(target);
    if (mnemonic[0] == 'j' && target < address && address - target > loop_jump - loop_start) {
      loop_start = target;
      loop_jump = address;
    }
  }
  pclose(pipe);
  HotLoop loop;
  if (loop_jump == 0) return loop;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (addresses[i] < loop_start || addresses[i] > loop_jump) continue;
    ++loop.instructions;
    if (addresses[i] == loop_jump && i + 1 < addresses.size())
      loop.bytes = static_cast<unsigned>(addresses[i + 1] - loop_start);
  }
  return loop;
}

HotLoop hot_loop(const Kernel& kernel) {
  Dl_info info{};
  const auto function = reinterpret_cast<std::uintptr_t>(orvo::pow::kernel_code(kernel));
  if (function == 0 || dladdr(reinterpret_cast<void*>(function), &info) == 0) return {};
  // The binary by its path: in objdump's process /proc/self/exe is objdump.
  char binary[4096];
  const ssize_t length = readlink("/proc/self/exe", binary, sizeof binary - 1);
  if (length <= 0) return {};
  binary[length] = '\0';
  // A position-independent executable's code addresses in the file are offsets from its load address.
  char elf_type = 0;
  std::ifstream(binary, std::ios::binary).seekg(16).read(&elf_type, 1);
  constexpr char ELF_SHARED = 3;
  const std::uintptr_t start =
      function - (elf_type == ELF_SHARED ? reinterpret_cast<std::uintptr_t>(info.dli_fbase) : 0);
  std::vector<std::uintptr_t> calls;
  HotLoop longest = longest_loop(binary, start, &calls);
  std::ranges::sort(calls);
  calls.erase(std::unique(calls.begin(), calls.end()), calls.end());
  for (const std::uintptr_t callee : calls) {
    const HotLoop loop = longest_loop(binary, callee, nullptr);
    if (loop.bytes > longest.bytes) longest = loop;
  }
  return longest;
}

bool supported(const Kernel& kernel) {
  return std::ranges::find(orvo::pow::supported_kernels(), &kernel) != orvo::pow::supported_kernels().end();
}

// Whether the processor runs `kernel` in its AVX encoding (supported_kernels lists that instead). Its
// two-operand build, which processors without AVX run, is then measured beside it under its own label.
bool replaced_by_avx_encoding(const Kernel& kernel) {
  const Kernel* avx = orvo::pow::kernel_avx_encoding(kernel);
  return avx != nullptr && supported(*avx);
}

constexpr const char* TWO_OPERAND = "-2op";

std::string label(const Kernel& kernel) {
  return std::string(orvo::pow::kernel_name(kernel)) + (replaced_by_avx_encoding(kernel) ? TWO_OPERAND : "");
}

// Every kernel, widest first, in every build that runs here: a kernel the processor runs in its AVX
// encoding is followed by its two-operand build. Kernels the processor cannot run are listed as they are.
std::vector<const Kernel*> every_build() {
  std::vector<const Kernel*> builds;
  for (const Kernel* kernel : orvo::pow::all_kernels()) {
    if (replaced_by_avx_encoding(*kernel)) builds.push_back(orvo::pow::kernel_avx_encoding(*kernel));
    builds.push_back(kernel);
  }
  return builds;
}

bool runs_here(const Kernel& kernel) { return supported(kernel) || replaced_by_avx_encoding(kernel); }

std::string run_name(const char* what, const Kernel& kernel) {
  return what + std::string("/") + label(kernel);
}
std::string kernel_run(const Kernel& kernel) { return run_name("kernel", kernel); }
// The kernel's second copy of its code (kernel_other_copy), timed beside the first.
std::string other_copy_run(const Kernel& kernel) { return kernel_run(kernel) + "/other-copy"; }
std::string limit_run(const Kernel& kernel) { return run_name("limit", kernel); }
std::string chain_limit_run(const Kernel& kernel) { return run_name("chain-limit", kernel); }
std::string adds_run(const Kernel& kernel) { return run_name("adds", kernel); }
// One run of the library for each instruction set, whichever encoding the kernel is measured in.
std::string library_run(const Kernel& kernel) { return "library/" + std::string(instruction_set(kernel)); }

// Whether the mix on the kernel's chains is another mix than the unbounded one: not when the kernel has
// as many chains as the registers hold values.
bool has_chain_limit(const Kernel& kernel) {
  return orvo::pow::mix_values(kernel, orvo::pow::Mix::KernelChains) <
         orvo::pow::mix_values(kernel, orvo::pow::Mix::Unbounded);
}

const Kernel* portable_kernel() {
  for (const Kernel* kernel : orvo::pow::all_kernels()) {
    if (orvo::pow::kernel_name(*kernel) == "portable") return kernel;
  }
  return nullptr;
}

// The console output as usual, and every counter of every round for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  explicit TableReporter(OutputOptions options) : ConsoleReporter(options) {}

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    for (const Run& run : reports) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      samples_[run.run_name.function_name].push_back({counter_or_zero(run, RATE),
                                                      counter_or_zero(run, INSTRUCTIONS),
                                                      counter_or_zero(run, COMPRESSIONS)});
    }
  }

  // One line per kernel: lanes, instructions per nonce, the medians of its rate, of its two limits and of
  // the rounds' shares of each, and the rate as a multiple of the official library's. Then a line per
  // kernel on which limit bounds it, and why.
  void print_table(long rounds, int processor) const {
    const double reference = median_rate(REFERENCE);
    const Kernel* portable = portable_kernel();
    const double clock = portable == nullptr ? 0 : median_instructions(adds_run(*portable));
    const std::string where = processor >= 0 ? ", on processor " + std::to_string(processor) : "";
    std::printf("\nOne thread%s; medians of %ld rounds, each kernel beside its limits (CPU time)\n",
                where.c_str(), rounds);
    std::printf("unbounded:   the kernel's instruction mix on as many values as the registers hold\n");
    std::printf("chain limit: the same mix measured on as many values as the kernel has dependency chains\n");
    std::printf("             (not derived from a latency), never above the unbounded limit\n");
    std::printf("latency:     dependent adds against a chain of scalar adds (one cycle each: %s)\n",
                clock > 0 ? format("a %.2f GHz clock", clock / 1e9).c_str() : "not run");
    std::printf(
        "library:     the official library as it builds itself (its C files and its assembly) for the\n");
    std::printf(
        "             kernel's instruction set alone, hashing %zu KiB inputs, every compression counted;\n",
        LONG_INPUT / 1024);
    std::printf("             the kernel's compressions (%.0f a nonce) against its own\n",
                NONCE_COMPRESSIONS);
    std::printf(
        "loop:        the kernel's hot loop (a chained compression of its group) as this binary holds\n");
    std::printf("             it, instructions and bytes, read from the code with objdump (-: not read)\n");
    for (const Kernel* kernel : orvo::pow::all_kernels()) {
      if (!replaced_by_avx_encoding(*kernel)) continue;
      const std::string name(orvo::pow::kernel_name(*kernel));
      std::printf(
          "%-12s the %s kernel in its two-operand encoding, which processors without AVX run;\n"
          "             this processor runs the %s kernel in AVX's three-operand encoding (the row above)\n",
          (label(*kernel) + ":").c_str(), name.c_str(), name.c_str());
    }
    std::printf("%-17s %5s %11s %12s %10s %6s %12s %8s %6s %12s %8s %13s %13s %7s %6s %6s\n", "kernel",
                "lanes", "instr/nonce", "nonces/s", "x blake3-c", "values", "unbounded", "% of it", "chains",
                "chain limit", "% of it", "compr/s", "library", "x it", "loop i", "loop B");
    if (reference > 0) {
      std::printf("%-17s %5u %11s %12.0f %9.2fx\n", "blake3-c", 1u, "-", reference, 1.0);
    } else {
      std::printf("%-17s %5u  not run (filtered out)\n", "blake3-c", 1u);
    }
    std::vector<std::string> bounds;
    for (const Kernel* kernel : every_build()) {
      const std::string name = label(*kernel);
      if (samples_.find(kernel_run(*kernel)) == samples_.end() &&
          samples_.find(other_copy_run(*kernel)) == samples_.end()) {
        std::printf("%-17s %5u  %s\n", name.c_str(), orvo::pow::kernel_lanes(*kernel),
                    runs_here(*kernel) ? "not run (filtered out)" : "skipped: this processor cannot run it");
        continue;
      }
      const Limits limits = limits_of(*kernel);
      const double rate = median_rate(faster_copy_run(*kernel));
      const double library = median_of(library_run(*kernel), &Sample::compressions);
      const HotLoop loop = hot_loop(*kernel);
      std::printf(
          "%-17s %5u %11.0f %12.0f %9.2fx %6u %12.0f %7.1f%% %6u %12.0f %7.1f%% %13.0f %13s %7s %6s %6s\n",
          name.c_str(), orvo::pow::kernel_lanes(*kernel), orvo::pow::kernel_instructions_per_nonce(*kernel),
          rate, reference > 0 ? rate / reference : 0.0,
          orvo::pow::mix_values(*kernel, orvo::pow::Mix::Unbounded), limits.unbounded,
          100 * limits.unbounded_share, orvo::pow::kernel_chains(*kernel), limits.chain,
          100 * limits.chain_share, rate * NONCE_COMPRESSIONS,
          library > 0 ? format("%.0f", library).c_str() : "not run",
          library > 0 ? format("%.2fx", against_library(*kernel)).c_str() : "-",
          loop.bytes > 0 ? std::to_string(loop.instructions).c_str() : "-",
          loop.bytes > 0 ? std::to_string(loop.bytes).c_str() : "-");
      bounds.push_back(bound_line(*kernel, limits, clock));
    }
    std::printf("\nWhat bounds each kernel on this core:\n");
    for (const std::string& line : bounds) std::printf("%s\n", line.c_str());
    print_copies();
  }

  // The kernel's run, of its two copies of the code, with the higher median rate: the copy the dispatcher
  // would choose, and the one the table shows.
  std::string faster_copy_run(const Kernel& kernel) const {
    const std::string first = kernel_run(kernel);
    if (orvo::pow::kernel_other_copy(kernel) == nullptr) return first;
    const std::string other = other_copy_run(kernel);
    return median_rate(other) > median_rate(first) ? other : first;
  }

 private:
  struct Sample {
    double rate;
    double instructions;
    double compressions;
  };

  // Medians over the rounds. `chain_fraction` is the chain limit over the unbounded one.
  struct Limits {
    double unbounded = 0;
    double chain = 0;
    double unbounded_share = 0;
    double chain_share = 0;
    double chain_fraction = 0;
    double unbounded_instructions = 0;
    double chain_instructions = 0;
  };

  // A chain limit at least this share of the unbounded one is the same limit, within a shared host's noise.
  static constexpr double SAME_LIMIT = 0.95;
  // A kernel's share of its chain limit above this is more than noise: the AVX-512 kernel's medians read
  // 99-106% of the mix on its chains. (The portable kernel's read 97-114%.)
  static constexpr double CLEARLY_ABOVE = 1.10;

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

  // Both copies' rates of each kernel built twice: where the two differ by far more than noise, the
  // pages that hold one copy's hot loop slow it down (Kernel::other_copy).
  void print_copies() const {
    std::string line;
    for (const Kernel* kernel : every_build()) {
      if (orvo::pow::kernel_other_copy(*kernel) == nullptr) continue;
      const double first = median_rate(kernel_run(*kernel));
      const double other = median_rate(other_copy_run(*kernel));
      if (first <= 0 || other <= 0) continue;
      line += format("%s%s %.0f and %.0f (%+.1f%%)", line.empty() ? "" : "; ", label(*kernel).c_str(), first,
                     other, 100 * (other / first - 1));
    }
    if (!line.empty())
      std::printf("Each kernel built twice, its first and other copy, nonces/s: %s\n", line.c_str());
  }

  const std::vector<Sample>& samples_of(const std::string& name) const {
    static const std::vector<Sample> none;
    const auto found = samples_.find(name);
    return found == samples_.end() ? none : found->second;
  }
  double median_of(const std::string& name, double Sample::*field) const {
    std::vector<double> values;
    for (const Sample& sample : samples_of(name)) values.push_back(sample.*field);
    return median(values);
  }
  double median_rate(const std::string& name) const { return median_of(name, &Sample::rate); }
  double median_instructions(const std::string& name) const { return median_of(name, &Sample::instructions); }

  // The kernel's compressions per second over the library's for the same instruction set, round by round.
  double against_library(const Kernel& kernel) const {
    const std::vector<Sample>& rates = samples_of(faster_copy_run(kernel));
    const std::vector<Sample>& library = samples_of(library_run(kernel));
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(rates.size(), library.size()); ++i) {
      if (library[i].compressions > 0)
        ratios.push_back(rates[i].rate * NONCE_COMPRESSIONS / library[i].compressions);
    }
    return median(ratios);
  }

  // Round by round: the chain limit is the mix on the kernel's chains, or the unbounded mix itself where
  // the kernel has as many chains as that mix has values, and never more than the unbounded mix, which
  // it equals on a core that has every chain's next operation ready in time.
  Limits limits_of(const Kernel& kernel) const {
    const std::vector<Sample>& rates = samples_of(faster_copy_run(kernel));
    const std::vector<Sample>& unbounded = samples_of(limit_run(kernel));
    const std::vector<Sample>& chain =
        has_chain_limit(kernel) ? samples_of(chain_limit_run(kernel)) : unbounded;
    std::vector<double> unbounded_rates, chain_rates, unbounded_shares, chain_shares, fractions,
        unbounded_instructions, chain_instructions;
    for (std::size_t i = 0; i < std::min({rates.size(), unbounded.size(), chain.size()}); ++i) {
      if (unbounded[i].rate <= 0 || chain[i].rate <= 0) continue;
      const double chain_rate = std::min(chain[i].rate, unbounded[i].rate);
      unbounded_rates.push_back(unbounded[i].rate);
      chain_rates.push_back(chain_rate);
      unbounded_shares.push_back(rates[i].rate / unbounded[i].rate);
      chain_shares.push_back(rates[i].rate / chain_rate);
      fractions.push_back(chain_rate / unbounded[i].rate);
      unbounded_instructions.push_back(unbounded[i].instructions);
      chain_instructions.push_back(chain[i].instructions);
    }
    return {median(unbounded_rates),   median(chain_rates), median(unbounded_shares),
            median(chain_shares),      median(fractions),   median(unbounded_instructions),
            median(chain_instructions)};
  }

  // Cycles an add of the kernel's takes: the clock's rate over the kernel's dependent adds', round by round.
  double add_latency(const Kernel& kernel) const {
    const Kernel* portable = portable_kernel();
    if (portable == nullptr) return 0;
    const std::vector<Sample>& clock = samples_of(adds_run(*portable));
    const std::vector<Sample>& adds = samples_of(adds_run(kernel));
    std::vector<double> cycles;
    for (std::size_t i = 0; i < std::min(clock.size(), adds.size()); ++i) {
      if (adds[i].instructions > 0) cycles.push_back(clock[i].instructions / adds[i].instructions);
    }
    return median(cycles);
  }

  // Which limit bounds the kernel: the lower one, the chain limit where it is clearly below the unbounded
  // one. A kernel clearly above its chain limit overlaps more than the mix on as many values: said so.
  std::string bound_line(const Kernel& kernel, const Limits& limits, double clock) const {
    const std::string name = label(kernel);
    if (limits.unbounded <= 0) return format("%-17s limits not run", name.c_str());
    const unsigned chains = orvo::pow::kernel_chains(kernel);
    const unsigned values = orvo::pow::mix_values(kernel, orvo::pow::Mix::Unbounded);
    const double latency = add_latency(kernel);
    std::string add = "add latency not run";
    if (&kernel == portable_kernel() && clock > 0) add = "a scalar add takes one cycle";
    if (&kernel != portable_kernel() && latency > 0) add = format("an add takes %.2f cycles", latency);
    if (!has_chain_limit(kernel)) {
      return format(
          "%-17s the execution units: its %u chains are as many as the unbounded mix's values "
          "(%.2f G instructions/s; %s)",
          name.c_str(), chains, limits.unbounded_instructions / 1e9, add.c_str());
    }
    const std::string mixes = format(
        "the mix on %u values runs at %.0f%% of its rate on %u, %.2f against %.2f G instructions/s; %s",
        chains, 100 * limits.chain_fraction, values, limits.chain_instructions / 1e9,
        limits.unbounded_instructions / 1e9, add.c_str());
    if (limits.chain_fraction >= SAME_LIMIT) {
      return format("%-17s the execution units: its %u chains are enough (%s)", name.c_str(), chains,
                    mixes.c_str());
    }
    const std::string above =
        limits.chain_share > CLEARLY_ABOVE
            ? format("; the kernel runs above it, so its code overlaps more than the mix on %u values",
                     chains)
            : std::string();
    return format("%-17s its %u dependency chains (%s)%s", name.c_str(), chains, mixes.c_str(),
                  above.c_str());
  }

  std::map<std::string, std::vector<Sample>> samples_;

 public:
  // The kernel with the highest median rate, nullptr when no kernel ran.
  const Kernel* fastest_kernel() const {
    const Kernel* fastest = nullptr;
    double best = 0;
    for (const Kernel* kernel : orvo::pow::supported_kernels()) {
      const double rate = median_rate(faster_copy_run(*kernel));
      if (rate > best) best = rate, fastest = kernel;
    }
    return fastest;
  }
};

// The dispatcher's choice, made as at a start, several times before the benchmarks (the first with the
// kernels' code not yet run, as in a fresh process), and what each took.
struct DispatchRun {
  const Kernel* chosen;
  double milliseconds;
};
constexpr int DISPATCH_RUNS = 10;

std::vector<DispatchRun> run_dispatcher() {
  std::vector<DispatchRun> runs;
  for (int i = 0; i < DISPATCH_RUNS; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Kernel& chosen = orvo::pow::choose_fastest_kernel();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    runs.push_back({&chosen, took.count()});
  }
  return runs;
}

void print_dispatcher(const std::vector<DispatchRun>& runs, const Kernel* fastest) {
  std::map<std::string, int> chosen;
  std::vector<double> took;
  for (const DispatchRun& run : runs) {
    ++chosen[std::string(orvo::pow::kernel_name(*run.chosen))];
    if (&run != &runs.front()) took.push_back(run.milliseconds);
  }
  std::string choices;
  for (const auto& [name, count] : chosen)
    choices += (choices.empty() ? "" : ", ") + name + " " + std::to_string(count);
  std::sort(took.begin(), took.end());
  std::printf(
      "\nThe dispatcher, %zu choices before the rounds: %s (the rounds' fastest: %s); %.1f ms the first, "
      "%.1f to %.1f ms the others\n",
      runs.size(), choices.c_str(),
      fastest != nullptr ? std::string(orvo::pow::kernel_name(*fastest)).c_str() : "none ran",
      runs.empty() ? 0.0 : runs.front().milliseconds, took.empty() ? 0.0 : took.front(),
      took.empty() ? 0.0 : took.back());
}

// Keeps the thread on the processor it runs on now, and returns that processor (-1 where it cannot). On a
// shared host one core can run these kernels far slower than another for minutes at a time (the AVX2 and
// SSE4.1 kernels at 50-60% of their limit against 78-80%, while their limits barely moved), and a thread
// the scheduler moved between them measured a kernel on one core and its limits on the other.
int stay_on_this_processor() {
  const int processor = sched_getcpu();
  if (processor < 0) return -1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(processor, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? processor : -1;
}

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
    // Each instruction set's library once a round, beside the first of its kernels.
    std::set<const Library*> libraries;
    benchmark::RegisterBenchmark(REFERENCE, bm_reference);
    for (const Kernel* kernel : every_build()) {
      if (!runs_here(*kernel)) continue;
      benchmark::RegisterBenchmark(kernel_run(*kernel).c_str(), bm_kernel, kernel);
      if (const Kernel* copy = orvo::pow::kernel_other_copy(*kernel)) {
        benchmark::RegisterBenchmark(other_copy_run(*kernel).c_str(), bm_kernel, copy);
      }
      const Library* library = library_for(*kernel);
      if (library != nullptr && libraries.insert(library).second) {
        benchmark::RegisterBenchmark(library_run(*kernel).c_str(), bm_library, library);
      }
      benchmark::RegisterBenchmark(limit_run(*kernel).c_str(), bm_limit, kernel, orvo::pow::Mix::Unbounded);
      if (has_chain_limit(*kernel)) {
        benchmark::RegisterBenchmark(chain_limit_run(*kernel).c_str(), bm_limit, kernel,
                                     orvo::pow::Mix::KernelChains);
      }
    }
    // A latency is steady, and a short run of each is enough.
    for (const Kernel* kernel : every_build()) {
      if (!runs_here(*kernel)) continue;
      benchmark::RegisterBenchmark(adds_run(*kernel).c_str(), bm_adds, kernel)->MinTime(ADDS_MIN_TIME);
    }
  }
  const int processor = stay_on_this_processor();
  const std::vector<DispatchRun> dispatched = run_dispatcher();
  benchmark::Initialize(&args_count, args.data());
  if (benchmark::ReportUnrecognizedArguments(args_count, args.data())) return 1;
  TableReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                    : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table(rounds, processor);
  print_dispatcher(dispatched, reporter.fastest_kernel());
  benchmark::Shutdown();
  return 0;
}
