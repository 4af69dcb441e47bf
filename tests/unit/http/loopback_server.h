// SPDX-License-Identifier: Apache-2.0
// A scripted HTTP peer on 127.0.0.1 for the transport tests: every accepted connection runs the script
// on a thread of its own, which answers with canned bytes, holds the line, resets or closes.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvo::test {

struct HttpRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines, up to and without the empty line
  std::string body;
  // When the request's first bytes reached this end's kernel (system clock), or zero when unknown.
  // Unlike the moment a session thread reads them, it shows the order in which the client sent
  // requests over different connections.
  std::chrono::nanoseconds arrived{0};

  // The value of the first header of that name (any case), without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
};

class Peer {
 public:
  Peer(int fd, std::stop_token shutdown) : fd_(fd), shutdown_(shutdown) {}

  // One request, head and Content-Length body; nothing once the client has closed or the server stops.
  std::optional<HttpRequest> read_request();
  // False when the client is gone.
  bool send(std::string_view bytes);
  // Waits until the client closes its end, or the server shuts down.
  void hang();
  // Makes the close that follows the script's end a TCP reset instead of an orderly one.
  void reset();

 private:
  // Appends what arrives to buffer_; false when the client closed or the server stops.
  bool receive_more();

  int fd_;
  std::stop_token shutdown_;
  std::string buffer_;
  std::chrono::nanoseconds buffer_arrived_{0};  // of the first bytes now in buffer_
};

class LoopbackServer {
 public:
  using Script = std::function<void(Peer&, int connection_index)>;

  // On `port`, or on any free one when 0.
  explicit LoopbackServer(Script script, int port = 0);
  ~LoopbackServer();  // stops accepting, wakes every script that waits on its client, joins them
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path = "") const;
  int connections() const { return connections_.load(); }

 private:
  void accept_loop(std::stop_token stop);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::stop_source shutdown_;
  std::mutex mutex_;
  std::vector<std::jthread> sessions_;
  std::jthread acceptor_;
};

// "HTTP/1.1 {status line}" with a Content-Length and the body.
std::string reply(std::string_view status_line, std::string_view body,
                  std::string_view extra_headers = "Content-Type: application/json\r\n");

// A port on 127.0.0.1 with nothing listening (it was free a moment ago).
int unused_port();

// A stop token that fires by itself after `limit`: it bounds a wait that a fault would make endless.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit);
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread timer_;
};

}  // namespace orvo::test
