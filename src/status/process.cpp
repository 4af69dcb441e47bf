// SPDX-License-Identifier: Apache-2.0
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "status/status_detail.h"

namespace orvo::status::detail {
namespace {

// Gathers figures about the running process from /proc: CPU time, memory, descriptors and start
// time. Small text helpers split and convert, the parsers work on text already read, and
// read_process_facts joins them with the system's tick and page sizes. Failure travels as an empty
// optional, so a file that cannot be read or understood leaves its own figures unset and the
// others intact.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one decimal number: an empty text, "-1", "12x" and a value beyond 64
  // bits all give none.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The words are views into `text`, which must outlive them. Runs of separators produce no empty
// words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The line of `text` that starts with `prefix`, without the prefix.
std::optional<std::string_view> line_after(std::string_view text, std::string_view prefix) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // The prefix counts only at the start of a line, and the first such line wins.
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    // After a last line without a newline this is one past the size, which ends the loop.
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Read until the end rather than by size, because files in /proc commonly report a size of zero.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// Entries of /proc/self/fd, leaving out the one this listing itself holds open.
std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const std::string own = std::to_string(dirfd(dir));
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  // The command name is between the first '(' and the last ')': it may hold both.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto fields = words(text.substr(close + 1));
  // fields[0] is the state, field 3 of proc(5); field n is fields[n - 3].
  if (fields.size() < 22) return std::nullopt;
  // By that rule utime, field 14, is fields[11], and rss, field 24, is fields[21], the last one
  // needed; hence the minimum of 22. One unreadable number discards the whole record.
  const auto utime = number(fields[11]);
  const auto stime = number(fields[12]);
  const auto start = number(fields[19]);
  const auto vsize = number(fields[20]);
  const auto rss = number(fields[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{
      .utime_ticks = *utime,
      .stime_ticks = *stime,
      .start_ticks = *start,
      .virtual_bytes = *vsize,
      .resident_pages = *rss,
  };
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  const auto rest = line_after(text, "btime ");
  if (!rest) return std::nullopt;
  const auto fields = words(*rest);
  // "btime 1700000000" gives 1700000000; a line with more or fewer words gives none.
  return fields.size() == 1 ? number(fields[0]) : std::nullopt;
}

std::optional<std::uint64_t> parse_max_open_files(std::string_view text) {
  const auto rest = line_after(text, "Max open files ");
  if (!rest) return std::nullopt;
  const auto fields = words(*rest);
  // The first column is the soft limit. When it reads "unlimited" it is not a number, and the
  // result is none.
  return fields.empty() ? std::nullopt : number(fields[0]);
}

ProcessFacts read_process_facts() {
  ProcessFacts facts;
  // sysconf returns -1 on failure, so both values are checked before they are used.
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  const auto stat_text = read_file("/proc/self/stat");
  if (const auto stat = stat_text ? parse_proc_stat(*stat_text) : std::nullopt) {
    if (ticks > 0) {
      // With 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds.
      facts.cpu_seconds =
          static_cast<double>(stat->utime_ticks + stat->stime_ticks) / static_cast<double>(ticks);
      const auto system_text = read_file("/proc/stat");
      if (const auto boot = system_text ? parse_boot_time(*system_text) : std::nullopt) {
        // The process start is counted in ticks since boot: boot at 1700000000 plus 12345 ticks at
        // 100 a second is 1700000123.45.
        facts.start_time_seconds =
            static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / static_cast<double>(ticks);
      }
    }
    if (page > 0)
      facts.resident_bytes = static_cast<double>(stat->resident_pages) * static_cast<double>(page);
    // Already in bytes, unlike the resident size, which the kernel gives in pages.
    facts.virtual_bytes = static_cast<double>(stat->virtual_bytes);
  }
  if (const auto open = count_open_fds()) facts.open_fds = static_cast<double>(*open);
  const auto limits_text = read_file("/proc/self/limits");
  if (const auto max = limits_text ? parse_max_open_files(*limits_text) : std::nullopt) {
    facts.max_fds = static_cast<double>(*max);
  }
  return facts;
}

}  // namespace orvo::status::detail
