// SPDX-License-Identifier: Apache-2.0
// The command line: arguments are the input cut at NUL bytes (a NUL cannot be inside an argument).
// - parsing never throws: every outcome is options, help/version (status 0, standard output only) or a
//   usage error (status 2, standard error only);
// - options it accepts, written back as a command line, parse to the same options;
// - a line it accepts has no "--opt=" with nothing after the '=' for an option that takes a value (the
//   options the help shows with a value name), which CLI11 alone would give the next argument.
#include <cstddef>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/cli.h"
#include "fuzz_support.h"

namespace orvo::fuzz {
namespace {

constexpr std::size_t MAX_ARGUMENTS = 16;

std::variant<cli::Args, cli::Exit> parse(const std::vector<std::string>& arguments) {
  std::vector<const char*> argv = {"orvo-miner"};
  for (const std::string& argument : arguments) argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  return cli::parse_args(static_cast<int>(argv.size() - 1), argv.data());
}

std::string shown(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& argument : arguments) out += " " + escaped(argument);
  return out;
}

// A value joined to its option with '=', so that a value starting with '-' stays a value. "--server="
// is a usage error (nothing after '='), so an empty value (which "--server ''" gives) follows its option
// as an argument of its own.
void add(std::vector<std::string>& line, const char* option, const std::string& value) {
  if (value.empty()) {
    line.emplace_back(option);
    line.emplace_back();
  } else {
    line.push_back(std::string(option) + "=" + value);
  }
}

std::vector<std::string> written_back(const cli::Args& args) {
  std::vector<std::string> line;
  add(line, "--mode", args.mode);
  if (args.wallet) add(line, "--wallet", *args.wallet);
  add(line, "--threads", std::to_string(args.threads));
  if (args.gpu) line.emplace_back("--gpu");
  add(line, "--intensity", std::to_string(args.intensity));
  if (args.benchmark) line.emplace_back("--benchmark");
  add(line, "--duration", std::to_string(args.duration));
  for (const std::string& server : args.servers) add(line, "--server", server);
  if (args.status) {
    const bool bracketed = args.status->host.find(':') != std::string::npos;
    add(line, "--status",
        (bracketed ? "[" + args.status->host + "]" : args.status->host) + ":" +
            std::to_string(args.status->port));
  }
  return line;
}

// "--mode=", "--wallet=" and so on: every option the help lists with a value name, each with '='.
const std::set<std::string>& empty_value_words() {
  static const std::set<std::string> words = [] {
    const auto help = parse({"--help"});
    const std::string& text = std::get<cli::Exit>(help).out;
    const std::regex with_value(R"((--[a-z][a-z-]*) [A-Z])");
    std::set<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), with_value); it != std::sregex_iterator();
         ++it) {
      found.insert((*it)[1].str() + "=");
    }
    return found;
  }();
  return words;
}

bool same(const cli::Args& a, const cli::Args& b) {
  return a.mode == b.mode && a.wallet == b.wallet && a.threads == b.threads && a.gpu == b.gpu &&
         a.intensity == b.intensity && a.benchmark == b.benchmark && a.duration == b.duration &&
         a.servers == b.servers && a.status == b.status;
}

}  // namespace
}  // namespace orvo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvo::fuzz;
  std::vector<std::string> arguments;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && arguments.size() < MAX_ARGUMENTS) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }

  const auto outcome = parse(arguments);
  if (const auto* exit = std::get_if<orvo::cli::Exit>(&outcome)) {
    if (exit->status == 0) {
      check(!exit->out.empty() && exit->err.empty(), "help and version go to standard output only",
            shown(arguments));
    } else {
      check(exit->status == 2, "a usage error ends with status 2", shown(arguments));
      check(exit->out.empty() && !exit->err.empty(), "a usage error is written to standard error only",
            shown(arguments));
    }
    return 0;
  }
  const auto& args = std::get<orvo::cli::Args>(outcome);
  for (const std::string& argument : arguments) {
    check(!empty_value_words().contains(argument), "an empty value after '=' is a usage error",
          shown(arguments));
  }
  const std::vector<std::string> line = written_back(args);
  const auto again = parse(line);
  const auto* reparsed = std::get_if<orvo::cli::Args>(&again);
  check(reparsed != nullptr, "accepted options written back as a command line are accepted again",
        shown(arguments) + "\n  written back:" + shown(line) +
            (reparsed ? "" : "\n  error: " + std::get<orvo::cli::Exit>(again).err));
  check(same(*reparsed, args), "accepted options written back parse to the same options",
        shown(arguments) + "\n  written back:" + shown(line));
  return 0;
}
