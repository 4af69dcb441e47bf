// SPDX-License-Identifier: Apache-2.0
#include "hardware/hardware.h"

#include <cpuid.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "console/console.h"

namespace orvo::hardware {
namespace {

// Works out what processor this is and how many of its logical processors the process may use,
// then renders that as a report. detect_hardware() drives it: the affinity mask is narrowed by the
// tightest control-group quota, packages are counted from /proc/cpuinfo, and CPUID supplies
// vendor, vector support and cache line size. The parsers work on text handed to them and
// read_cpuid_facts() on a callable, so file and processor access stays in a few small functions. A
// source that can't be read leads to a fallback value rather than an error.
constexpr std::uint32_t AMD_CACHE_LEAF = 0x8000001D;

// Only a failed open gives nullopt; an empty file comes back as an empty string, so callers must
// still cope with text that holds nothing.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Parses the whole trimmed text or nothing: "12\n" gives 12, while "12x", an empty text and a
// value too large for T give nullopt.
template <class T>
std::optional<T> number(std::string_view s) {
  s = trim(s);
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Rounds down but never below one: 250000/100000 gives 2, and 50000/100000 gives 1 rather than 0.
// A quota or period of zero or less, such as the -1 that cgroup v1 uses for "no limit", means
// there is no bound.
std::optional<std::size_t> whole_processors(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(quota / period));
}

// Returns 0 when the mask can't be read, which detect_hardware() turns into one processor.
std::size_t affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::optional<std::size_t> cgroup_quota() {
  auto self = read_file("/proc/self/cgroup");
  if (!self) return std::nullopt;
  CgroupPaths paths = cgroup_paths(*self);
  std::optional<std::size_t> limit;
  // Keeps the smallest quota seen. An absent one leaves the limit alone, so missing files and
  // "max" entries never loosen it.
  auto tighten = [&limit](std::optional<std::size_t> q) {
    if (q && (!limit || *q < *limit)) limit = q;
  };
  // A quota on any ancestor bounds this process too; inside a container the path may not be visible,
  // so the mount's root is read as well.
  auto walk = [&](std::string path, auto&& read_at) {
    // Reads before it tests for the root, so "/a/b" is tried as "/a/b", "/a" and "/". A path
    // without a slash goes to "/" next, which guarantees the loop ends.
    while (true) {
      read_at(path);
      if (path.empty() || path == "/") break;
      auto slash = path.find_last_of('/');
      path = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    }
  };
  if (paths.v2) {
    walk(*paths.v2, [&](const std::string& p) {
      if (auto text = read_file("/sys/fs/cgroup" + (p == "/" ? std::string() : p) + "/cpu.max")) {
        tighten(quota_from_cpu_max(*text));
      }
    });
  }
  if (paths.v1_cpu) {
    // The v1 controller may be mounted under either name. If both lead to the same files, reading
    // them twice changes nothing, as only the minimum is kept.
    for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
      walk(*paths.v1_cpu, [&](const std::string& p) {
        std::string dir = std::string(mount) + (p == "/" ? std::string() : p);
        auto quota = read_file(dir + "/cpu.cfs_quota_us");
        auto period = read_file(dir + "/cpu.cfs_period_us");
        if (quota && period) tighten(quota_from_cfs(*quota, *period));
      });
    }
  }
  return limit;
}

}  // namespace

std::size_t physical_cores_from_cpuinfo(std::string_view cpuinfo) {
  // Each processor entry repeats its package's "physical id" and "cpu cores"; count each package once.
  std::set<std::string> seen;
  std::size_t total = 0;
  // An empty id means the entry named no package.
  std::string id;
  std::optional<std::size_t> cores;
  // An entry counts only when it has both an id and a core count. The id is inserted last in the
  // condition, so an entry lacking "cpu cores" doesn't mark its package as seen. With two packages
  // of 8 cores and 32 entries, the total is 16.
  auto close_entry = [&] {
    if (!id.empty() && cores && seen.insert(id).second) total += *cores;
    id.clear();
    cores.reset();
  };
  while (!cpuinfo.empty()) {
    auto eol = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, eol);
    cpuinfo.remove_prefix(eol == std::string_view::npos ? cpuinfo.size() : eol + 1);
    if (trim(line).empty()) {
      close_entry();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "physical id") id = value;
    if (key == "cpu cores") cores = number<std::size_t>(value);
  }
  // The text may end without a blank line, so the last entry is closed here; after a blank line
  // this call finds an empty id and adds nothing.
  close_entry();
  return total;
}

// "200000 100000" gives 2, a bare "150000" gives 1, and "max 100000" gives nullopt, as does text
// that doesn't parse.
std::optional<std::size_t> quota_from_cpu_max(std::string_view cpu_max) {
  cpu_max = trim(cpu_max);
  auto space = cpu_max.find(' ');
  std::string_view quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  auto q = number<std::int64_t>(quota);
  // The period defaults to 100 ms when the file gives only the quota.
  auto p = space == std::string_view::npos ? std::optional<std::int64_t>(100000)
                                           : number<std::int64_t>(cpu_max.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return whole_processors(*q, *p);
}

std::optional<std::size_t> quota_from_cfs(std::string_view quota_us, std::string_view period_us) {
  auto q = number<std::int64_t>(quota_us);
  auto p = number<std::int64_t>(period_us);
  if (!q || !p) return std::nullopt;
  return whole_processors(*q, *p);
}

CgroupPaths cgroup_paths(std::string_view text) {
  CgroupPaths paths;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // hierarchy-id:controller-list:path
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path that itself holds a colon is kept
    // whole.
    auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view hierarchy = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    // The v2 line looks like "0::/user.slice": hierarchy 0 with no controllers.
    if (hierarchy == "0" && controllers.empty()) {
      paths.v2 = path;
      continue;
    }
    std::string_view rest = controllers;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      // Compares whole list items, so "cpuset" or "cpuacct" isn't taken for "cpu", while
      // "cpu,cpuacct" matches on its first item.
      if (rest.substr(0, comma) == "cpu") paths.v1_cpu = path;
      rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
    }
  }
  return paths;
}

CpuidRegs native_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegs r{};
  __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
  return r;
}

void read_cpuid_facts(const Cpuid& cpuid, HardwareInfo& info) {
  CpuidRegs leaf0 = cpuid(0, 0);
  std::uint32_t max_basic = leaf0[0];
  char vendor[12];
  // The vendor text is spread over EBX, EDX and ECX in that order, hence indexes 1, 3, 2.
  std::memcpy(vendor, &leaf0[1], 4);
  std::memcpy(vendor + 4, &leaf0[3], 4);
  std::memcpy(vendor + 8, &leaf0[2], 4);
  info.cpu_vendor.assign(vendor, 12);

  info.has_avx2 = false;
  info.has_avx512 = false;
  // Leaf 7 is asked for only when the processor reports it, as some processors answer a leaf
  // beyond their maximum with another leaf's data.
  if (max_basic >= 7) {
    std::uint32_t ebx = cpuid(7, 0)[1];
    info.has_avx2 = (ebx >> 5) & 1;
    info.has_avx512 = (ebx >> 16) & 1;
  }

  info.cache_line_size = 64;
  std::optional<CpuidRegs> cache;
  if (info.cpu_vendor == "AuthenticAMD") {
    // Leaf 0x80000000 returns the highest extended leaf in EAX, which must be checked before the
    // AMD cache leaf is read.
    if (cpuid(0x80000000, 0)[0] >= AMD_CACHE_LEAF) cache = cpuid(AMD_CACHE_LEAF, 0);
  } else if (max_basic >= 4) {
    cache = cpuid(4, 0);
  }
  if (cache) {
    // Type 0 means that no cache is described, so the default of 64 stays. The low 12 bits of EBX
    // hold the line size minus one: 63 gives 64 bytes.
    std::uint32_t type = (*cache)[0] & 0x1f;
    if (type >= 1 && type <= 3) info.cache_line_size = ((*cache)[1] & 0xfff) + 1;
  }
}

HardwareInfo detect_hardware() {
  HardwareInfo info;
  std::size_t logical = affinity_count();
  if (logical == 0) logical = 1;
  // Both bounds apply, so the smaller wins: 16 processors in the mask with a quota of 4 give 4.
  if (auto quota = cgroup_quota()) logical = std::min(logical, *quota);
  info.logical_cores = std::max<std::size_t>(1, logical);

  auto cpuinfo = read_file("/proc/cpuinfo");
  std::size_t physical = cpuinfo ? physical_cores_from_cpuinfo(*cpuinfo) : 0;
  // The physical count describes the machine and isn't cut by affinity or quota, so it can exceed
  // logical_cores. When cpuinfo names no package, the logical count stands in.
  info.physical_cores = physical == 0 ? info.logical_cores : physical;

  if (__get_cpuid_max(0, nullptr) == 0) {
    info.cpu_vendor = "Unknown";
  } else {
    read_cpuid_facts(native_cpuid, info);
  }
  return info;
}

// Tests the widest set first, since a processor with AVX-512 normally reports AVX2 as well.
std::string_view simd_tier(const HardwareInfo& info) {
  if (info.has_avx512) return "AVX-512";
  if (info.has_avx2) return "AVX2";
  return "SSE";
}

std::string format_report(const HardwareInfo& info) {
  std::string_view tier = simd_tier(info);
  std::string text = console::styled("💻 Hardware Detection Results:", console::Style::CyanBold);
  text += "\n";
  text += fmt::format("   CPU: {} ({}) - {} cores, {} threads\n", info.cpu_vendor, tier, info.physical_cores,
                      info.logical_cores);
  // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
  text += fmt::format("   Cache Line: {} bytes │ SIMD: {} │ Server-Optimized: {}\n", info.cache_line_size, tier,
                      info.physical_cores >= 16 ? "✅" : "⚠️ Desktop CPU");
  return text;
}

HardwareInfo report_hardware() {
  spdlog::info("🔍 Detecting hardware capabilities...");
  HardwareInfo info = detect_hardware();
  console::print(format_report(info));
  return info;
}

}  // namespace orvo::hardware
