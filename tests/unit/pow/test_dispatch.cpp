// SPDX-License-Identifier: Apache-2.0
// The kernel list, the choice of the active kernel (forced by name, or the fastest by measured rates) and
// the self-test that keeps a wrong kernel out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pow/dispatch_detail.h"
#include "pow/kernel.h"
#include "pow/pow.h"

namespace orvo::pow {
namespace {

// The order checked here is what the choice by rate leans on: kernels come in falling width, so
// the first one close enough to the fastest is also the widest. Equal neighbours pass because the
// comparison is greater-or-equal. The portable kernel, one lane wide, has to close the list.
TEST(Dispatch, ListsTheWidestFirstAndThePortableKernelLast) {
  const auto kernels = supported_kernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernel_name(*kernels.back()), "portable");
  EXPECT_EQ(kernel_lanes(*kernels.back()), 1u);
  // The set drops duplicates, so its size matches the list's at the end only if no two listed
  // kernels share a name.
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    names.insert(kernel_name(*kernels[i]));
    EXPECT_GE(kernel_group(*kernels[i]), kernel_lanes(*kernels[i]));
    // A group may span several vectors, hence at least as many nonces as lanes, but it may not
    // exceed MAX_GROUP.
    EXPECT_LE(kernel_group(*kernels[i]), detail::MAX_GROUP);
    if (i > 0) {
      // Shapes of one width (avx2 and avx2-compact) sit side by side.
      EXPECT_GE(kernel_lanes(*kernels[i - 1]), kernel_lanes(*kernels[i]));
    }
  }
  // Names have to be unique because a forced kernel is looked up by name. A kernel's other copy
  // carries the same name, so listing it as an entry of its own would fail here.
  EXPECT_EQ(names.size(), kernels.size());
}

// Goes through the supported list rather than all_kernels(), because the self-test executes the
// kernel and an instruction the processor lacks would end the test run.
TEST(Dispatch, EveryKernelPassesTheSelfTest) {
  for (const Kernel* kernel : supported_kernels()) {
    EXPECT_TRUE(detail::agrees_with_portable(*kernel)) << kernel_name(*kernel);
  }
}

// Whether `kernel` is `named` or its other copy.
bool is_a_copy_of(const Kernel* kernel, const Kernel& named) {
  // The link runs one way, from the listed kernel to its copy, so `named` has to be the listed
  // one. Without the null check, a null `kernel` would match a `named` that has no other copy.
  return kernel == &named || (kernel != nullptr && kernel == kernel_other_copy(named));
}

// The active kernel may be the other copy of a listed kernel, which is not in the list itself.
// Comparing plain addresses would then fail depending on which copy measured faster, so the search
// goes through is_a_copy_of.
TEST(Dispatch, ActiveKernelIsASupportedOneThatPassesItsSelfTest) {
  const Kernel& active = active_kernel();
  EXPECT_TRUE(std::ranges::any_of(supported_kernels(), [&](const Kernel* kernel) {
    return is_a_copy_of(&active, *kernel);
  })) << kernel_name(active);
  EXPECT_TRUE(detail::agrees_with_portable(active)) << kernel_name(active);
}

TEST(Dispatch, OtherCopiesAreTheSameKernelAtAnotherAddress) {
  for (const Kernel* kernel : supported_kernels()) {
    const Kernel* copy = kernel_other_copy(*kernel);
    // A kernel built once has no other copy and nothing to compare.
    if (copy == nullptr) continue;
    // Different function addresses show that there really are two copies of the code; the checks
    // below then hold their descriptions equal.
    EXPECT_NE(copy->scan_group, kernel->scan_group) << kernel_name(*kernel);
    EXPECT_EQ(kernel_name(*copy), kernel_name(*kernel));
    EXPECT_EQ(kernel_group(*copy), kernel_group(*kernel)) << kernel_name(*kernel);
    EXPECT_EQ(kernel_instructions_per_nonce(*copy), kernel_instructions_per_nonce(*kernel))
        << kernel_name(*kernel);
    // The copy does not point back, so following the link ends after one step.
    EXPECT_EQ(kernel_other_copy(*copy), nullptr) << kernel_name(*kernel);
  }
}

// The list holds each kernel in the encoding the features allow: where they have AVX, a kernel's AVX
// encoding instead of its two-operand build. Listing a kernel runs none of its code.
TEST(Dispatch, WhereTheProcessorHasAvxAKernelIsListedInItsAvxEncoding) {
  using detail::FEATURE_AVX, detail::FEATURE_AVX2, detail::FEATURE_AVX512, detail::FEATURE_SSE41;
  // `features` is a mask of FEATURE_ bits, and `expected` is the full list in order, widest first.
  struct Case {
    unsigned features;
    std::vector<const Kernel*> expected;
  };
  const Kernel* const portable = &detail::KERNEL_PORTABLE;
  const Kernel* const sse41[] = {&detail::KERNEL_SSE41, &detail::KERNEL_SSE41_COMPACT};
  const Kernel* const sse41_avx[] = {&detail::KERNEL_SSE41_AVX, &detail::KERNEL_SSE41_COMPACT_AVX};
  const Kernel* const avx2[] = {&detail::KERNEL_AVX2, &detail::KERNEL_AVX2_COMPACT};
  // The rows add features step by step. AVX alone adds no kernel, since the list stays at
  // portable; together with SSE4.1 it swaps both sse41 shapes for their AVX encodings. AVX2 and
  // AVX-512 put wider kernels in front and leave the narrower ones in place.
  const Case cases[] = {
      {0, {portable}},
      {FEATURE_SSE41, {sse41[0], sse41[1], portable}},
      {FEATURE_AVX, {portable}},
      {FEATURE_SSE41 | FEATURE_AVX, {sse41_avx[0], sse41_avx[1], portable}},
      {FEATURE_SSE41 | FEATURE_AVX | FEATURE_AVX2, {avx2[0], avx2[1], sse41_avx[0], sse41_avx[1], portable}},
      {FEATURE_SSE41 | FEATURE_AVX | FEATURE_AVX2 | FEATURE_AVX512,
       {&detail::KERNEL_AVX512, avx2[0], avx2[1], sse41_avx[0], sse41_avx[1], portable}},
  };
  for (const Case& c : cases) {
    // The mask is passed in rather than detected, so rows for features this processor lacks can be
    // checked here too.
    const detail::KernelList list = detail::list_supported(c.features);
    // The list is an array with a size. Copying the used part into a vector makes the comparison
    // cover length and order as well as membership.
    EXPECT_EQ(std::vector<const Kernel*>(list.kernels, list.kernels + list.size), c.expected)
        << "features " << c.features;
  }
  // This processor's list follows its own features.
  const detail::KernelList here = detail::list_supported(detail::detect_features());
  EXPECT_TRUE(
      std::ranges::equal(std::span<const Kernel* const>(here.kernels, here.size), supported_kernels()));
}

// Follows the link from a kernel's two-operand build to its AVX encoding. Both must agree in name,
// group and instruction count, so that a name or a figure means the same whichever encoding runs.
TEST(Dispatch, AnAvxEncodingIsTheSameKernelBuiltForAvx) {
  for (const Kernel* kernel : all_kernels()) {
    const Kernel* avx = kernel_avx_encoding(*kernel);
    if (avx == nullptr) continue;
    EXPECT_EQ(kernel_name(*avx), kernel_name(*kernel));
    EXPECT_EQ(kernel_group(*avx), kernel_group(*kernel)) << kernel_name(*kernel);
    EXPECT_EQ(kernel_instructions_per_nonce(*avx), kernel_instructions_per_nonce(*kernel))
        << kernel_name(*kernel);
    // Exact equality: the AVX build needs what the other build needs plus the AVX bit, and nothing
    // more. A missing bit would let the kernel be listed on a processor that cannot run it.
    EXPECT_EQ(avx->features, kernel->features | detail::FEATURE_AVX) << kernel_name(*kernel);
    EXPECT_NE(avx->scan_group, kernel->scan_group) << kernel_name(*kernel);
    EXPECT_EQ(kernel_avx_encoding(*avx), nullptr) << kernel_name(*kernel);
    // Built twice in one encoding, built twice in the other.
    ASSERT_EQ(kernel_other_copy(*avx) != nullptr, kernel_other_copy(*kernel) != nullptr)
        << kernel_name(*kernel);
    // The second copy of the AVX build must ask for the same features, because the dispatcher may
    // run it in place of the first.
    if (kernel_other_copy(*avx) != nullptr) {
      EXPECT_EQ(kernel_other_copy(*avx)->features, avx->features) << kernel_name(*kernel);
    }
  }
  // The loop skips kernels without an AVX encoding, so it would pass even if every link were
  // missing. These two checks pin the links that must exist.
  EXPECT_EQ(kernel_avx_encoding(detail::KERNEL_SSE41), &detail::KERNEL_SSE41_AVX);
  EXPECT_EQ(kernel_avx_encoding(detail::KERNEL_SSE41_COMPACT), &detail::KERNEL_SSE41_COMPACT_AVX);
}

// A kernel that gets one word of one lane wrong.
std::uint64_t off_by_one(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                         detail::GroupHashes& hashes) {
  // The hashes are computed correctly first, then the lowest bit of word 3 in lane 0 is flipped.
  // The candidate mask stays right, so comparing masks alone would not expose this kernel.
  const std::uint64_t candidates = detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes);
  hashes.words[3][0] ^= 1;
  return candidates;
}

std::uint64_t no_candidates(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                            detail::GroupHashes& hashes) {
  // The reverse of off_by_one: the hashes are right but the mask is empty, so comparing hashes
  // alone would not expose it.
  detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes);
  return 0;
}

// A kernel that reports lanes past the end of a tail.
std::uint64_t past_the_tail(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                            detail::GroupHashes& hashes) {
  return detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes) | 2;
}

TEST(Dispatch, SelfTestKeepsAWrongKernelOutWhetherMeasuredOrForced) {
  const Kernel wrong_hash{"wrong-hash", 1, 1, 0, off_by_one, 0, 0, 0, nullptr, nullptr, nullptr};
  const Kernel blind{"blind", 1, 1, 0, no_candidates, 0, 0, 0, nullptr, nullptr, nullptr};
  const Kernel overreaching{"overreaching", 1, 2, 0, past_the_tail, 0, 0, 0, nullptr, nullptr, nullptr};
  for (const Kernel* wrong : {&wrong_hash, &blind, &overreaching}) {
    EXPECT_FALSE(detail::agrees_with_portable(*wrong)) << kernel_name(*wrong);
    // Listed first, the wrong kernel would win at an even rate: the self-test must have left it out.
    const Kernel* kernels[] = {wrong, &detail::KERNEL_PORTABLE};
    EXPECT_EQ(&detail::choose_active_kernel(kernels, kernels, nullptr), &detail::KERNEL_PORTABLE)
        << kernel_name(*wrong);
    EXPECT_EQ(&detail::choose_active_kernel(kernels, kernels, wrong->name), &detail::KERNEL_PORTABLE)
        << kernel_name(*wrong);
  }
}

// The portable kernel's work done twice: half its speed, the same hashes.
std::uint64_t half_speed(const detail::BatchInput& input, std::uint64_t first, unsigned count,
                         detail::GroupHashes& hashes) {
  detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes);
  return detail::KERNEL_PORTABLE.scan_group(input, first, count, hashes);
}

// A one-lane stand-in named "copies" that hashes with `scan`.
Kernel copy_of(detail::GroupFn scan, const Kernel* other_copy = nullptr) {
  // The result keeps the address of `other_copy`, so the caller has to declare the copy first and
  // keep it alive as long as the kernel that links to it.
  return {"copies", 1, 1, 0, scan, 0, 0, 0, nullptr, nullptr, nullptr, other_copy};
}

// The list holds just the slow kernel, so its faster copy can be reached only through the link.
// Forcing the shared name picks the kernel, not the copy: the measured rates still decide between
// the two.
TEST(Dispatch, TheFasterCopyOfAKernelHashesWhetherMeasuredOrForced) {
  const Kernel fast_copy = copy_of(detail::KERNEL_PORTABLE.scan_group);
  const Kernel slow_first = copy_of(half_speed, &fast_copy);
  const Kernel* kernels[] = {&slow_first};
  EXPECT_EQ(&detail::choose_active_kernel(kernels, kernels, nullptr), &fast_copy);
  EXPECT_EQ(&detail::choose_active_kernel(kernels, kernels, "copies"), &fast_copy);
  // A copy that fails its self-test is never chosen, however fast.
  const Kernel wrong_copy = copy_of(off_by_one);
  // off_by_one hashes once where half_speed hashes twice, so by rate alone the wrong copy would
  // win.
  const Kernel slow_with_wrong_copy = copy_of(half_speed, &wrong_copy);
  const Kernel* with_wrong_copy[] = {&slow_with_wrong_copy};
  EXPECT_EQ(&detail::choose_active_kernel(with_wrong_copy, with_wrong_copy, nullptr), &slow_with_wrong_copy);
  EXPECT_EQ(&detail::choose_active_kernel(with_wrong_copy, with_wrong_copy, "copies"), &slow_with_wrong_copy);
}

// Forcing a name settles the kernel but leaves its copy open, so either copy counts as the one
// named.
TEST(Dispatch, ForcedKernelIsUsedAsNamed) {
  for (const Kernel* kernel : supported_kernels()) {
    EXPECT_TRUE(is_a_copy_of(&detail::choose_active_kernel(all_kernels(), supported_kernels(), kernel->name),
                             *kernel))
        << kernel_name(*kernel);
  }
}

// Two kinds of refusal have to stay apart: a name that all_kernels() holds but the supported list
// does not, and a name no kernel has. Matching is exact, so a different case, an underscore for
// the hyphen, a trailing space or an empty string is refused as unknown.
TEST(Dispatch, ForcedNameMustBeASupportedKernelsExactName) {
  const Kernel* only_portable[] = {&detail::KERNEL_PORTABLE};
  const Kernel* two_operand[] = {&detail::KERNEL_SSE41, &detail::KERNEL_PORTABLE};
  const Kernel* avx_encoding[] = {&detail::KERNEL_SSE41_AVX, &detail::KERNEL_PORTABLE};
  const Kernel* both_shapes[] = {&detail::KERNEL_SSE41_AVX, &detail::KERNEL_SSE41_COMPACT_AVX,
                                 &detail::KERNEL_PORTABLE};
  struct Case {
    const char* name;
    std::span<const Kernel* const> supported;
    const Kernel* expected;  // nullptr: refused with `reason` in the error
    const char* reason;
  };
  const Case cases[] = {
      {"portable", only_portable, &detail::KERNEL_PORTABLE, ""},
      {"sse41", two_operand, &detail::KERNEL_SSE41, ""},
      // The name is the kernel's, whichever encoding the processor runs it in.
      {"sse41", avx_encoding, &detail::KERNEL_SSE41_AVX, ""},
      // A shape is named whole: one name is not a prefix that finds the other.
      {"sse41", both_shapes, &detail::KERNEL_SSE41_AVX, ""},
      {"sse41-compact", both_shapes, &detail::KERNEL_SSE41_COMPACT_AVX, ""},
      {"sse41-compact", avx_encoding, nullptr, "this processor cannot run it"},
      {"sse41", only_portable, nullptr, "this processor cannot run it"},
      {"avx512", only_portable, nullptr, "this processor cannot run it"},
      {"sse4.1", supported_kernels(), nullptr,
       "no kernel has that name (avx512, avx2, avx2-compact, sse41, sse41-compact, portable)"},
      {"avx2_compact", supported_kernels(), nullptr, "no kernel has that name"},
      {"SSE41", supported_kernels(), nullptr, "no kernel has that name"},
      {"avx2 ", supported_kernels(), nullptr, "no kernel has that name"},
      {"", supported_kernels(), nullptr, "no kernel has that name"},
  };
  for (const Case& c : cases) {
    if (c.expected != nullptr && std::ranges::find(c.supported, c.expected) == c.supported.end()) continue;
    const auto forced = detail::forced_kernel(c.name, all_kernels(), c.supported);
    if (c.expected != nullptr) {
      // ASSERT rather than EXPECT, since the next line reads the value, which a refused name does
      // not have.
      ASSERT_TRUE(forced.has_value()) << c.name << ": " << forced.error();
      EXPECT_EQ(*forced, c.expected) << c.name;
    } else {
      ASSERT_FALSE(forced.has_value()) << c.name;
      // `reason` is searched for inside the message, so a row may give just the part that matters
      // to it.
      EXPECT_NE(forced.error().find(c.reason), std::string::npos) << c.name << ": " << forced.error();
    }
  }
}

// Covers an empty name, an unknown one, and a real kernel that is not supported here. With one
// kernel in the supported list the fallback has a single possible result, so the test does not
// depend on timing.
TEST(Dispatch, RefusedOrEmptyForcedNameFallsBackToTheMeasuredChoice) {
  const Kernel* only_portable[] = {&detail::KERNEL_PORTABLE};
  for (const char* forced : {"", "bogus", "avx512"}) {
    EXPECT_EQ(&detail::choose_active_kernel(all_kernels(), only_portable, forced), &detail::KERNEL_PORTABLE)
        << forced;
  }
}

// A kernel is close enough if the fastest is at most 5% faster than it, and the widest close one
// wins. With rates 100, 104 and 107 the limit is 107 / 1.05, about 101.9: the widest falls short,
// the middle one passes and is chosen. A rate of 0 means not measured and cannot win.
TEST(Dispatch, ChoosesTheWidestKernelUnlessANarrowerOneIsClearlyFaster) {
  // Four stand-ins, widest first, two shapes of the middle width; only their addresses matter.
  const Kernel wide{"wide", 16, 32, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr};
  const Kernel middle{"middle", 8, 24, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr};
  // Has the same 8 lanes as `middle`, which makes the two shapes of one width. The null scan
  // functions also show that choosing by rate runs no kernel.
  const Kernel compact{"compact", 8, 16, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr};
  const Kernel narrow{"narrow", 4, 12, 0, nullptr, 0, 0, 0, nullptr, nullptr, nullptr};
  struct Case {
    const char* what;
    double wide, middle, compact, narrow;
    const Kernel* expected;
  };
  const Case cases[] = {
      {"the widest is the fastest", 300, 200, 200, 100, &wide},
      {"all even", 100, 100, 100, 100, &wide},
      {"a narrower one 3% faster", 100, 103, 0, 90, &wide},
      {"a narrower one exactly 5% faster", 100, 105, 0, 90, &wide},
      {"a narrower one 6% faster", 100, 106, 0, 90, &middle},
      {"the narrowest clearly fastest", 100, 110, 0, 130, &narrow},
      // The middle one is within 5% of the fastest, the widest is not: the wider of the two close ones.
      {"two narrower ones close together", 100, 104, 0, 107, &middle},
      {"the widest not measured", 0, 100, 0, 104, &middle},
      {"only the narrowest measured", 0, 0, 0, 1, &narrow},
      {"none measured", 0, 0, 0, 0, nullptr},
      // Between two shapes of one width no margin: the faster, however little.
      {"the second shape 2% faster", 50, 100, 102, 90, &compact},
      {"the second shape 2% slower", 50, 100, 98, 90, &middle},
      {"the second shape close enough to win over a narrower one", 50, 100, 104, 108, &compact},
      {"the second shape faster but the widest close enough", 100, 90, 104, 50, &wide},
  };
  for (const Case& c : cases) {
    const detail::KernelRate rates[] = {
        {&wide, c.wide}, {&middle, c.middle}, {&compact, c.compact}, {&narrow, c.narrow}};
    EXPECT_EQ(detail::choose_by_rate(rates), c.expected) << c.what;
  }
  // With no rates at all there is nothing to choose, so the caller has to expect null.
  EXPECT_EQ(detail::choose_by_rate({}), nullptr);
}

// A zero budget must still give each kernel a positive rate, because choose_by_rate takes 0 as not
// measured and would pass the kernel over. The rates also have to keep the order of the input,
// which puts the widest first.
TEST(Dispatch, MeasuresEveryKernelGivenInOrderEvenWithNoTimeLeft) {
  const auto kernels = supported_kernels();
  for (const auto budget : {std::chrono::steady_clock::duration::zero(),
                            std::chrono::steady_clock::duration(detail::MEASURE_BUDGET)}) {
    const std::vector<detail::KernelRate> rates = detail::measure_kernels(kernels, budget);
    ASSERT_EQ(rates.size(), kernels.size());
    for (std::size_t i = 0; i < kernels.size(); ++i) {
      EXPECT_EQ(rates[i].kernel, kernels[i]);
      EXPECT_GT(rates[i].nonces_per_second, 0) << kernel_name(*kernels[i]);
    }
  }
  EXPECT_TRUE(detail::measure_kernels({}, detail::MEASURE_BUDGET).empty());
}

// Uses the scan_batch overload that takes no kernel. With a target of all 0xff the five nonces
// from 0 are solutions, so each must be handed over.
TEST(Dispatch, ScanWithoutAKernelUsesTheActiveOne) {
  Bytes32 target;
  target.fill(0xff);
  std::atomic<std::uint64_t> counter{0};
  std::uint64_t next_nonce = 0;
  std::uint64_t reported = 0;
  auto record = [&](std::uint64_t nonce, const Bytes32& hash) {
    // The running count doubles as the expected nonce, so a skipped, repeated or out-of-order
    // nonce fails here.
    EXPECT_EQ(nonce, reported++);
    EXPECT_EQ(hash, pow_hash(Bytes32{}, nonce));
  };
  // The call moves `next_nonce` past the batch and adds the nonces hashed to `counter`; both start
  // at 0 and so end at 5.
  scan_batch(Bytes32{}, target, next_nonce, 5, counter, SolutionSink::of(record));
  EXPECT_EQ(reported, 5u);
  EXPECT_EQ(counter.load(), 5u);
  EXPECT_EQ(next_nonce, 5u);
}

}  // namespace
}  // namespace orvo::pow
