// SPDX-License-Identifier: Apache-2.0
// Which kernels this processor can run, and the one every scan uses: the fastest here of those that have
// shown on a fixed input that they hash like the portable kernel, timed at start. The widest is not always
// the fastest: where 256-bit operations run as two halves, the SSE4.1 kernel can beat the AVX2 one.
#include <cpuid.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "pow/dispatch_detail.h"
#include "pow/kernel.h"
#include "pow/pow.h"

namespace orvo::pow::detail {
namespace {

// Extended control register 0: which register states the operating system saves and restores.
std::uint64_t xgetbv0() {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return std::uint64_t{hi} << 32 | lo;
}

// Widest first; of two shapes of one width, the one with more groups first.
constexpr const Kernel* ALL_KERNELS[] = {&KERNEL_AVX512, &KERNEL_AVX2,          &KERNEL_AVX2_COMPACT,
                                         &KERNEL_SSE41,  &KERNEL_SSE41_COMPACT, &KERNEL_PORTABLE};
static_assert(std::size(ALL_KERNELS) == std::size(KernelList{}.kernels));

}  // namespace

unsigned detect_features() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  unsigned features = 0;
  const bool ssse3 = (ecx >> 9 & 1) != 0;
  const bool sse41 = (ecx >> 19 & 1) != 0;
  const bool osxsave = (ecx >> 27 & 1) != 0;
  const bool avx = (ecx >> 28 & 1) != 0;
  if (ssse3 && sse41) features |= FEATURE_SSE41;
  // Without OSXSAVE, XGETBV itself is an invalid instruction, and no AVX state is saved.
  if (!osxsave || !avx) return features;
  const std::uint64_t xcr0 = xgetbv0();
  constexpr std::uint64_t XMM_YMM = 0x6;
  constexpr std::uint64_t OPMASK_ZMM = 0xE0;  // opmask, upper halves of ZMM0-15, ZMM16-31
  unsigned leaf7_ebx = 0;
  if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, eax, leaf7_ebx, ecx, edx);
  const bool avx2 = (leaf7_ebx >> 5 & 1) != 0;
  const bool avx512f = (leaf7_ebx >> 16 & 1) != 0;
  if ((xcr0 & XMM_YMM) != XMM_YMM) return features;
  features |= FEATURE_AVX;
  if (!avx2) return features;
  features |= FEATURE_AVX2;
  if ((xcr0 & OPMASK_ZMM) == OPMASK_ZMM && avx512f) features |= FEATURE_AVX512;
  return features;
}

KernelList list_supported(unsigned features) {
  auto runs_here = [&](const Kernel* kernel) {
    return kernel != nullptr && (kernel->features & ~features) == 0;
  };
  KernelList list{};
  for (const Kernel* kernel : ALL_KERNELS) {
    if (!runs_here(kernel)) continue;
    list.kernels[list.size++] = runs_here(kernel->avx_encoding) ? kernel->avx_encoding : kernel;
  }
  return list;
}

bool agrees_with_portable(const Kernel& kernel) {
  BatchInput input;
  std::uint8_t challenge[32];
  std::uint8_t target[32];
  for (int i = 0; i < 32; ++i) {
    challenge[i] = static_cast<std::uint8_t>(i);
    target[i] = 0xFF;  // every lane is a candidate, so the kernel hands back every hash
  }
  prepare_batch(challenge, target, input);
  // The group crosses 2^32, so the nonce's high word differs between lanes.
  const std::uint64_t first = (std::uint64_t{1} << 32) - kernel.group / 2;
  GroupHashes hashes;
  auto lanes_below = [](unsigned count) { return ~std::uint64_t{0} >> (64 - count); };
  // A batch's tail: lanes past its end are never candidates.
  const unsigned tail = kernel.group > 1 ? kernel.group - 1 : 1;
  if (kernel.scan_group(input, first, tail, hashes) != lanes_below(tail)) return false;
  if (kernel.scan_group(input, first, kernel.group, hashes) != lanes_below(kernel.group)) return false;
  for (unsigned lane = 0; lane < kernel.group; ++lane) {
    std::uint32_t expected[8];
    pow_hash_words(input.challenge, first + lane, expected);
    for (int w = 0; w < 8; ++w) {
      if (hashes.words[w][lane] != expected[w]) return false;
    }
  }
  return true;
}

namespace {

// Whether `kernel` has a second copy of its code that passes the self-test too (a copy that failed is
// left out, silently: the kernel itself passed and hashes from its first copy).
bool with_other_copy(const Kernel& kernel) {
  return kernel.other_copy != nullptr && agrees_with_portable(*kernel.other_copy);
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Thread CPU time each kernel hashes in a round: long enough for the clock's cost (a system call) and a
// cold start to fade, short enough for several rounds of four kernels within the budget.
constexpr double SAMPLE_SECONDS = 0.002;
constexpr int MAX_ROUNDS = 6;
// Nonces hashed between two readings of the clock: at least a few of the narrow kernels' groups.
constexpr unsigned NONCES_PER_READING = 64;

// Nonces per second of thread CPU time of one sample of `kernel`, cut short at `deadline` (a loaded
// machine gives the thread a fraction of the wall-clock time) after one reading at least.
double sample_rate(const Kernel& kernel, const BatchInput& input, std::uint64_t& nonce,
                   std::chrono::steady_clock::time_point deadline) {
  GroupHashes hashes;
  const unsigned calls = (NONCES_PER_READING + kernel.group - 1) / kernel.group;
  std::uint64_t hashed = 0;
  const double start = thread_seconds();
  double elapsed = 0;
  do {
    for (unsigned i = 0; i < calls; ++i) {
      kernel.scan_group(input, nonce, kernel.group, hashes);
      nonce += kernel.group;
      hashed += kernel.group;
    }
    elapsed = thread_seconds() - start;
  } while (elapsed < SAMPLE_SECONDS && std::chrono::steady_clock::now() < deadline);
  return elapsed > 0 ? static_cast<double>(hashed) / elapsed : 0;
}

}  // namespace

const Kernel* choose_by_rate(std::span<const KernelRate> rates) {
  double fastest = 0;
  for (const KernelRate& rate : rates) fastest = std::max(fastest, rate.nonces_per_second);
  if (fastest <= 0) return nullptr;
  const KernelRate* chosen = nullptr;
  for (const KernelRate& rate : rates) {
    if (rate.nonces_per_second > 0 && rate.nonces_per_second * CLEARLY_FASTER >= fastest) {
      chosen = &rate;
      break;
    }
  }
  // Of the kernels as wide as that one (its other shapes and copies), the fastest: the margin is for a
  // narrower kernel, which does less per instruction fetched, not for another shape of the same width.
  for (const KernelRate& rate : rates) {
    if (rate.kernel->lanes == chosen->kernel->lanes && rate.nonces_per_second > chosen->nonces_per_second)
      chosen = &rate;
  }
  return chosen->kernel;
}

std::vector<KernelRate> measure_kernels(std::span<const Kernel* const> kernels,
                                        std::chrono::steady_clock::duration budget) {
  std::vector<KernelRate> rates;
  for (const Kernel* kernel : kernels) rates.push_back({kernel, 0});
  if (kernels.empty()) return rates;
  BatchInput input;
  const std::uint8_t challenge[32] = {};
  const std::uint8_t never_met[32] = {};
  prepare_batch(challenge, never_met, input);
  std::uint64_t nonce = 0;
  const auto start = std::chrono::steady_clock::now();
  auto round_start = start;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    // Each round starts with another kernel, so that none always follows the same one.
    for (std::size_t i = 0; i < rates.size(); ++i) {
      KernelRate& rate = rates[(i + static_cast<std::size_t>(round)) % rates.size()];
      rate.nonces_per_second =
          std::max(rate.nonces_per_second, sample_rate(*rate.kernel, input, nonce, start + budget));
    }
    // No round is started that would end past the budget at the pace of the one just run.
    const auto now = std::chrono::steady_clock::now();
    if (now + (now - round_start) > start + budget) break;
    round_start = now;
  }
  return rates;
}

std::expected<const Kernel*, std::string> forced_kernel(std::string_view name,
                                                        std::span<const Kernel* const> all,
                                                        std::span<const Kernel* const> supported) {
  std::string names;
  for (const Kernel* kernel : all) {
    if (kernel->name != name) {
      names += names.empty() ? "" : ", ";
      names += kernel->name;
      continue;
    }
    // The supported one of that name: where the processor has AVX, its AVX encoding.
    const auto runs_here = std::ranges::find(supported, name, [](const Kernel* k) { return k->name; });
    if (runs_here == supported.end()) return std::unexpected("this processor cannot run it");
    return *runs_here;
  }
  return std::unexpected("no kernel has that name (" + names + ")");
}

const Kernel& choose_active_kernel(std::span<const Kernel* const> all,
                                   std::span<const Kernel* const> supported, const char* forced) {
  if (forced != nullptr && *forced != '\0') {
    const auto kernel = forced_kernel(forced, all, supported);
    if (!kernel) {
      spdlog::warn("⚠️  ORVO_KERNEL={}: {}; choosing the fastest kernel", forced, kernel.error());
    } else if (!agrees_with_portable(**kernel)) {
      spdlog::warn("⚠️  ORVO_KERNEL={}: the kernel failed its self-test; choosing the fastest kernel",
                   forced);
    } else if (!with_other_copy(**kernel)) {
      return **kernel;
    } else {
      // The named kernel, from whichever of its two copies runs faster here.
      const Kernel* copies[] = {*kernel, (*kernel)->other_copy};
      const Kernel* faster = choose_by_rate(measure_kernels(copies, MEASURE_BUDGET));
      return faster != nullptr ? *faster : **kernel;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<const Kernel*> passing;
  for (const Kernel* kernel : supported) {
    if (kernel == &KERNEL_PORTABLE || agrees_with_portable(*kernel)) {
      passing.push_back(kernel);
      if (with_other_copy(*kernel)) passing.push_back(kernel->other_copy);
    } else {
      spdlog::warn("⚠️  The {} hashing kernel failed its self-test: it is not used", kernel->name);
    }
  }
  const auto left = MEASURE_BUDGET - (std::chrono::steady_clock::now() - start);
  const Kernel* fastest = choose_by_rate(measure_kernels(passing, left));
  return fastest != nullptr ? *fastest : KERNEL_PORTABLE;
}

}  // namespace orvo::pow::detail

namespace orvo::pow {

std::span<const Kernel* const> all_kernels() { return detail::ALL_KERNELS; }

const Kernel& choose_fastest_kernel() {
  return detail::choose_active_kernel(all_kernels(), supported_kernels(), nullptr);
}

std::span<const Kernel* const> supported_kernels() {
  static const detail::KernelList list = detail::list_supported(detail::detect_features());
  return {list.kernels, list.size};
}

const Kernel& active_kernel() {
  static const Kernel& kernel =
      detail::choose_active_kernel(all_kernels(), supported_kernels(), std::getenv("ORVO_KERNEL"));
  return kernel;
}

}  // namespace orvo::pow
