// SPDX-License-Identifier: Apache-2.0
// The AVX2 kernel (operations in kernel_avx2.h): three groups of 8 nonces in flight, each one G function
// behind the one before, every round written out. Built with -mavx2; the kernel body (kernel_body.h) and
// everything here have internal linkage, and the descriptor is all this file exports.
//
// Why this shape: with 16 registers a group's sixteen state words cannot stay in registers, so the state
// lives in memory and one G function of each group at a time is in registers (Order::PAIRS), its message
// words and state words added straight from memory; three groups offer twelve dependency chains, and each
// runs one G function behind the one before so that the groups do not all reach the end of a half round
// at once. The byte orders of the shuffles are held in registers (see at_barrier). A state word goes to
// memory only where a later G function reads it from there: the words a compression starts from, the two
// words one half round passes to the next in registers (the one its last G function shares with the next
// one's first, and the c word of its third) and the feed-forward never do (kernel_body.h); held any
// longer, a word costs more in registers than it saves in stores. The chained compressions are
// short-addressed (kernel_body.h, ShortAddressed): the same instructions in fewer bytes. Its hot loop is
// still larger than the op cache of many cores (Zen 2 and 3, Skylake): where the op cache holds it, it is
// the fastest shape; where it does not, the compact shape (kernel_avx2_compact.cpp) is, and the
// dispatcher times both.
// Every shape and option tried, with what it measured: bench/kernel_attempts.md.
#include "pow/kernel_avx2.h"

namespace orvo::pow::detail {
namespace {

constexpr body::Shape SHAPE{3, body::Order::PAIRS, 1, true, true};
// Its hot loop spans several pages: see Kernel::other_copy.
constinit const Kernel OTHER_COPY = body::make_kernel<Avx2Ops, SHAPE, 1>("avx2", FEATURE_AVX2);

}  // namespace

constinit const Kernel KERNEL_AVX2 = body::make_kernel<Avx2Ops, SHAPE>("avx2", FEATURE_AVX2, &OTHER_COPY);

}  // namespace orvo::pow::detail
