// SPDX-License-Identifier: Apache-2.0
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "status/status.h"

namespace orvo::status {
namespace {

using namespace std::chrono_literals;

const BuildInfo BUILD{"1.0.0", "portable"};

// A client socket on 127.0.0.1 whose every wait ends within a few seconds, so that a server that never
// answers fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool send_text(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }

  // One reply: its head and as many body bytes as its Content-Length says; none when the connection ends.
  std::optional<std::string> reply() {
    while (true) {
      const auto head_end = buffer_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto at = buffer_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(buffer_.substr(at + 16));
        if (buffer_.size() >= head_end + 4 + length) {
          std::string whole = buffer_.substr(0, head_end + 4 + length);
          buffer_.erase(0, whole.size());
          return whole;
        }
      }
      if (!receive()) return std::nullopt;
    }
  }

  // Whether the server closes the connection (an orderly end or a reset) within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (poll(&ready, 1, static_cast<int>(left.count()) + 1) > 0 && !receive()) return true;
    }
    return false;
  }

 private:
  bool receive() {
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string buffer_;
};

TEST(StatusServer, ServesTheTelemetryOnAnyFreePort) {
  telemetry::Telemetry telemetry(2);
  telemetry.worker_hashes(1) += 42;
  auto server = Server::start("127.0.0.1", 0, telemetry, BUILD);
  ASSERT_TRUE(server) << server.error();
  const std::uint16_t port = (*server)->port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE((*server)->loopback());
  EXPECT_EQ((*server)->url(), "http://127.0.0.1:" + std::to_string(port) + "/");

  Client client(port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_THAT(*reply, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*reply, testing::HasSubstr("\norvo_hashes_total 42\n"));
  EXPECT_THAT(*reply, testing::HasSubstr("\norvo_build_info{version=\"1.0.0\",kernel=\"portable\"} 1\n"));
}

TEST(StatusServer, SaysWhyAnAddressCannotBeServed) {
  telemetry::Telemetry telemetry(1);
  auto first = Server::start("127.0.0.1", 0, telemetry, BUILD);
  ASSERT_TRUE(first) << first.error();
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", (*first)->port(), "Address already in use"},
           // TEST-NET-1: documentation only, never an address of this machine.
           {"192.0.2.1", 0, "Cannot assign requested address"},
       }) {
    auto refused = Server::start(c.host, c.port, telemetry, BUILD);
    ASSERT_FALSE(refused) << c.host;
    EXPECT_EQ(refused.error(), c.reason) << c.host;
  }
}

TEST(StatusServer, KnowsWhetherOtherMachinesCanConnect) {
  telemetry::Telemetry telemetry(1);
  struct Case {
    std::string host;
    bool loopback;
    std::string url_start;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", true, "http://127.0.0.1:"},
           {"localhost", true, "http://localhost:"},
           {"::1", true, "http://[::1]:"},
           {"0.0.0.0", false, "http://0.0.0.0:"},
           {"::", false, "http://[::]:"},
       }) {
    auto server = Server::start(c.host, 0, telemetry, BUILD);
    ASSERT_TRUE(server) << c.host << ": " << server.error();
    EXPECT_EQ((*server)->loopback(), c.loopback) << c.host;
    EXPECT_EQ((*server)->url(), c.url_start + std::to_string((*server)->port()) + "/") << c.host;
  }
}

// Over a real socket: bound to loopback, only requests addressed to a loopback name are served, whatever
// the route; bound to every address, every name is.
TEST(StatusServer, OnLoopbackServesOnlyRequestsAddressedToLoopbackNames) {
  telemetry::Telemetry telemetry(1);
  struct Case {
    std::string bind;
    std::string head;
    std::string status_line;
  };
  const std::string rebind = "Host: rebind.attacker.example:9777\r\n";
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:9777\r\n", "HTTP/1.1 200 OK"},
           {"127.0.0.1", "GET /metrics HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 200 OK"},
           {"127.0.0.1", "GET / HTTP/1.1\r\nHost: [::1]:9777\r\n", "HTTP/1.1 200 OK"},
           {"127.0.0.1", "GET /api/v1/status HTTP/1.1\r\n" + rebind, "HTTP/1.1 421 Misdirected Request"},
           {"127.0.0.1", "GET / HTTP/1.1\r\n" + rebind, "HTTP/1.1 421 Misdirected Request"},
           {"127.0.0.1", "GET /nowhere HTTP/1.1\r\n" + rebind, "HTTP/1.1 421 Misdirected Request"},
           {"127.0.0.1", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n" + rebind,
            "HTTP/1.1 421 Misdirected Request"},
           {"127.0.0.1", "GET /metrics HTTP/1.0\r\n", "HTTP/1.1 421 Misdirected Request"},
           {"0.0.0.0", "GET /api/v1/status HTTP/1.1\r\n" + rebind, "HTTP/1.1 200 OK"},
           {"0.0.0.0", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n", "HTTP/1.1 200 OK"},
           // Two Host headers: which one a check read is anyone's guess, whichever comes first.
           {"127.0.0.1", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + rebind, "HTTP/1.1 400 Bad Request"},
           {"127.0.0.1", "GET /metrics HTTP/1.1\r\n" + rebind + "host: 127.0.0.1\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"0.0.0.0", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHOST: 127.0.0.1\r\n",
            "HTTP/1.1 400 Bad Request"},
       }) {
    auto server = Server::start(c.bind, 0, telemetry, BUILD);
    ASSERT_TRUE(server) << server.error();
    Client client((*server)->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_text(c.head + "\r\n"));
    const auto reply = client.reply();
    ASSERT_TRUE(reply) << c.bind << " " << c.head;
    EXPECT_THAT(*reply, testing::StartsWith(c.status_line + "\r\n")) << c.bind << " " << c.head;
    if (c.status_line.ends_with("Misdirected Request")) {
      EXPECT_THAT(*reply, testing::EndsWith("\r\n\r\nMisdirected Request\n")) << "nothing more";
    }
  }
}

// A password file as an operator writes one, its line end included; the password "s3cret pw:x".
std::string password_file() {
  const std::string path = testing::TempDir() + "/status-password";
  std::ofstream(path) << "s3cret pw:x\n";
  return path;
}

TEST(StatusServer, WithAPasswordServesOnlyRequestsThatGiveIt) {
  telemetry::Telemetry telemetry(1);
  const Access access{
      .user = "prom", .password_file = password_file(), .tls_cert_file = {}, .tls_key_file = {}};
  struct Case {
    std::string authorization;  // the header line, or none
    std::string status_line;
  };
  // base64 of "prom:s3cret pw:x", and of near misses.
  const std::string good = "cHJvbTpzM2NyZXQgcHc6eA==";
  for (const Case& c : std::vector<Case>{
           {"", "HTTP/1.1 401 Unauthorized"},
           {"Authorization: Basic " + good + "\r\n", "HTTP/1.1 200 OK"},
           {"Authorization: basic " + good + "\r\n", "HTTP/1.1 200 OK"},
           {"Authorization: BASIC   " + good + "  \r\n", "HTTP/1.1 200 OK"},
           {"Authorization: Basic cHJvbTpzM2NyZXQgcHc6eQ==\r\n", "HTTP/1.1 401 Unauthorized"},  // ...:y
           {"Authorization: Basic cHJvbTpzM2NyZXQgcHc=\r\n", "HTTP/1.1 401 Unauthorized"},      // a prefix
           {"Authorization: Basic cHJvbTpzM2NyZXQgcHc6eHg=\r\n", "HTTP/1.1 401 Unauthorized"},  // one more
           {"Authorization: Basic YWRtaW46czNjcmV0IHB3Ong=\r\n", "HTTP/1.1 401 Unauthorized"},  // admin:...
           {"Authorization: Basic cHJvbTpzM2NyZXQgcHc6eA\r\n", "HTTP/1.1 401 Unauthorized"},    // unpadded
           {"Authorization: Basic cHJvbTpzM2Ny=XQgcHc6eA==\r\n", "HTTP/1.1 401 Unauthorized"},
           {"Authorization: Basic\r\n", "HTTP/1.1 401 Unauthorized"},
           {"Authorization: Bearer " + good + "\r\n", "HTTP/1.1 401 Unauthorized"},
           {"Authorization: Basicx" + good + "\r\n", "HTTP/1.1 401 Unauthorized"},
       }) {
    auto server = Server::start("127.0.0.1", 0, telemetry, BUILD, {}, access);
    ASSERT_TRUE(server) << server.error();
    EXPECT_TRUE((*server)->authenticated());
    for (const char* path : {"/metrics", "/api/v1/status", "/"}) {
      Client client((*server)->port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send_text(std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                   c.authorization + "\r\n"));
      const auto reply = client.reply();
      ASSERT_TRUE(reply) << c.authorization;
      EXPECT_THAT(*reply, testing::StartsWith(c.status_line + "\r\n")) << path << " " << c.authorization;
      if (c.status_line.ends_with("Unauthorized")) {
        EXPECT_THAT(*reply, testing::HasSubstr("\r\nWWW-Authenticate: Basic realm=\"orvo-miner status\""));
        EXPECT_THAT(*reply, testing::EndsWith("\r\n\r\nUnauthorized\n")) << "nothing of the status";
      }
    }
  }
}

TEST(StatusServer, RefusesToStartWithAPasswordFileItCannotUse) {
  telemetry::Telemetry telemetry(1);
  const std::string empty = testing::TempDir() + "/status-password-empty";
  std::ofstream(empty) << " \n";
  for (const auto& [file, error] : std::vector<std::pair<std::string, std::string>>{
           {empty, empty + ": the password is empty"},
           {testing::TempDir() + "/no-such-file",
            testing::TempDir() + "/no-such-file: No such file or directory"},
       }) {
    const Access access{.user = "prom", .password_file = file, .tls_cert_file = {}, .tls_key_file = {}};
    auto server = Server::start("127.0.0.1", 0, telemetry, BUILD, {}, access);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), error);
  }
}

// Limits whose only short time is the request deadline: whatever closes a connection in these tests
// is that deadline, not the idle timeout.
Limits short_deadline(std::chrono::milliseconds deadline) {
  return Limits{.idle_timeout = std::chrono::seconds(60), .request_deadline = deadline};
}

TEST(StatusServer, DropsClientsWhoseRequestHeadIsLate) {
  telemetry::Telemetry telemetry(1);
  auto server = Server::start("127.0.0.1", 0, telemetry, BUILD, short_deadline(300ms));
  ASSERT_TRUE(server) << server.error();

  Client silent((*server)->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closed_within(3s)) << "a client that sends nothing";

  // Never idle long enough for an idle timeout: a byte of a header that never ends, every 50 ms.
  Client dripping((*server)->port());
  ASSERT_TRUE(dripping.connected());
  ASSERT_TRUE(dripping.send_text("GET /metrics HTTP/1.1\r\nX-Slow: "));
  bool dropped = false;
  for (int i = 0; i < 60 && !dropped; ++i) {
    dropped = !dripping.send_text("a") || dripping.closed_within(50ms);
  }
  EXPECT_TRUE(dropped) << "a client that drips its head for 3 s";

  // The deadline starts again after each reply: a kept-alive connection left silent is dropped too.
  Client done((*server)->port());
  ASSERT_TRUE(done.connected());
  ASSERT_TRUE(done.send_text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(done.reply());
  EXPECT_TRUE(done.closed_within(3s)) << "a client silent after its reply";
}

// Each request on a kept-alive connection has a deadline of its own: a client that asks in time keeps
// its connection for longer than one deadline.
TEST(StatusServer, KeepsAClientWhoseRequestsComeInTime) {
  telemetry::Telemetry telemetry(1);
  auto server = Server::start("127.0.0.1", 0, telemetry, BUILD, short_deadline(600ms));
  ASSERT_TRUE(server) << server.error();
  Client client((*server)->port());
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(client.send_text("GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
        << "request " << i;
    const auto reply = client.reply();
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_THAT(*reply, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(*reply, testing::Not(testing::HasSubstr("Connection: close")));
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace
}  // namespace orvo::status
