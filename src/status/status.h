// SPDX-License-Identifier: Apache-2.0
// The status endpoint: what a running miner has done, served read-only over HTTP to Prometheus
// (/metrics), to scripts (/api/v1/status) and to a browser (/, a page with a chart of the rate).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "telemetry/telemetry.h"

namespace orvo::status {

// What one client, or all of them, may take from the server. The defaults are the program's; tests
// shorten the times.
struct Limits {
  unsigned connections = 256;  // open at once, every client together
  // Open at once from one address: one host cannot take every connection.
  unsigned connections_per_address = 32;
  // A connection's buffers, the request line and headers included: a longer head is refused (431 or 414).
  std::size_t connection_memory = 16 * 1024;
  // A connection that moves no byte for this long is closed, an idle kept-alive one included.
  std::chrono::seconds idle_timeout{10};
  // A whole request head must arrive within this time after the connection opened, or after the previous
  // reply on it: a client that drips bytes slowly is dropped as surely as one that sends nothing.
  std::chrono::milliseconds request_deadline{5000};
};

// orvo_build_info's labels: this program's version and the hashing kernel its workers run.
struct BuildInfo {
  std::string version;
  std::string kernel;
};
BuildInfo build_info();

// Who may read the status. Every member empty: anyone who can connect, over plain HTTP.
struct Access {
  std::string user;
  // The file holding the password (its surrounding white space left out): clients must then send
  // `user` and it with basic authentication, or get 401.
  std::string password_file;
  // PEM files: the certificate (chain) and its private key. Both set: the status is served over HTTPS.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class Server {
 public:
  // Listens on host:port and serves from threads of its own, which never take a signal. `host` is an IPv4
  // or IPv6 literal (without brackets) or "localhost" (127.0.0.1, without asking the resolver); port 0
  // takes any free port. The error is why the address cannot be served, e.g. "Address already in use".
  // `telemetry` outlives the server.
  static std::expected<std::unique_ptr<Server>, std::string> start(const std::string& host,
                                                                   std::uint16_t port,
                                                                   const telemetry::Telemetry& telemetry,
                                                                   BuildInfo build, const Limits& limits = {},
                                                                   const Access& access = {});
  // Closes every connection and the listening socket; returns as soon as the server's threads have ended.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port bound, also when 0 was asked for.
  std::uint16_t port() const;
  // Whether only this machine can connect (127.0.0.0/8 or ::1).
  bool loopback() const;
  // "http://127.0.0.1:9777/", "https://[::1]:9777/", with the port bound.
  std::string url() const;
  // Whether clients must authenticate.
  bool authenticated() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvo::status
