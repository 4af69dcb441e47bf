// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "console/console.h"
#include "hardware/hardware.h"

namespace orvo::hardware {
namespace {

// Checks how the processor count, the cgroup limits and the CPUID facts are read, and how they are
// worded in the report. The parsers take plain text and the CPUID reader takes a function, so
// those tests feed in made-up machines and give the same result on any host. Recorded cpuinfo text
// comes from the fixture directory, and a file that cannot be opened reads as empty text. The last
// test asks the real machine, so it can check just a lower bound.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(ORVO_TEST_FIXTURES) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PhysicalCores, CountsEachPackageOnce) {
  EXPECT_EQ(physical_cores_from_cpuinfo(fixture("cpuinfo_two_sockets_smt")), 16u);
  EXPECT_EQ(physical_cores_from_cpuinfo(fixture("cpuinfo_no_physical_id")), 0u);
  EXPECT_EQ(physical_cores_from_cpuinfo(""), 0u);
  // The last entry counts even without a trailing blank line.
  EXPECT_EQ(physical_cores_from_cpuinfo("physical id\t: 0\ncpu cores\t: 4"), 4u);
}

TEST(CgroupQuota, WholeProcessorsOfTheQuota) {
  struct Case {
    std::string cpu_max;
    std::optional<std::size_t> processors;
  };
  // Quota divided by period, rounded down but not below one: 150000 / 100000 gives 1, and 50000 /
  // 100000 would give 0 and is raised to 1. A quota without a period is divided by 100000, so
  // "400000" gives 4. No limit and unreadable text both come back as nullopt.
  for (const Case& c : std::vector<Case>{
           {"max 100000\n", std::nullopt},
           {"200000 100000\n", 2},
           {"150000 100000\n", 1},
           {"50000 100000\n", 1},  // a fraction of one processor still runs one worker
           {"400000\n", 4},
           {"garbage\n", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(quota_from_cpu_max(c.cpu_max), c.processors) << c.cpu_max;
  }
  // The older hierarchy keeps quota and period in two files and writes -1 for no limit. A period
  // of 0 must yield no quota instead of reaching the division.
  EXPECT_EQ(quota_from_cfs("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(quota_from_cfs("300000\n", "100000\n"), 3u);
  EXPECT_EQ(quota_from_cfs("300000\n", "0\n"), std::nullopt);
}

TEST(CgroupQuota, PathsOfBothHierarchies) {
  auto v2 = cgroup_paths("0::/user.slice/session-3.scope\n");
  EXPECT_EQ(v2.v2, "/user.slice/session-3.scope");
  EXPECT_EQ(v2.v1_cpu, std::nullopt);
  // The controller field is a comma-separated list, so "cpu" has to be found as a whole entry of
  // "cpu,cpuacct".
  auto v1 = cgroup_paths("12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
  EXPECT_EQ(v1.v2, std::nullopt);
  EXPECT_EQ(v1.v1_cpu, "/docker/abc");
  // "cpuset" is another controller, not "cpu".
  EXPECT_EQ(cgroup_paths("3:cpuset:/a\n").v1_cpu, std::nullopt);
}

// A processor described by its CPUID leaves; leaves it lacks read as zeros.
Cpuid fake_cpu(std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegs> leaves) {
  // The map is captured by value because the returned function outlives the parameter.
  return [leaves](std::uint32_t leaf, std::uint32_t sub) {
    auto it = leaves.find({leaf, sub});
    return it == leaves.end() ? CpuidRegs{} : it->second;
  };
}

// Four characters per register, lowest byte first: 0x41, the low byte of AUTH, is 'A'. Leaf 0
// spells the vendor in the order EBX, EDX, ECX, which is why the cases below list the middle part
// last.
constexpr std::uint32_t AUTH = 0x68747541, ENTI = 0x69746e65, CAMD = 0x444d4163;  // "AuthenticAMD"
constexpr std::uint32_t GENU = 0x756e6547, INEI = 0x49656e69, NTEL = 0x6c65746e;  // "GenuineIntel"

TEST(CpuidFacts, VendorSimdAndCacheLine) {
  struct Case {
    const char* name;
    Cpuid cpuid;
    std::string vendor;
    std::string_view tier;
    std::size_t cache_line;
  };
  // Leaf 0 and leaf 0x80000000 give the highest leaf of their range in EAX, and leaves beyond it
  // must be ignored: 0x80000008 is below 0x8000001D, so the 127 stored there is not used and the
  // line stays 64. In leaf 7, EBX bit 5 is AVX2 and bit 16 is AVX-512. The cache leaves store the
  // line size minus one, so 63 means 64 bytes and 127 means 128.
  const std::vector<Case> cases = {
      {"AMD with AVX-512 and the cache leaf",
       fake_cpu({{{0, 0}, {16, AUTH, CAMD, ENTI}},
                 {{7, 0}, {0, (1u << 5) | (1u << 16), 0, 0}},
                 {{0x80000000, 0}, {0x80000021, 0, 0, 0}},
                 {{0x8000001D, 0}, {0x121, 63, 0, 0}}}),
       "AuthenticAMD", "AVX-512", 64},
      {"AMD whose extended leaves stop before the cache leaf",
       fake_cpu({{{0, 0}, {16, AUTH, CAMD, ENTI}}, {{0x80000000, 0}, {0x80000008, 0, 0, 0}},
                 {{0x8000001D, 0}, {0x121, 127, 0, 0}}, {{4, 0}, {0x121, 127, 0, 0}}}),
       "AuthenticAMD", "SSE", 64},
      {"Intel with AVX2 and a 128-byte line in leaf 4",
       fake_cpu({{{0, 0}, {22, GENU, NTEL, INEI}}, {{7, 0}, {0, 1u << 5, 0, 0}}, {{4, 0}, {0x121, 127, 0, 0}}}),
       "GenuineIntel", "AVX2", 128},
      {"AVX-512 wins whatever the AVX2 bit says",
       fake_cpu({{{0, 0}, {7, GENU, NTEL, INEI}}, {{7, 0}, {0, 1u << 16, 0, 0}}}), "GenuineIntel", "AVX-512", 64},
      {"no leaf 7: neither feature, even if the leaf would report them",
       fake_cpu({{{0, 0}, {6, GENU, NTEL, INEI}}, {{7, 0}, {0, (1u << 5) | (1u << 16), 0, 0}},
                 {{4, 0}, {0, 127, 0, 0}}}),
       "GenuineIntel", "SSE", 64},
  };
  for (const Case& c : cases) {
    HardwareInfo info;
    read_cpuid_facts(c.cpuid, info);
    EXPECT_EQ(info.cpu_vendor, c.vendor) << c.name;
    EXPECT_EQ(simd_tier(info), c.tier) << c.name;
    EXPECT_EQ(info.cache_line_size, c.cache_line) << c.name;
  }
}

TEST(Report, LinesAndServerVerdict) {
  console::init(false);
  // Positional fields: vendor, physical cores, logical cores, cache line, AVX2, AVX-512.
  HardwareInfo server{"AuthenticAMD", 16, 32, 64, true, true};
  EXPECT_EQ(format_report(server),
            "💻 Hardware Detection Results:\n"
            "   CPU: AuthenticAMD (AVX-512) - 16 cores, 32 threads\n"
            "   Cache Line: 64 bytes │ SIMD: AVX-512 │ Server-Optimized: ✅\n");
  HardwareInfo desktop{"GenuineIntel", 8, 16, 64, true, false};
  EXPECT_THAT(format_report(desktop), testing::HasSubstr("   CPU: GenuineIntel (AVX2) - 8 cores, 16 threads\n"));
  EXPECT_THAT(format_report(desktop), testing::HasSubstr("│ Server-Optimized: ⚠️ Desktop CPU\n"));
  // Only the physical count decides.
  HardwareInfo many_threads{"X", 15, 64, 64, false, false};
  // Together with the 16-core server above, 15 cores pin the boundary: 64 threads do not make up
  // for the missing core.
  EXPECT_THAT(format_report(many_threads), testing::HasSubstr("⚠️ Desktop CPU"));
}

TEST(Detect, NeverBelowOneProcessor) {
  HardwareInfo info = detect_hardware();
  EXPECT_GE(info.logical_cores, 1u);
  EXPECT_GE(info.physical_cores, 1u);
}

}  // namespace
}  // namespace orvo::hardware
