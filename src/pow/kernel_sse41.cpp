// SPDX-License-Identifier: Apache-2.0
// The SSE4.1 kernel (kernel_sse41.h) in its two-operand encoding, built with -msse4.1: what a processor
// without AVX runs. Where the processor has AVX, the dispatcher lists its three-operand build instead
// (kernel_sse41_avx.cpp).
#include "pow/kernel_sse41.h"

namespace orvo::pow::detail {
namespace {

// Its hot loop spans several pages: see Kernel::other_copy.
constinit const Kernel OTHER_COPY = body::make_kernel<Sse41Ops, SHAPE, 1>("sse41", FEATURE_SSE41);

}  // namespace

constinit const Kernel KERNEL_SSE41 =
    body::make_kernel<Sse41Ops, SHAPE>("sse41", FEATURE_SSE41, &OTHER_COPY, &KERNEL_SSE41_AVX);

}  // namespace orvo::pow::detail
