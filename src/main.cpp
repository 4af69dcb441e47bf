// SPDX-License-Identifier: Apache-2.0
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <variant>

#include "cli/cli.h"
#include "console/console.h"
#include "hardware/hardware.h"
#include "http/http.h"
#include "mining/mining.h"
#include "stats/stats.h"
#include "status/status.h"
#include "telemetry/telemetry.h"

namespace {

// A wallet or a server given to a benchmark would otherwise be dropped without a word, and the run end with
// status 0 as if it had mined.
void note_unused_mining_options(const orvo::cli::Args& args) {
  const bool wallet = args.wallet.has_value();
  if (!wallet && !args.server_given) return;
  const char* options = wallet && args.server_given ? "--wallet and --server are"
                        : wallet                    ? "--wallet is"
                                                    : "--server is";
  if (args.benchmark) {
    spdlog::warn("⚠️  {} not used: --benchmark runs the benchmark; --mode solo without --benchmark mines",
                 options);
  } else {
    spdlog::warn("⚠️  {} not used: the benchmark runs; --mode solo mines", options);
  }
}

int run(const orvo::cli::Args& args) {
  using namespace orvo;
  console::print_banner();
  const hardware::HardwareInfo hardware = hardware::report_hardware();
  const std::size_t workers = args.threads != 0 ? args.threads : hardware.logical_cores;
  // Said once before any worker starts; the workers' own lines show it one by one, after the start.
  if (workers > hardware.logical_cores) {
    spdlog::warn(
        "⚠️  --threads {} is more than the {} logical processors: the workers will take turns on them",
        workers, hardware.logical_cores);
  }

  if (args.mode == "benchmark" || args.benchmark) {
    // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
    spdlog::info("🏁 Running benchmark mode for {} seconds...", args.duration);
    note_unused_mining_options(args);
    stats::run_benchmark(workers, args.duration, args.intensity);
    return 0;
  }

  if (!args.wallet) {
    // Kept on purpose, as users' scripts read this exact line: docs/architecture.md, "Kept on purpose".
    spdlog::error("❌ Wallet address required for {} mode. Use --wallet <address>", args.mode);
    return 1;
  }
  if (!cli::is_valid_wallet_address(*args.wallet)) {
    spdlog::error("❌ Invalid wallet address format.");
    spdlog::error("   ORB wallet: 'vlt' + 64 hex chars (67 total)");
    spdlog::error("   MIRA wallet: 'vlta' + 62 hex chars (66 total)");
    return 1;
  }
  spdlog::info("⛏️  Starting Veltrane mining...");
  spdlog::info("💰 Mining to wallet: {}", *args.wallet);
  spdlog::info("🌐 Connecting to server: {}", http::redact_url(args.servers.front()));
  if (args.servers.size() > 1) {
    std::string backups;
    for (std::size_t i = 1; i < args.servers.size(); ++i) {
      if (i > 1) backups += ", ";
      backups += http::redact_url(args.servers[i]);
    }
    spdlog::info("🌐 Backup servers, in order: {}", backups);
  }
  // How the servers are reached, said once at start: the protocol itself protects neither.
  for (const std::string& server : args.servers) {
    if (http::is_plain_http_to_another_machine(server)) {
      spdlog::warn(
          "⚠️  {} is plain HTTP to another machine: anyone on the network path can read the work "
          "and take the rewards (use https://)",
          http::redact_url(server));
    }
  }
  if (std::ranges::any_of(args.servers, http::has_credentials)) {
    spdlog::warn(
        "⚠️  Every user of this machine can read the password in --server on the command line (ps, "
        "/proc): give it in a netrc file instead (--netrc-file)");
  }
  telemetry::Telemetry telemetry(workers);
  // Before any worker starts, so that a status that cannot be served stops the run before it mines; it
  // stops after run_mining has returned, which is after the stop.
  std::unique_ptr<status::Server> status_server;
  if (args.status) {
    const auto& [host, port] = *args.status;
    const status::Access access{.user = args.status_user,
                                .password_file = args.status_password_file.value_or(""),
                                .tls_cert_file = args.status_tls_cert.value_or(""),
                                .tls_key_file = args.status_tls_key.value_or("")};
    auto started = status::Server::start(host, port, telemetry, status::build_info(), {}, access);
    if (!started) {
      const bool bracketed = host.find(':') != std::string::npos;
      spdlog::error("❌ Cannot serve status on {}{}{}:{}: {}", bracketed ? "[" : "", host,
                    bracketed ? "]" : "", port, started.error());
      return 3;
    }
    status_server = std::move(*started);
    spdlog::info("📊 Status on {}", status_server->url());
    if (!status_server->loopback() && !status_server->authenticated()) {
      spdlog::warn("⚠️  The status on {} can be read from other machines", status_server->url());
    }
  }
  auto result = mining::run_mining(*args.wallet, args.servers, workers, args.intensity, args.gpu, telemetry);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().c_str());
    std::fflush(stdout);
    // Threads may still be running: leave without running static destructors under them.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvo;
  // A node's reply may be megabytes: glibc would otherwise raise its threshold for mapping blocks of
  // their own to the largest one freed, and keep the next ones in the heap, resident, for good.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  console::init(console::colour_wanted(console::current_colour_environment()));

  auto parsed = cli::parse_args(argc, argv);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    return exit->status;
  }
  // Every server is checked before anything starts: an address no request could use would only show as
  // a node that never answers (retried for ever, or a failover target that is never taken).
  for (const std::string& server : std::get<cli::Args>(parsed).servers) {
    if (auto usable = mining::check_server(server); !usable) {
      std::fprintf(stderr, "invalid value '%s' for --server: %s\nRun with --help for more information.\n",
                   http::redact_url(server).c_str(), usable.error().c_str());
      return 2;
    }
  }
  {
    const auto& args = std::get<cli::Args>(parsed);
    http::set_client_files(
        {.ca_file = args.ca_file.value_or(""), .netrc_file = args.netrc_file.value_or("")});
  }
  try {
    return run(std::get<cli::Args>(parsed));
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fputs(console::fatal_error_line(e).c_str(), stderr);
    return 1;
  }
}
