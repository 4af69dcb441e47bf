// SPDX-License-Identifier: Apache-2.0
// Which kernels this processor can run, and the one every scan uses: the widest, once it has shown on a
// fixed input that it hashes like the portable kernel.
#include <cpuid.h>
#include <spdlog/spdlog.h>

#include <iterator>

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
  if ((xcr0 & XMM_YMM) != XMM_YMM || !avx2) return features;
  features |= FEATURE_AVX2;
  if ((xcr0 & OPMASK_ZMM) == OPMASK_ZMM && avx512f) features |= FEATURE_AVX512;
  return features;
}

constexpr const Kernel* ALL_KERNELS[] = {&KERNEL_AVX512, &KERNEL_AVX2, &KERNEL_SSE41, &KERNEL_PORTABLE};

struct KernelList {
  const Kernel* kernels[std::size(ALL_KERNELS)];
  std::size_t size;
};

KernelList list_supported() {
  const unsigned features = detect_features();
  KernelList list{};
  for (const Kernel* kernel : ALL_KERNELS) {
    if ((kernel->features & ~features) == 0) list.kernels[list.size++] = kernel;
  }
  return list;
}

}  // namespace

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

const Kernel& choose_kernel(const Kernel& widest) {
  if (&widest == &KERNEL_PORTABLE || agrees_with_portable(widest)) return widest;
  spdlog::warn("⚠️  The {} hashing kernel failed its self-test: hashing with the portable one",
               widest.name);
  return KERNEL_PORTABLE;
}

}  // namespace orvo::pow::detail

namespace orvo::pow {

std::span<const Kernel* const> all_kernels() { return detail::ALL_KERNELS; }

std::span<const Kernel* const> supported_kernels() {
  static const detail::KernelList list = detail::list_supported();
  return {list.kernels, list.size};
}

const Kernel& active_kernel() {
  static const Kernel& kernel = detail::choose_kernel(*supported_kernels().front());
  return kernel;
}

}  // namespace orvo::pow
