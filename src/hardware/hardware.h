// SPDX-License-Identifier: Apache-2.0
// What the processor is and how many of its logical processors this process may use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::hardware {

struct HardwareInfo {
  std::string cpu_vendor = "Unknown";
  std::size_t physical_cores = 1;
  std::size_t logical_cores = 1;
  std::size_t cache_line_size = 64;
  bool has_avx2 = false;
  bool has_avx512 = false;
};

HardwareInfo detect_hardware();

// Logs the detection notice, detects, and prints the report; returns what it found.
HardwareInfo report_hardware();
// The three report lines, styled as the console allows.
std::string format_report(const HardwareInfo& info);
std::string_view simd_tier(const HardwareInfo& info);

// EAX, EBX, ECX, EDX of one CPUID leaf and sub-leaf.
using CpuidRegs = std::array<std::uint32_t, 4>;
using Cpuid = std::function<CpuidRegs(std::uint32_t leaf, std::uint32_t subleaf)>;
CpuidRegs native_cpuid(std::uint32_t leaf, std::uint32_t subleaf);
// Vendor, AVX2, AVX-512 Foundation and cache line size from the processor's identification.
void read_cpuid_facts(const Cpuid& cpuid, HardwareInfo& info);

// Sum of "cpu cores" over the distinct "physical id"s; 0 when the text names none.
std::size_t physical_cores_from_cpuinfo(std::string_view cpuinfo);
// Whole processors a control-group quota allows, if one is set: cgroup v2 "cpu.max" text, or the v1 pair.
std::optional<std::size_t> quota_from_cpu_max(std::string_view cpu_max);
std::optional<std::size_t> quota_from_cfs(std::string_view quota_us, std::string_view period_us);
// The cgroup v2 path and the v1 "cpu" controller path of this process, from /proc/self/cgroup.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1_cpu;
};
CgroupPaths cgroup_paths(std::string_view proc_self_cgroup);

}  // namespace orvo::hardware
