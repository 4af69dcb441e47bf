// SPDX-License-Identifier: Apache-2.0
// The compact AVX2 kernel (operations in kernel_avx2.h): two groups of 8 nonces in flight instead of
// three. Built with -mavx2.
//
// Why this shape: a core whose op cache cannot hold a hot loop decodes it anew every iteration, at about
// 16 bytes a cycle, and the three-group loop (kernel_avx2.cpp) is larger than the 4K-op caches of Zen 2
// and Zen 3. Two groups make a loop of two thirds the size, which those hold; the second group runs two
// G functions behind the first, half a half round, so that the two groups' rotates do not fall due
// together. Where the larger loop fits the op cache (Zen 4, Zen 5), its twelve chains win instead, and
// the dispatcher times both. The hot loop's instructions and bytes: bench/kernel_loops.py.
#include "pow/kernel_avx2.h"

namespace orvo::pow::detail {

constinit const Kernel KERNEL_AVX2_COMPACT =
    body::make_kernel<Avx2Ops, COMPACT_SHAPE>("avx2-compact", FEATURE_AVX2);

}  // namespace orvo::pow::detail
