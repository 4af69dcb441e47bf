// SPDX-License-Identifier: Apache-2.0
// Private to src/pow and its tests: how the active kernel is chosen. Kept out of kernel.h, which every
// kernel file includes with its own instruction-set flags, so that nothing here is ever compiled with
// them.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pow/kernel.h"

namespace orvo::pow::detail {

// The features of this processor and operating system (Feature bits).
unsigned detect_features();

// The kernels that `features` let run, widest first, each in the encoding it runs in there: a kernel
// with an AVX encoding (Kernel::avx_encoding) is listed as that where `features` has AVX.
struct KernelList {
  const Kernel* kernels[6];
  std::size_t size;
};
KernelList list_supported(unsigned features);

// A kernel's speed as measured at start; 0 where it was not measured.
struct KernelRate {
  const Kernel* kernel;
  double nonces_per_second;
};

// A narrower kernel is chosen only when it is faster than this factor times a wider one: the measurement
// is short, and between two kernels that close the wider one does more per instruction fetched.
inline constexpr double CLEARLY_FASTER = 1.05;

// The widest kernel whose rate is no further below the fastest one's than CLEARLY_FASTER, or the fastest
// kernel of its width (another shape or copy of it); `rates` widest first. Kernels with no positive rate
// are never chosen; nullptr when none has one.
const Kernel* choose_by_rate(std::span<const KernelRate> rates);

// The time the start-up measurement may take, self-tests included.
inline constexpr std::chrono::milliseconds MEASURE_BUDGET{100};

// Every kernel's nonces per second of thread CPU time, the best of a few short rounds in which the kernels
// take turns (so that a change of the machine's speed meets them all), as many rounds as fit in `budget`
// of wall-clock time; at least one, in which every kernel is timed, if only for one reading of the clock.
std::vector<KernelRate> measure_kernels(std::span<const Kernel* const> kernels,
                                        std::chrono::steady_clock::duration budget);

// The kernel ORVO_KERNEL names: one of `supported` by its name. The error says why not.
std::expected<const Kernel*, std::string> forced_kernel(std::string_view name,
                                                        std::span<const Kernel* const> all,
                                                        std::span<const Kernel* const> supported);

// The kernel every scan uses: the one `forced` names when it may be used (a warning otherwise); else the
// fastest of `supported` that pass their self-test, as measured now. Where the kernel has another copy
// of its code that passes too, whichever of the two copies measures faster now.
const Kernel& choose_active_kernel(std::span<const Kernel* const> all,
                                   std::span<const Kernel* const> supported, const char* forced);

}  // namespace orvo::pow::detail
