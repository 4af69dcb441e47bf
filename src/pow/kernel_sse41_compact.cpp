// SPDX-License-Identifier: Apache-2.0
// The compact SSE4.1 kernel (kernel_sse41.h): two groups of 4 nonces in flight instead of three, for the
// same reason as the compact AVX2 kernel (kernel_avx2_compact.cpp): a hot loop that a small op cache
// holds. This file is its two-operand encoding (-msse4.1); kernel_sse41_compact_avx.cpp its AVX encoding.
#include "pow/kernel_sse41.h"

namespace orvo::pow::detail {

constinit const Kernel KERNEL_SSE41_COMPACT = body::make_kernel<Sse41Ops, COMPACT_SHAPE>(
    "sse41-compact", FEATURE_SSE41, nullptr, &KERNEL_SSE41_COMPACT_AVX);

}  // namespace orvo::pow::detail
