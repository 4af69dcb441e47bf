// SPDX-License-Identifier: Apache-2.0
// The command line: the options (--server repeatable), help and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvo::cli {

// Where the status endpoint listens: an IPv4 literal, an IPv6 literal (without its brackets) or
// "localhost", and a port (0: any free one).
struct StatusAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const StatusAddress&) const = default;
};

struct Args {
  std::string mode = "benchmark";
  std::optional<std::string> wallet;
  std::size_t threads = 0;
  bool gpu = false;
  std::uint8_t intensity = 7;
  bool benchmark = false;
  std::uint64_t duration = 30;
  // In order of preference: the first is the one mining starts on, the others are its backups.
  std::vector<std::string> servers{"http://localhost:8080"};
  std::optional<StatusAddress> status;
  // Credentials by host in curl's netrc format: --netrc-file, else ORVO_NETRC, else the service's
  // credential "netrc" ($CREDENTIALS_DIRECTORY/netrc) when it exists.
  std::optional<std::string> netrc_file;
  // The only certificates trusted for https servers (--ca-file), instead of the system's store.
  std::optional<std::string> ca_file;
  // Basic authentication on the status endpoint: the user name and the file holding the password.
  std::string status_user = "orvo";
  std::optional<std::string> status_password_file;
  // TLS on the status endpoint: a PEM certificate (chain) and its key.
  std::optional<std::string> status_tls_cert;
  std::optional<std::string> status_tls_key;
  // Whether --server was written (servers always holds the default): a benchmark says it does not use it.
  bool server_given = false;
};

// The name systemd gives the credential the unit loads (LoadCredential=netrc:...).
inline constexpr std::string_view SERVICE_NETRC_CREDENTIAL = "netrc";

// The run ends before it starts: help or version (status 0, text for standard output) or a usage
// error (status 2, text for standard error).
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

std::variant<Args, Exit> parse_args(int argc, const char* const* argv);

}  // namespace orvo::cli

namespace orvo::cli {

// HOST:PORT as --status takes it: an IPv4 literal, a bracketed IPv6 literal or localhost, then a decimal
// port from 0 to 65535. The error says what is wrong, for a usage message.
std::expected<StatusAddress, std::string> parse_status_address(std::string_view text);

// 'vlt' and 67 bytes in all, or 'vlta' and 66 bytes in all; the characters after the prefix are not examined.
bool is_valid_wallet_address(std::string_view wallet);

}  // namespace orvo::cli
