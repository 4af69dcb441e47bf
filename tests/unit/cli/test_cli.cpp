// SPDX-License-Identifier: Apache-2.0
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "cli/cli.h"

namespace orvo::cli {
namespace {

// Checks which command lines, status addresses and wallet strings are accepted, and what a refusal
// says. This helper puts a program name before the given words and hands parse_args a C-style
// argument array. The result is a variant: Args when a run can go ahead, Exit when the process
// should stop with a status and text for one of the output streams. Tests assert which alternative
// they hold before using std::get, which throws on the wrong one. Many walk a table of rows and
// print the failing row. Environment variables belong to the whole process, so ScopedVariable sets
// them per row and puts them back.
std::variant<Args, Exit> parse(std::vector<std::string> words) {
  // Slot 0 of an argument array is the program name by convention, so the first word under test
  // has to stand at index 1. This insertion must come before any c_str() is taken, because it
  // moves the strings.
  words.insert(words.begin(), "orvo-miner");
  std::vector<const char*> argv;
  // The loop variable must be a reference: a copy would die at the end of each step and leave a
  // dangling pointer in argv. The pointers stay good while words is unchanged, which holds until
  // parse_args returns.
  for (auto& w : words) argv.push_back(w.c_str());
  return parse_args(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseArgs, DefaultsWithoutArguments) {
  auto result = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(result));
  const Args& args = std::get<Args>(result);
  // The mode text and the benchmark flag are separate fields: with no arguments the mode is
  // already "benchmark" while the flag below stays false.
  EXPECT_EQ(args.mode, "benchmark");
  EXPECT_FALSE(args.wallet.has_value());
  EXPECT_EQ(args.threads, 0u);
  EXPECT_FALSE(args.gpu);
  EXPECT_EQ(args.intensity, 7);
  EXPECT_FALSE(args.benchmark);
  EXPECT_EQ(args.duration, 30u);
  EXPECT_EQ(args.servers, std::vector<std::string>{"http://localhost:8080"});
}

TEST(ParseArgs, EveryOptionInLongAndShortForm) {
  // Numbers sit at the top of their ranges: 255 is the largest 8-bit value and
  // 18446744073709551615 is 2^64 - 1, so a narrower type or a signed conversion on the way would
  // show up here.
  auto result = parse({"-m", "solo", "-w", "vltabc", "-t", "3", "--gpu", "-i", "255", "--benchmark",
                       "--duration", "18446744073709551615", "-s", "https://node.example:9000/"});
  ASSERT_TRUE(std::holds_alternative<Args>(result));
  const Args& args = std::get<Args>(result);
  EXPECT_EQ(args.mode, "solo");
  EXPECT_EQ(args.wallet, "vltabc");
  EXPECT_EQ(args.threads, 3u);
  EXPECT_TRUE(args.gpu);
  EXPECT_EQ(args.intensity, 255);
  EXPECT_TRUE(args.benchmark);
  EXPECT_EQ(args.duration, 18446744073709551615u);
  EXPECT_EQ(args.servers, std::vector<std::string>{"https://node.example:9000/"});

  // Covers the joined "--name=value" spelling next to the separate one, and the low end of the
  // ranges, since 0 is a valid intensity and must not be taken for "not given". The server "x"
  // passes because the parser does not demand a URL.
  auto long_form =
      parse({"--mode=pool", "--wallet", "w", "--threads", "0", "--intensity", "0", "--server", "x"});
  ASSERT_TRUE(std::holds_alternative<Args>(long_form));
  EXPECT_EQ(std::get<Args>(long_form).mode, "pool");
  EXPECT_EQ(std::get<Args>(long_form).intensity, 0);
  EXPECT_EQ(std::get<Args>(long_form).servers, std::vector<std::string>{"x"});
}

TEST(ParseArgs, RepeatedServerListsBackupsInOrderGiven) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> servers;
  };
  // The second row mixes "-s", "--server=" and an unrelated option in between, so the order has to
  // follow the command line as a whole and not be grouped by spelling.
  for (const Case& c : std::vector<Case>{
           {{"--server", "http://a:1", "--server", "http://b:2"}, {"http://a:1", "http://b:2"}},
           {{"-s", "http://a:1", "--threads", "1", "--server=http://b:2", "-s", "http://c:3"},
            {"http://a:1", "http://b:2", "http://c:3"}},
           // A repeat is kept, not merged: the order of preference is the user's.
           {{"-s", "http://a:1", "-s", "http://a:1"}, {"http://a:1", "http://a:1"}},
       }) {
    auto result = parse(c.words);
    // The streamed text is evaluated only when the assertion fails, and then the variant holds
    // Exit. That is why std::get<Exit> here does not throw on a passing row.
    ASSERT_TRUE(std::holds_alternative<Args>(result))
        << testing::PrintToString(c.words) << ": " << std::get<Exit>(result).err;
    EXPECT_EQ(std::get<Args>(result).servers, c.servers) << testing::PrintToString(c.words);
  }
  // One value per occurrence: a second word is not taken as a further server.
  auto extra = parse({"--server", "http://a:1", "http://b:2"});
  ASSERT_TRUE(std::holds_alternative<Exit>(extra));
  EXPECT_EQ(std::get<Exit>(extra).status, 2);
}

// Written, not compared with the default: "-s http://localhost:8080" is a server given to a benchmark too.
TEST(ParseArgs, ServerGivenOnlyWhenWritten) {
  struct Case {
    std::vector<std::string> words;
    bool given;
  };
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"--wallet", "w", "--mode", "solo"}, false},
           {{"-s", "http://localhost:8080"}, true},
           {{"--server=http://a:1"}, true},
       }) {
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << testing::PrintToString(c.words);
    // The first and third rows end with the same one-element server list, the default address.
    // This flag is what tells them apart, so it cannot be worked out later from the list.
    EXPECT_EQ(std::get<Args>(result).server_given, c.given) << testing::PrintToString(c.words);
  }
}

TEST(ParseArgs, NumbersAreDecimal) {
  struct Case {
    std::vector<std::string> words;
    std::size_t threads;
    std::uint8_t intensity;
  };
  // A leading zero does not switch to octal: "010" gives 10, not 8. A plus sign is allowed here,
  // unlike in the port of a status address. The column a row does not set holds the default, 0
  // threads or intensity 7.
  for (const Case& c : std::vector<Case>{
           {{"--threads", "010"}, 10, 7},
           {{"--threads", "+5"}, 5, 7},
           {{"--intensity", "200"}, 0, 200},
           {{"--intensity", "007"}, 0, 7},
       }) {
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << c.words[1];
    EXPECT_EQ(std::get<Args>(result).threads, c.threads) << c.words[1];
    EXPECT_EQ(std::get<Args>(result).intensity, c.intensity) << c.words[1];
  }
}

TEST(ParseArgs, UsageErrorsExitWithTwoAndWriteOnlyToStandardError) {
  // The first two rows lack a value. "-g", "-b" and "-d" are refused because --gpu, --benchmark
  // and --duration have no short form, and "stray" because positional words are not accepted.
  const std::vector<std::vector<std::string>> cases = {
      {"--threads"}, {"--wallet"}, {"--unknown"}, {"-g"}, {"-b"}, {"-d", "5"}, {"stray"},
  };
  for (const auto& words : cases) {
    auto result = parse(words);
    // Just one row has a second word, so its size is checked before words[1] is read for the
    // message.
    ASSERT_TRUE(std::holds_alternative<Exit>(result))
        << words[0] << " " << (words.size() > 1 ? words[1] : "");
    const Exit& exit = std::get<Exit>(result);
    EXPECT_EQ(exit.status, 2) << words[0];
    // Standard output stays empty on an error, so a caller that pipes or captures it does not
    // mistake the complaint for a result.
    EXPECT_EQ(exit.out, "") << words[0];
    EXPECT_NE(exit.err, "") << words[0];
  }
}

// The error names the option by its long form, whichever form was given, and says what it takes.
TEST(ParseArgs, RefusedNumberNamesItsOption) {
  constexpr std::string_view THREADS = "for --threads: expected a non-negative decimal integer";
  constexpr std::string_view INTENSITY = "for --intensity: expected a decimal integer from 0 to 255";
  constexpr std::string_view DURATION =
      "for --duration: expected a decimal integer from 0 to 18446744073709551615";
  struct Case {
    std::vector<std::string> words;
    std::string_view expected;
  };
  // 18446744073709551616 is 2^64, one past the largest 64-bit value: it must be refused, not
  // wrapped to 0. Likewise "-1" must not wrap to a huge count, "1.5" must not be cut to 1, and 256
  // must not become intensity 0. An empty separate value is refused for a number, though text
  // options keep it.
  for (const Case& c : std::vector<Case>{
           {{"--threads", "-1"}, THREADS},
           {{"-t", "-1"}, THREADS},
           {{"--threads=-1"}, THREADS},
           {{"--threads", "abc"}, THREADS},
           {{"--threads", "18446744073709551616"}, THREADS},
           {{"--threads", "0x10"}, THREADS},
           {{"--threads", ""}, THREADS},
           {{"--threads", "1.5"}, THREADS},
           {{"--intensity", "256"}, INTENSITY},
           {{"-i", "-1"}, INTENSITY},
           {{"--duration", "18446744073709551616"}, DURATION},
           {{"--duration", "-5"}, DURATION},
       }) {
    // Recovers the value as typed, since the message quotes it. For "--threads=-1" the '=' is at
    // index 9, so the text from index 10 on is "-1"; with two words the value is simply the
    // second.
    const std::string value = c.words.size() > 1 ? c.words[1] : c.words[0].substr(c.words[0].find('=') + 1);
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Exit>(result)) << c.words[0] << " " << value;
    const Exit& exit = std::get<Exit>(result);
    EXPECT_EQ(exit.status, 2) << c.words[0] << " " << value;
    EXPECT_EQ(exit.out, "") << c.words[0] << " " << value;
    // For the row "-t", "-1" this looks for "invalid value '-1' for --threads: expected a
    // non-negative decimal integer". The view is turned into a std::string because the two types
    // do not join with '+'.
    EXPECT_THAT(exit.err, testing::HasSubstr("invalid value '" + value + "' " + std::string(c.expected)));
  }
}

// CLI11 alone would take the next argument as the value of "--opt=": "--duration= 5" ran a 5-second
// benchmark. The error names the option, wherever it stands on the line.
TEST(ParseArgs, EmptyValueAfterEqualsIsAUsageError) {
  // 67 bytes long, which satisfies is_valid_wallet_address, so the form of the address cannot be
  // the reason for a refusal.
  const std::string wallet = "vlt" + std::string(64, 'a');
  struct Case {
    std::vector<std::string> words;
    std::string option;
  };
  // The rows vary what follows the bare '=': a word that would be a fitting value, another option,
  // or nothing at all. The last row puts an empty "--server=" next to filled "--mode=" and
  // "--wallet=" words, and only the empty one may be named.
  for (const Case& c : std::vector<Case>{
           {{"--duration=", "5"}, "--duration"},
           {{"--mode=", "--benchmark"}, "--mode"},
           {{"--server=", "--mode", "solo", "--wallet", wallet}, "--server"},
           {{"--wallet=", wallet, "--mode", "solo"}, "--wallet"},
           {{"--threads=", "4"}, "--threads"},
           {{"--intensity=", "3"}, "--intensity"},
           {{"--benchmark", "--duration="}, "--duration"},
           {{"-t", "2", "--mode=", "solo", "-i", "1"}, "--mode"},
           {{"--mode=solo", "--server=", "--wallet=" + wallet}, "--server"},
       }) {
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Exit>(result)) << testing::PrintToString(c.words);
    const Exit& exit = std::get<Exit>(result);
    EXPECT_EQ(exit.status, 2) << testing::PrintToString(c.words);
    EXPECT_EQ(exit.out, "") << testing::PrintToString(c.words);
    EXPECT_THAT(exit.err, testing::HasSubstr(c.option + ": the value is missing after '='"));
  }
}

// The check is not a list of today's options: every option the help shows with a value is covered.
TEST(ParseArgs, EveryOptionWithAValueRefusesAnEmptyOneAfterEquals) {
  const auto help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<Exit>(help));
  const std::string& text = std::get<Exit>(help).out;
  // Every "--name VALUE" of the help: a long option followed by a blank and an upper-case value name.
  std::set<std::string> options;
  // Each hit is extended over lower-case letters and dashes to get the whole name. In "--status
  // HOST:PORT" the scan stops at the blank, sees 'H' after it and stores "--status". The set drops
  // names that the help mentions more than once.
  for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
    std::size_t end = at + 2;
    // The cast matters because std::islower is undefined for a negative value, which a plain char
    // can hold for bytes above 127.
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) || text[end] == '-'))
      ++end;
    // A bare "--" with no name is skipped, and the length test keeps text[end + 1] inside the
    // string. An option without a value is passed over as long as its description is not a single
    // blank away.
    if (end > at + 2 && end + 1 < text.size() && text[end] == ' ' &&
        std::isupper(static_cast<unsigned char>(text[end + 1]))) {
      options.insert(text.substr(at, end - at));
    }
  }
  // Guards the loop below against passing on an empty or short set, should the layout of the help
  // change so that the scan finds nothing.
  EXPECT_THAT(options, testing::IsSupersetOf(
                           {"--mode", "--wallet", "--threads", "--intensity", "--duration", "--server"}));
  // The opposite guard: a flag caught by mistake would be tested for a missing value it never
  // takes.
  EXPECT_FALSE(options.contains("--gpu") || options.contains("--benchmark") || options.contains("--help"));
  for (const std::string& option : options) {
    // Three situations per option: nothing follows, a word that could serve as the value follows,
    // or another option follows. The first list is spelled out as a vector because the element
    // type of the braces is deduced from it; the other two convert to it.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{option + "="}, {option + "=", "7"}, {option + "=", "--gpu"}}) {
      auto result = parse(words);
      ASSERT_TRUE(std::holds_alternative<Exit>(result)) << testing::PrintToString(words);
      EXPECT_EQ(std::get<Exit>(result).status, 2) << testing::PrintToString(words);
      EXPECT_THAT(std::get<Exit>(result).err,
                  testing::HasSubstr(option + ": the value is missing after '='"));
    }
  }
}

TEST(ParseArgs, ValuesWithEqualsSignsAndEmptySeparateValuesStayValues) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> wallet;
    std::string server;
  };
  // Only the first '=' splits a word, so "--wallet=a=" carries "a=" and "--wallet=--server="
  // carries "--server=", although both end in '='. An empty value given as a word of its own was
  // written on purpose and is kept: the wallet then holds an empty string, which differs from no
  // wallet.
  for (const Case& c : std::vector<Case>{
           {{"--wallet=a=", "--server=http://h/?x="}, "a=", "http://h/?x="},
           {{"--wallet=--server=", "-s", "x"}, "--server=", "x"},
           {{"-w", "w", "--server", ""}, "w", ""},
           {{"--wallet", ""}, "", "http://localhost:8080"},
       }) {
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(result))
        << testing::PrintToString(c.words) << ": " << std::get<Exit>(result).err;
    EXPECT_EQ(std::get<Args>(result).wallet, c.wallet) << testing::PrintToString(c.words);
    EXPECT_EQ(std::get<Args>(result).servers, std::vector<std::string>{c.server})
        << testing::PrintToString(c.words);
  }
}

TEST(ParseArgs, HelpListsEveryOptionWithReadableDefaults) {
  for (const char* flag : {"--help", "-h"}) {
    auto result = parse({flag});
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    const Exit& exit = std::get<Exit>(result);
    // Help also ends in Exit, but with the streams reversed from a usage error: status 0, text on
    // standard output and nothing on standard error.
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    EXPECT_THAT(exit.out, testing::HasSubstr("Veltrane High-Performance Miner"));
    for (const char* text :
         {"-m,--mode", "Mining mode: solo, pool, benchmark", "-w,--wallet",
          "Wallet address for mining rewards", "-t,--threads", "Number of CPU threads (0 = auto-detect)",
          "--gpu", "Enable GPU mining", "-i,--intensity", "Mining intensity (1-10)", "--benchmark",
          "Enable benchmarking mode", "--duration", "Duration in seconds for benchmark", "-s,--server",
          "API server URL (e.g., http://192.168.1.100:8080)", "--status HOST:PORT", "exit status 3",
          "-V,--version"}) {
      EXPECT_THAT(exit.out, testing::HasSubstr(text));
    }
    // The 8-bit default is shown as a number, not as the character with that code.
    EXPECT_THAT(exit.out, testing::ContainsRegex("INTENSITY=7"));
    EXPECT_THAT(exit.out, testing::HasSubstr("http://localhost:8080"));
  }
}

// The environment variable set for the scope and restored after it.
class ScopedVariable {
 public:
  // The old value is copied into old_ before anything is changed, because the pointer from getenv
  // may stop being valid once setenv runs. An empty optional removes the variable, so a value from
  // the surrounding environment cannot leak into a row.
  ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Runs on every way out of the scope, including the early return of a failed ASSERT. A variable
  // that was not set before is removed again rather than left as an empty string.
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, possibly after someone else had changed it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // Empty when the variable was not set, which is different from set to an empty string.
  std::optional<std::string> old_;
};

// Where the netrc file comes from, in order: the option, ORVO_NETRC, then the service's credential; a
// file named but unreadable is a usage error rather than a password that silently never goes out.
TEST(ParseArgs, NetrcFileComesFromTheOptionTheVariableOrTheServiceCredential) {
  const std::string dir = testing::TempDir() + "/netrc-sources";
  std::filesystem::create_directories(dir + "/credentials");
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before the parser looks at the files.
  for (const char* name : {"/option", "/variable", "/credentials/netrc"})
    std::ofstream(dir + name) << "machine h\n";
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> variable;
    std::optional<std::string> credentials;
    std::optional<std::string> expected;
  };
  const std::string credentials = dir + "/credentials";
  // The fourth row sets all three sources and the option wins; the fifth drops the option and the
  // variable wins. In the last row the credential directory is real but has no file called
  // "netrc", which counts as no file and not as an error, since nobody named that file.
  for (const Case& c : std::vector<Case>{
           {{}, std::nullopt, std::nullopt, std::nullopt},
           {{"--netrc-file", dir + "/option"}, std::nullopt, std::nullopt, dir + "/option"},
           {{}, dir + "/variable", std::nullopt, dir + "/variable"},
           {{"--netrc-file=" + dir + "/option"}, dir + "/variable", credentials, dir + "/option"},
           {{}, dir + "/variable", credentials, dir + "/variable"},
           {{}, std::nullopt, credentials, credentials + "/netrc"},
           {{}, std::nullopt, dir, std::nullopt},  // a credential directory without a netrc
       }) {
    // Both objects live for one pass of the loop, so each row starts from the surrounding
    // environment again.
    ScopedVariable variable("ORVO_NETRC", c.variable);
    ScopedVariable service("CREDENTIALS_DIRECTORY", c.credentials);
    auto result = parse(c.words);
    ASSERT_TRUE(std::holds_alternative<Args>(result)) << std::get<Exit>(result).err;
    EXPECT_EQ(std::get<Args>(result).netrc_file, c.expected) << testing::PrintToString(c.words);
  }
  // Cleared for the rest of the test, so that a credential of the surrounding service plays no
  // part in the refusals below.
  ScopedVariable service("CREDENTIALS_DIRECTORY", std::nullopt);
  const std::string missing = dir + "/missing";
  // A path from ORVO_NETRC is reported under --netrc-file, the option it stands in for. The last
  // row gives a readable key, so the missing certificate is what gets refused.
  for (const auto& [words, variable, option] :
       std::vector<std::tuple<std::vector<std::string>, std::optional<std::string>, std::string>>{
           {{"--netrc-file", missing}, std::nullopt, "--netrc-file"},
           {{}, missing, "--netrc-file"},
           {{"--ca-file", missing}, std::nullopt, "--ca-file"},
           {{"--status-password-file", missing}, std::nullopt, "--status-password-file"},
           {{"--status-tls-cert", missing, "--status-tls-key", dir + "/option"},
            std::nullopt,
            "--status-tls-cert"},
       }) {
    ScopedVariable netrc("ORVO_NETRC", variable);
    auto result = parse(words);
    ASSERT_TRUE(std::holds_alternative<Exit>(result)) << testing::PrintToString(words);
    EXPECT_EQ(std::get<Exit>(result).status, 2);
    EXPECT_THAT(std::get<Exit>(result).err,
                testing::HasSubstr("invalid value '" + missing + "' for " + option +
                                   ": cannot read it (No such file or directory)"));
  }
  // A certificate without its key, or the key alone, cannot serve TLS.
  for (const char* option : {"--status-tls-cert", "--status-tls-key"}) {
    // The file exists and can be read, so the refusal can only come from the missing other half of
    // the pair.
    auto result = parse({option, dir + "/option"});
    ASSERT_TRUE(std::holds_alternative<Exit>(result)) << option;
    EXPECT_EQ(std::get<Exit>(result).status, 2) << option;
  }
}

TEST(ParseArgs, VersionNamesTheCommand) {
  for (const char* flag : {"--version", "-V"}) {
    auto result = parse({flag});
    ASSERT_TRUE(std::holds_alternative<Exit>(result));
    EXPECT_EQ(std::get<Exit>(result).status, 0);
    EXPECT_THAT(std::get<Exit>(result).out, testing::HasSubstr("orvo-miner 1.0.0"));
  }
}

TEST(StatusAddress, AcceptsLiteralsAndLocalhostWithAPort) {
  struct Case {
    std::string text;
    StatusAddress expected;
  };
  // Brackets are stripped from the stored host: "[::1]:9777" becomes "::1" and 9777. Both ends of
  // the port range, 0 and 65535, are accepted. "00080" is five digits long and reads as 80; the
  // refusals below show that a sixth digit is too many.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:9777", {"127.0.0.1", 9777}},
           {"0.0.0.0:0", {"0.0.0.0", 0}},
           {"192.168.1.20:65535", {"192.168.1.20", 65535}},
           {"localhost:80", {"localhost", 80}},
           {"[::1]:9777", {"::1", 9777}},
           {"[::]:1", {"::", 1}},
           {"[::ffff:127.0.0.1]:8000", {"::ffff:127.0.0.1", 8000}},
           {"[2001:db8::7]:00080", {"2001:db8::7", 80}},
       }) {
    EXPECT_EQ(parse_status_address(c.text), c.expected) << c.text;
  }
}

TEST(StatusAddress, RefusesWhatIsNotALiteralAndAPort) {
  constexpr std::string_view FORM = "expected HOST:PORT";
  constexpr std::string_view PORT = "the port must be a decimal number from 0 to 65535";
  constexpr std::string_view HOST = "the host must be an IPv4 address, a bracketed IPv6 address or localhost";
  constexpr std::string_view BRACKETS = "an IPv6 address goes in brackets";
  struct Case {
    std::string text;
    std::string_view reason;
  };
  for (const Case& c : std::vector<Case>{
           {"", FORM},
           {"127.0.0.1", FORM},
           {"9777", FORM},
           {"[::1]", FORM},
           {"[::1]9777", FORM},
           {"[::1:9777", FORM},
           {"127.0.0.1:", PORT},
           {"127.0.0.1:65536", PORT},
           {"127.0.0.1:+80", PORT},
           {"127.0.0.1:-1", PORT},
           {"127.0.0.1:0x50", PORT},
           {"127.0.0.1:000080", PORT},
           {"127.0.0.1:80 ", PORT},
           {":9777", HOST},
           {"example.org:80", HOST},
           {"LOCALHOST:80", HOST},
           {"127.1:80", HOST},
           {"127.0.0.01:80", HOST},
           {"256.0.0.1:80", HOST},
           {" 127.0.0.1:80", HOST},
           {"::1:9777", BRACKETS},
           {"::1", BRACKETS},
           {"[127.0.0.1]:80", "'127.0.0.1' in brackets is not an IPv6 address"},
           {"[fe80::1%eth0]:80", "'fe80::1%eth0' in brackets is not an IPv6 address"},
           {"[]:80", "'' in brackets is not an IPv6 address"},
       }) {
    auto parsed = parse_status_address(c.text);
    // Has to end the test on a success, because error() may only be read from a refusal.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_THAT(parsed.error(), testing::HasSubstr(std::string(c.reason))) << c.text;
  }
}

// A refused address is a usage error that names the option, whatever the mode; a good one is kept.
TEST(ParseArgs, StatusAddressIsCheckedByTheParser) {
  auto bad = parse({"--status", "::1:9777"});
  ASSERT_TRUE(std::holds_alternative<Exit>(bad));
  EXPECT_EQ(std::get<Exit>(bad).status, 2);
  EXPECT_EQ(std::get<Exit>(bad).out, "");
  EXPECT_THAT(std::get<Exit>(bad).err,
              testing::HasSubstr("invalid value '::1:9777' for --status: an IPv6 address"));

  auto good = parse({"--mode", "solo", "--status=[::1]:0"});
  ASSERT_TRUE(std::holds_alternative<Args>(good));
  // The parentheses keep the comma inside the braces from splitting the macro's arguments. Port 0
  // is kept as a given address, while the run without the option leaves the field empty.
  EXPECT_EQ(std::get<Args>(good).status, (StatusAddress{"::1", 0}));
  auto absent = parse({"--mode", "solo"});
  ASSERT_TRUE(std::holds_alternative<Args>(absent));
  EXPECT_FALSE(std::get<Args>(absent).status);
}

// The rule is a function apart from parse_args, which hands on a wallet such as "w" without
// complaint, as the tests above show.
TEST(WalletRule, PrefixAndLengthOnly) {
  // Parentheses select the count-and-character constructor; braces would build a string of two
  // characters.
  const std::string hex64(64, 'a');
  const std::string hex62(62, 'b');
  struct Case {
    std::string wallet;
    bool valid;
  };
  // Two shapes are valid: "vlt" plus 64 characters, 67 bytes, and "vlta" plus 62, 66 bytes. The
  // prefix is case-sensitive. One byte more than 67 fails for either prefix, and text shorter than
  // the prefix, down to the empty string, is simply invalid.
  for (const Case& c : std::vector<Case>{
           {"vlt" + hex64, true},
           {"vlt" + std::string(64, 'z'), true},  // the characters after the prefix are not examined
           {"vlta" + hex62, true},
           {"vlta" + std::string(63, '0'), true},  // 67 bytes beginning "vlta" is the 'vlt' kind
           {"vlt" + std::string(63, '0'), false},  // 66 bytes beginning "vlt" but not "vlta"
           {"VLT" + hex64, false},
           {"vlt" + hex64 + "0", false},
           {"vlta" + hex62 + "00", false},
           {"", false},
           {"vl", false},
       }) {
    EXPECT_EQ(is_valid_wallet_address(c.wallet), c.valid) << c.wallet;
  }
}

}  // namespace
}  // namespace orvo::cli
