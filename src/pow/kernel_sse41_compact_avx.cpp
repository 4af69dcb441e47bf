// SPDX-License-Identifier: Apache-2.0
// The compact SSE4.1 kernel (kernel_sse41_compact.cpp) built with -mavx: the same operations in AVX's
// three-operand encoding, listed instead of the two-operand build where the processor has AVX.
#include "pow/kernel_sse41.h"

namespace orvo::pow::detail {

constinit const Kernel KERNEL_SSE41_COMPACT_AVX =
    body::make_kernel<Sse41Ops, COMPACT_SHAPE>("sse41-compact", FEATURE_SSE41 | FEATURE_AVX);

}  // namespace orvo::pow::detail
