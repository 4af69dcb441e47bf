// SPDX-License-Identifier: Apache-2.0
#include "cli/cli.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

namespace orvo::cli {
namespace {

// Decimal digits only, optionally after one '+'. The parser's own unsigned conversion would take
// "-1", hexadecimal, octal and out-of-range text and silently turn them into other numbers.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

// The error names the option by its long form, however it was written, so that a command line with
// several numbers says which one was wrong.
template <class T>
CLI::Option* add_unsigned(CLI::App& app, const std::string& names, const std::string& long_name, T& target,
                          const std::string& help, const std::string& value_name, T max,
                          const std::string& range_text) {
  auto* option = app.add_option_function<std::string>(
      names,
      [&target, max, long_name, range_text](const std::string& text) {
        auto value = parse_decimal<T>(text, max);
        if (!value) {
          throw CLI::ValidationError("invalid value '" + text + "' for " + long_name + ": expected " +
                                     range_text);
        }
        target = *value;
      },
      help);
  option->type_name(value_name)->default_str(std::to_string(target));
  return option;
}

// CLI11 reads "--duration=" as the option without its value and then takes the next argument for it,
// so "--duration= 5" or "--mode= --benchmark" would run with what the user never wrote as a value. An
// empty value after '=' is refused before parsing, for every option of `app` that takes one.
void refuse_empty_values(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--") return;  // the rest would be positional arguments, not options
    const std::size_t equals = word.find('=');
    if (!word.starts_with("--") || equals != word.size() - 1) continue;
    const std::string name(word.substr(2, equals - 2));
    const auto takes_value = app.get_options([&](const CLI::Option* option) {
      return option->get_items_expected_max() > 0 && option->check_lname(name);
    });
    if (!takes_value.empty()) {
      throw CLI::ArgumentMismatch("--" + name + ": the value is missing after '=' (--" + name +
                                  "=VALUE or --" + name + " VALUE)");
    }
  }
}

// An option naming a file the miner reads: the file must be readable now, so that a wrong path is a
// usage error rather than a failure found later (a netrc that is never read looks like a wrong password).
CLI::Option* add_file(CLI::App& app, const std::string& names, const std::string& long_name,
                      std::optional<std::string>& target, const std::string& help) {
  return app
      .add_option_function<std::string>(
          names,
          [&target, long_name](const std::string& path) {
            if (std::ifstream file(path); !file) {
              throw CLI::ValidationError("invalid value '" + path + "' for " + long_name +
                                         ": cannot read it (" + std::strerror(errno) + ")");
            }
            target = path;
          },
          help)
      ->type_name("FILE");
}

// The service's credential, when systemd loaded one for it.
std::optional<std::string> service_netrc() {
  const char* directory = std::getenv("CREDENTIALS_DIRECTORY");
  if (!directory || !*directory) return std::nullopt;
  std::string path = std::string(directory) + "/" + std::string(SERVICE_NETRC_CREDENTIAL);
  if (std::ifstream file(path); !file) return std::nullopt;
  return path;
}

}  // namespace

std::variant<Args, Exit> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App app{"Veltrane High-Performance Miner", "orvo-miner"};
  app.set_version_flag("-V,--version", "orvo-miner 1.0.0");

  app.add_option("-m,--mode", args.mode, "Mining mode: solo, pool, benchmark")
      ->type_name("MODE")
      ->default_str(args.mode);
  app.add_option("-w,--wallet", args.wallet, "Wallet address for mining rewards")->type_name("WALLET");
  add_unsigned(app, "-t,--threads", "--threads", args.threads, "Number of CPU threads (0 = auto-detect)",
               "THREADS", std::numeric_limits<std::size_t>::max(), "a non-negative decimal integer");
  app.add_flag("--gpu", args.gpu, "Enable GPU mining");
  // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
  add_unsigned(app, "-i,--intensity", "--intensity", args.intensity, "Mining intensity (1-10)", "INTENSITY",
               std::uint8_t{255}, "a decimal integer from 0 to 255");
  app.add_flag("--benchmark", args.benchmark, "Enable benchmarking mode");
  add_unsigned(app, "--duration", "--duration", args.duration, "Duration in seconds for benchmark",
               "DURATION", std::numeric_limits<std::uint64_t>::max(),
               "a decimal integer from 0 to 18446744073709551615");
  // One value per occurrence: "--server a b" must not swallow b, and a repeated --server adds a backup
  // rather than replacing the first.
  app.add_option(
         "-s,--server", args.servers,
         "API server URL (e.g., http://192.168.1.100:8080); repeat it for backups, in order of preference")
      ->type_name("SERVER")
      ->expected(1)
      ->allow_extra_args(false)
      ->take_all()
      ->default_str(args.servers.front());

  // --status: the status endpoint, off unless given; its address is checked here, whatever the mode.
  app.add_option_function<std::string>(
         "--status",
         [&args](const std::string& text) {
           auto address = parse_status_address(text);
           if (!address) {
             throw CLI::ValidationError("invalid value '" + text + "' for --status: " + address.error());
           }
           args.status = *address;
         },
         "Serve the status on HOST:PORT (/metrics, /api/v1/status, a page at /); exit status 3 if it cannot")
      ->type_name("HOST:PORT");

  add_file(app, "--netrc-file", "--netrc-file", args.netrc_file,
           "Read the servers' user names and passwords from FILE (netrc format), not from --server")
      ->envname("ORVO_NETRC");
  add_file(app, "--ca-file", "--ca-file", args.ca_file,
           "Trust only the certificates in FILE (PEM) for https servers, instead of the system's store");
  app.add_option("--status-user", args.status_user,
                 "User name for the status endpoint's basic authentication")
      ->type_name("USER")
      ->default_str(args.status_user);
  add_file(
      app, "--status-password-file", "--status-password-file", args.status_password_file,
      "Ask clients of the status endpoint for --status-user and the password in FILE (basic authentication)");
  auto* cert = add_file(app, "--status-tls-cert", "--status-tls-cert", args.status_tls_cert,
                        "Serve the status over HTTPS with the certificate (chain) in FILE (PEM)");
  auto* key = add_file(app, "--status-tls-key", "--status-tls-key", args.status_tls_key,
                       "The private key (PEM) of --status-tls-cert");
  cert->needs(key);
  key->needs(cert);

  std::ostringstream out;
  std::ostringstream err;
  try {
    refuse_empty_values(app, argc, argv);
    app.parse(argc, argv);
    args.server_given = app.count("--server") > 0;
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e, out, err);
    // Help and version end successfully; every parse error is a usage error.
    return Exit{status == 0 ? 0 : 2, out.str(), err.str()};
  }
  if (!args.netrc_file) args.netrc_file = service_netrc();
  return args;
}

}  // namespace orvo::cli

namespace orvo::cli {

std::expected<StatusAddress, std::string> parse_status_address(std::string_view text) {
  const std::string form =
      "expected HOST:PORT with an IPv4 address, a bracketed IPv6 address or localhost, and a port from 0 "
      "to 65535";
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::unexpected(form);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    bracketed = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(form);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected("an IPv6 address goes in brackets, as in [::1]:9777");
    }
  }

  // At most five digits, so that no leading zeros can hide a larger number from the range check.
  const auto number = port.size() <= 5 ? parse_decimal<std::uint16_t>(port, 65535) : std::nullopt;
  if (!number || port.starts_with('+')) {
    return std::unexpected("the port must be a decimal number from 0 to 65535");
  }

  // Literals only: a name other than localhost would need the resolver, and might mean other addresses
  // tomorrow.
  const std::string host_text(host);
  unsigned char address[sizeof(in6_addr)];
  if (bracketed) {
    if (inet_pton(AF_INET6, host_text.c_str(), address) != 1) {
      return std::unexpected("'" + host_text + "' in brackets is not an IPv6 address");
    }
  } else if (host_text != "localhost" && inet_pton(AF_INET, host_text.c_str(), address) != 1) {
    return std::unexpected("the host must be an IPv4 address, a bracketed IPv6 address or localhost");
  }
  return StatusAddress{.host = host_text, .port = *number};
}

bool is_valid_wallet_address(std::string_view wallet) {
  return (wallet.size() == 67 && wallet.starts_with("vlt")) ||
         (wallet.size() == 66 && wallet.starts_with("vlta"));
}

}  // namespace orvo::cli
