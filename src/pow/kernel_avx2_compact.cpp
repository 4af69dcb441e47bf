// SPDX-License-Identifier: Apache-2.0
// The compact AVX2 kernel (operations in kernel_avx2.h): two groups of 8 nonces in flight instead of
// three. Built with -mavx2.
//
// Why this shape: a core whose op cache cannot hold a hot loop decodes it anew each iteration, at about
// 16 bytes a cycle, and the three-group loop (kernel_avx2.cpp) is more than 20 KB. Two groups make a loop
// of two thirds the size, which a 4K-op cache holds; eight dependency chains are still enough for
// one-cycle vector operations. Where the larger loop fits the op cache, its twelve chains win instead.
#include "pow/kernel_avx2.h"

namespace orvo::pow::detail {

constinit const Kernel KERNEL_AVX2_COMPACT =
    body::make_kernel<Avx2Ops, COMPACT_SHAPE>("avx2-compact", FEATURE_AVX2);

}  // namespace orvo::pow::detail
