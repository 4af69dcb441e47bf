// SPDX-License-Identifier: Apache-2.0
// The SSE4.1 kernel (kernel_sse41.h) built with -mavx: the same operations on the same 128-bit vectors,
// in AVX's three-operand encoding. A word in memory can then be either operand of an add or xor, and a
// shift can write another register than its source, so that most of the loads and all the register
// copies the two-operand form needs go.
// Where the processor has AVX, the dispatcher lists this build as the sse41 kernel (Kernel::avx_encoding).
#include "pow/kernel_sse41.h"

namespace orvo::pow::detail {
namespace {

// Its hot loop spans several pages: see Kernel::other_copy.
constinit const Kernel OTHER_COPY =
    body::make_kernel<Sse41Ops, SHAPE, 1>("sse41", FEATURE_SSE41 | FEATURE_AVX);

}  // namespace

constinit const Kernel KERNEL_SSE41_AVX =
    body::make_kernel<Sse41Ops, SHAPE>("sse41", FEATURE_SSE41 | FEATURE_AVX, &OTHER_COPY);

}  // namespace orvo::pow::detail
