// SPDX-License-Identifier: Apache-2.0
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "http/http.h"
#include "http/http_detail.h"
#include "loopback_server.h"

namespace orvo::http {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::LoopbackServer;
using test::Peer;
using test::reply;

// Answers every request of a connection with what `respond` makes of it.
LoopbackServer::Script serve_each(std::function<std::string(const HttpRequest&)> respond) {
  // One connection may carry several requests in a row, and the loop ends when the client closes
  // or a send fails. `respond` runs on the session threads, so whatever it shares with the test
  // body needs a lock or an atomic.
  return [respond = std::move(respond)](Peer& peer, int) {
    while (auto request = peer.read_request()) {
      if (!peer.send(respond(*request))) return;
    }
  };
}

// The size line is hexadecimal: the 12 bytes of "event: one\n\n" go out behind "c". Do not pass
// empty data, since that gives "0\r\n\r\n", which ends a chunked body.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

// The head alone leaves the body open: a script adds chunks and then "0\r\n\r\n", or leaves that
// end out on purpose.
constexpr std::string_view CHUNKED_HEAD = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Requests a stop shortly after it is made, from another thread, while the caller is blocked.
class DelayedStop {
 public:
  DelayedStop()
      : thread_([this] {
          // This sleep does not watch a stop token, so destroying the object early still waits for
          // the rest of the 100 ms.
          std::this_thread::sleep_for(100ms);
          source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  // Declared before the thread that uses it: members are built in this order and destroyed in
  // reverse, so the jthread is joined while the source still exists.
  std::stop_source source_;
  std::jthread thread_;
};

TEST(StatusText, GivesTheStandardPhraseOrTheUnknownMarker) {
  // The last two codes lie in the success and server-error ranges but have no standard phrase, so
  // a number in a known class is not enough to get one.
  const std::vector<std::pair<long, std::string>> cases = {
      {200, "200 OK"},
      {400, "400 Bad Request"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {418, "418 I'm a teapot"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(status_text(status), expected);
}

TEST(Get, SendsAPlainRequestAndReturnsStatusAndBody) {
  // Both locals are declared before the server, whose destructor joins the session threads that
  // write to them through references. The other tests that share state with a script keep this
  // order too.
  std::mutex mutex;
  std::optional<HttpRequest> seen;
  LoopbackServer server(serve_each([&](const HttpRequest& request) {
    std::lock_guard lock(mutex);
    seen = request;
    return reply("200 OK", R"({"success":true})");
  }));
  const auto response = get(server.url("/api/v1/status"), BodyPolicy::Always, {});
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"success":true})");

  std::lock_guard lock(mutex);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "GET");
  EXPECT_EQ(seen->target, "/api/v1/status");
  // Comparing the optional with a string also fails when the header is missing, so each of these
  // lines checks presence and value together.
  EXPECT_EQ(seen->header("Accept"), "*/*");
  EXPECT_EQ(seen->header("Host"), fmt::format("127.0.0.1:{}", server.port()));
  EXPECT_FALSE(seen->header("User-Agent").has_value());
  EXPECT_FALSE(seen->header("Content-Type").has_value());
  EXPECT_TRUE(seen->body.empty());
}

TEST(Get, ReadsTheBodyOfAFailureStatusOnlyWhenAskedTo) {
  LoopbackServer server(
      serve_each([](const HttpRequest&) { return reply("503 Service Unavailable", "busy"); }));
  // A failure status is still a response for get, not an error: both calls yield a value with
  // status 503, and the policy decides only whether "busy" is in it.
  const auto always = get(server.url("/x"), BodyPolicy::Always, {});
  ASSERT_TRUE(always.has_value());
  EXPECT_EQ(always->status, 503);
  EXPECT_EQ(always->body, "busy");
  const auto on_success = get(server.url("/x"), BodyPolicy::OnlyOnSuccess, {});
  ASSERT_TRUE(on_success.has_value());
  EXPECT_EQ(on_success->status, 503);
  EXPECT_EQ(on_success->body, "");
}

TEST(Get, JudgesTheStatusBeforeAnyBodyByteArrives) {
  // The body is announced but never sent: reading it would wait for the stall limit and fail.
  LoopbackServer server([](Peer& peer, int) {
    if (!peer.read_request()) return;
    peer.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n");
    // Keeping the connection open is the point: if the script returned here, the close would cut
    // the body short and the client could finish for that reason instead.
    peer.hang();
  });
  const test::Watchdog watchdog(10s);
  const auto response = get(server.url("/x"), BodyPolicy::OnlyOnSuccess, watchdog.token());
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 500);
}

TEST(Get, RefusesBodiesOverTheLimitWithoutReadingThemWhole) {
  const std::string limit_body(MAX_BODY_BYTES, 'a');
  // The size has to divide MAX_BODY_BYTES, or the chunked case meant to end exactly at the limit
  // would overshoot it. The limit is 4194304 bytes, which makes 64 pieces of 65536.
  const std::string piece(64 * 1024, 'b');
  struct Case {
    std::string name;
    std::function<void(Peer&)> answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"announced length one byte over",
       [](Peer& peer) {
         // Only the head goes out, so the refusal has to come from the announced length; no body
         // byte is there to be counted.
         peer.send(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", MAX_BODY_BYTES + 1));
         peer.hang();
       },
       false},
      {"announced length exactly at the limit",
       [&](Peer& peer) { peer.send(reply("200 OK", limit_body, "")); }, true},
      {"chunked, without end",
       [&](Peer& peer) {
         peer.send(CHUNKED_HEAD);
         // This body has no announced length and no end, so the client must count what it
         // receives. The loop stops when a send fails, which happens once the client has given up
         // and closed.
         while (peer.send(chunk(piece))) {
         }
       },
       false},
      {"chunked, exactly at the limit",
       [&](Peer& peer) {
         peer.send(CHUNKED_HEAD);
         for (std::size_t sent = 0; sent < MAX_BODY_BYTES; sent += piece.size()) peer.send(chunk(piece));
         peer.send("0\r\n\r\n");
       },
       true},
  };
  for (const Case& c : cases) {
    LoopbackServer server([&](Peer& peer, int) {
      if (peer.read_request()) c.answer(peer);
    });
    // If the client kept reading the endless body, this would end the call after 20 seconds and
    // the test would fail instead of hanging.
    const test::Watchdog watchdog(20s);
    const auto response = get(server.url("/big"), BodyPolicy::Always, watchdog.token());
    if (c.accepted) {
      ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message;
      EXPECT_EQ(response->body.size(), MAX_BODY_BYTES) << c.name;
    } else {
      ASSERT_FALSE(response.has_value()) << c.name;
      EXPECT_EQ(response.error().kind, ErrorKind::TooLarge) << c.name;
      // The number is written out rather than taken from MAX_BODY_BYTES, so changing the constant
      // makes this expectation fail until the text is looked at again.
      EXPECT_EQ(response.error().message,
                fmt::format("error reading response body for url ({}): the body is larger than 4194304 bytes",
                            server.url("/big")))
          << c.name;
    }
  }
}

// A chain of redirects /r/0 -> /r/1 -> ... -> /r/{length}, which answers "done".
LoopbackServer::Script redirect_chain(int length, std::atomic<int>& requests) {
  return serve_each([length, &requests](const HttpRequest& request) {
    ++requests;
    // Dropping the three characters of "/r/" leaves the step: "/r/2" gives 2, and in a longer
    // chain the reply points to /r/3. The counter goes up before this, so it includes the final
    // request.
    const int step = std::stoi(request.target.substr(3));
    if (step < length) {
      // The redirect has a body of its own, "moved", so that a client which passes on the bodies
      // of intermediate replies is caught.
      return reply("302 Found", "moved", fmt::format("Location: /r/{}\r\n", step + 1));
    }
    return reply("200 OK", "done");
  });
}

TEST(Redirects, AreFollowedUpToTheirLimit) {
  struct Case {
    bool stream;
    int length;
    bool followed;
  };
  // Each kind of request is tried exactly at its limit and one past it, so an off-by-one in either
  // direction shows up.
  const std::vector<Case> cases = {
      {false, 1, true},
      {false, MAX_REST_REDIRECTS, true},
      {false, MAX_REST_REDIRECTS + 1, false},
      {true, MAX_STREAM_REDIRECTS, true},
      {true, MAX_STREAM_REDIRECTS + 1, false},
  };
  for (const Case& c : cases) {
    std::atomic<int> requests{0};
    LoopbackServer server(redirect_chain(c.length, requests));
    const std::string name = fmt::format("{} with {} redirects", c.stream ? "stream" : "REST", c.length);
    std::string body;
    // A default-constructed expected<void> means success, so the REST branch only has to overwrite
    // it on failure.
    std::expected<void, Error> outcome;
    if (c.stream) {
      outcome = stream_get(server.url("/r/0"), {}, [&](std::string_view data) { body += data; }, {});
    } else if (auto response = get(server.url("/r/0"), BodyPolicy::Always, {})) {
      body = response->body;
    } else {
      outcome = std::unexpected(response.error());
    }
    if (c.followed) {
      ASSERT_TRUE(outcome.has_value()) << name << ": " << outcome.error().message;
      EXPECT_EQ(body, "done") << name;  // no byte of the redirect replies
      EXPECT_EQ(requests.load(), c.length + 1) << name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << name;
      EXPECT_EQ(outcome.error().kind, ErrorKind::Send) << name;
      // With a limit of L and a chain of L + 1, the client asks for /r/0 to /r/L, which is L + 1
      // requests and equals c.length. The redirect it then refuses to follow causes no request. A
      // followed chain needs one more, for the final page.
      EXPECT_EQ(requests.load(), c.length) << name;
    }
  }
}

TEST(Redirects, ToAnythingButHttpOrHttpsAreRefused) {
  for (const std::string target : {"ftp://127.0.0.1/file", "file:///etc/hostname", "gopher://127.0.0.1/"}) {
    LoopbackServer server(serve_each(
        [&](const HttpRequest&) { return reply("302 Found", "", "Location: " + target + "\r\n"); }));
    const auto response = get(server.url("/start"), BodyPolicy::Always, {});
    ASSERT_FALSE(response.has_value()) << target;
    EXPECT_EQ(response.error().kind, ErrorKind::Send) << target;
    // The message names the address the caller asked for, not the redirect target that was
    // refused.
    EXPECT_TRUE(response.error().message.starts_with(
        fmt::format("error sending request for url ({}): ", server.url("/start"))))
        << response.error().message;
  }
}

TEST(Get, NamesTheAddressWhenNoReplyComes) {
  struct Case {
    std::string name;
    LoopbackServer::Script script;
  };
  // Each script reads the request before it misbehaves, so the failure falls in the wait for the
  // reply. Returning from the script closes the connection.
  const std::vector<Case> cases = {
      {"closed before replying", [](Peer& peer, int) { peer.read_request(); }},
      {"reset before replying",
       [](Peer& peer, int) {
         peer.read_request();
         peer.reset();
       }},
      {"closed after half a head",
       [](Peer& peer, int) {
         // The text stops inside a header name, before the empty line, so there is a status line
         // but no complete head. This still counts as a send failure, not as a body cut short.
         if (peer.read_request()) peer.send("HTTP/1.1 200 OK\r\nContent-Le");
       }},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.script);
    const auto response = get(server.url("/api/v1/status"), BodyPolicy::Always, {});
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, ErrorKind::Send) << c.name;
    // The comparison is exact: unlike the redirect and stall errors, this message has no reason
    // after the address.
    EXPECT_EQ(response.error().message,
              fmt::format("error sending request for url ({})", server.url("/api/v1/status")))
        << c.name;
  }

  const int port = test::unused_port();
  // The scheme is written in capitals here and expected in lower case in the message below, which
  // pins down that the address is normalised before it is named.
  const auto refused = get(fmt::format("HTTP://127.0.0.1:{}/api/v1/status", port), BodyPolicy::Always, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::Send);
  EXPECT_EQ(refused.error().message,
            fmt::format("error sending request for url (http://127.0.0.1:{}/api/v1/status)", port));
}

// Out of descriptors, the error says so: it is this process's trouble, not a node that is down.
TEST(Get, SaysSoWhenNoDescriptorIsLeft) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own: with no descriptor left it reports
  // every checked object as invalid. The release and ThreadSanitizer builds run this test.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime takes";
#endif
  // The server must be up before the descriptors are used up, since its constructor opens sockets
  // itself.
  LoopbackServer server([](Peer& peer, int) { peer.read_request(); });
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowering the soft limit keeps the loop below short even where thousands of descriptors are
  // allowed. min avoids raising a limit that is already lower, and the hard limit stays as it was
  // so that the old value can be restored.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  // Saved at once, because the calls that follow may change errno. It is checked later to prove
  // that open failed for want of descriptors and not for another reason.
  const int open_error = errno;
  const auto response = get(server.url("/api/v1/status"), BodyPolicy::Always, {});
  // Cleaning up comes before the first ASSERT: a failed one returns from the test, and the process
  // would go on without free descriptors under the low limit.
  for (int fd : taken) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(open_error, EMFILE);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Send);
  EXPECT_THAT(response.error().message, testing::HasSubstr("no file descriptor left (Too many open files)"));
}

TEST(Get, ReportsABodyCutShort) {
  LoopbackServer server([](Peer& peer, int) {
    // 100 bytes are announced and 10 are sent; then the script returns and the connection closes
    // in the middle of the body.
    if (peer.read_request()) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  const auto response = get(server.url("/x"), BodyPolicy::Always, {});
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Body);
  EXPECT_TRUE(response.error().message.starts_with(
      fmt::format("error reading response body for url ({}): ", server.url("/x"))))
      << response.error().message;
}

TEST(Get, RefusesAddressesItCannotUse) {
  // No server is needed, as the addresses are turned down before any connection. The list covers a
  // missing scheme, an unsupported one, a blank inside the host and two forms without a host.
  for (const std::string url :
       {"/api/v1/status", "localhost:8080/api/v1/status", "ftp://127.0.0.1/api/v1/status",
        "http://exa mple/api/v1/status", "http:///api/v1/status", "http://"}) {
    const auto response = get(url, BodyPolicy::Always, {});
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, ErrorKind::Send) << url;
    EXPECT_TRUE(response.error().message.starts_with("invalid URL (" + url + "): "))
        << response.error().message;
  }
}

// The reason says what is wrong first with the address, naming a scheme other than http or https as
// it was written, even where the address names no host either.
TEST(CheckUrl, GivesTheReasonAnAddressIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"file:///etc/passwd", "unsupported scheme file: only http:// and https:// are supported"},
      {"FILE:///etc/passwd", "unsupported scheme FILE: only http:// and https:// are supported"},
      {"ftp://127.0.0.1/api/v1/status", "unsupported scheme ftp: only http:// and https:// are supported"},
      {"ws://", "unsupported scheme ws: only http:// and https:// are supported"},
      {"git+ssh://h/x", "unsupported scheme git+ssh: only http:// and https:// are supported"},
      {"localhost:8080/api/v1/status", "no scheme, expected http:// or https://"},
      {"file:/etc/passwd", "no scheme, expected http:// or https://"},
      {"http:///api/v1/status", "no host"},
      {"HTTPS://", "no host"},
  };
  for (const auto& [url, reason] : cases) {
    const auto checked = check_url(url);
    ASSERT_FALSE(checked.has_value()) << url;
    EXPECT_EQ(checked.error(), reason) << url;
  }
}

// What the start-up warnings are decided on: credentials in the address, and plain http to a host that
// may be another machine (only names and addresses that are this machine's by definition are spared).
TEST(ServerAddress, TellsCredentialsAndPlainHttpToAnotherMachine) {
  struct Case {
    std::string url;
    bool credentials;
    bool plain_remote;
  };
  for (const Case& c : std::vector<Case>{
           {"http://192.168.1.100:8080", false, true},
           {"HTTP://Node.Example:8080/", false, true},
           {"http://alice:pw@192.168.1.100:8080", true, true},
           {"http://alice@node.example", true, true},
           {"http://:pw@node.example", true, true},
           {"http://[2001:db8::1]:8080", false, true},
           {"http://128.0.0.1", false, true},
           {"http://localhost.example", false, true},
           {"https://alice:pw@192.168.1.100:8443", true, false},
           {"https://node.example", false, false},
           {"http://localhost:8080", false, false},
           {"http://LOCALHOST", false, false},
           {"http://node.localhost:8080", false, false},
           {"http://127.0.0.1:8080", false, false},
           {"http://127.255.0.9", false, false},
           {"http://u:p@[::1]:8080", true, false},
           {"http://[::ffff:127.0.0.1]", false, false},
           {"http://[::ffff:10.0.0.1]", false, true},
           {"127.0.0.1:8080", false, false},  // refused before the warnings anyway
       }) {
    EXPECT_EQ(http::has_credentials(c.url), c.credentials) << c.url;
    EXPECT_EQ(http::is_plain_http_to_another_machine(c.url), c.plain_remote) << c.url;
  }
}

TEST(Get, FailsAfterTheStallLimitOnlyWhenNoByteMoves) {
  Limits limits;
  // Short enough to keep the test quick, yet three times the 500 ms pause of the slow case, which
  // leaves room for a loaded machine.
  limits.stall_timeout = 1500ms;
  struct Case {
    std::string name;
    LoopbackServer::Script script;
    std::optional<ErrorKind> failure;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"silent after the request",
       [](Peer& peer, int) {
         peer.read_request();
         peer.hang();
       },
       ErrorKind::Send, "error sending request for url ({}): no data received for 1.5 seconds"},
      {"silent in the middle of the body",
       [](Peer& peer, int) {
         // Half of the announced 10 bytes arrive before the silence. The stall is then reported as
         // a body error, whereas silence before the head is a send error.
         if (peer.read_request()) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234");
         peer.hang();
       },
       ErrorKind::Body, "error reading response body for url ({}): no data received for 1.5 seconds"},
      {"slow but never silent for long",
       [](Peer& peer, int) {
         if (!peer.read_request()) return;
         peer.send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n");
         // Six pauses of 500 ms make about 3 seconds, twice the stall limit. The transfer succeeds
         // only if the limit starts afresh with each byte instead of bounding the whole request.
         for (char c : std::string("slowly")) {
           std::this_thread::sleep_for(500ms);
           peer.send(std::string(1, c));
         }
       },
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.script);
    const test::Watchdog watchdog(20s);
    const auto response = detail::get(server.url("/x"), BodyPolicy::Always, watchdog.token(), limits);
    // An empty `failure` marks the case that is expected to succeed.
    if (!c.failure) {
      ASSERT_TRUE(response.has_value()) << c.name << ": " << response.error().message;
      EXPECT_EQ(response->body, "slowly");
      continue;
    }
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, *c.failure) << c.name;
    // The pattern comes from the table at run time, so fmt::runtime is needed to get past fmt's
    // compile-time check of format strings.
    EXPECT_EQ(response.error().message, fmt::format(fmt::runtime(c.message_start), server.url("/x")))
        << c.name;
  }
}

TEST(Cancellation, EndsAHangingTransferAtOnce) {
  struct Case {
    std::string name;
    LoopbackServer::Script script;
  };
  const std::vector<Case> cases = {
      {"no reply at all",
       [](Peer& peer, int) {
         peer.read_request();
         peer.hang();
       }},
      {"head without its body",
       [](Peer& peer, int) {
         if (peer.read_request()) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
         peer.hang();
       }},
  };
  for (const Case& c : cases) {
    LoopbackServer server(c.script);
    // Without a working cancel this waits for the 30-second stall limit and fails differently.
    const DelayedStop stop;
    // The stop comes 100 ms after `stop` was built, when a loopback request should long be waiting
    // for the server. This covers a cancel during the transfer; the next test covers one made
    // before it.
    const auto response = get(server.url("/x"), BodyPolicy::Always, stop.token());
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, ErrorKind::Cancelled) << c.name;
  }
}

TEST(Cancellation, OfAStopAlreadyRequestedSendsNothing) {
  LoopbackServer server(serve_each([](const HttpRequest&) { return reply("200 OK", "{}"); }));
  std::stop_source source;
  source.request_stop();
  const auto response = get(server.url("/x"), BodyPolicy::Always, source.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  const auto streamed = stream_get(
      server.url("/x"), {}, [](std::string_view) {}, source.get_token());
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(streamed.error().kind, ErrorKind::Cancelled);
  // The acceptor needs a moment to take a connection from the backlog. Without this pause the
  // count could still be 0 although the client had connected.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.connections(), 0);
}

TEST(StreamGet, DeliversDataAsItArrivesWithTheGivenHeaders) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> pieces;
  std::optional<HttpRequest> seen;
  bool second_sent = false;
  LoopbackServer server([&](Peer& peer, int) {
    auto request = peer.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      seen = request;
    }
    peer.send(std::string(CHUNKED_HEAD) + chunk("event: one\n\n"));
    {
      // The second piece goes out only once the first has reached the receiver.
      std::unique_lock lock(mutex);
      // The wait releases the mutex, which the receiver needs to add its piece. It is bounded, so
      // a client that holds data back until the end makes the test fail after 10 seconds rather
      // than block for good.
      changed.wait_for(lock, 10s, [&] { return !pieces.empty(); });
      second_sent = true;
    }
    peer.send(chunk("event: two\n\n") + "0\r\n\r\n");
  });
  bool first_before_second = false;
  const auto outcome = stream_get(server.url("/api/v1/events?wallet_address=abc"),
                                  {"Accept: text/event-stream", "Cache-Control: no-cache"},
                                  [&](std::string_view data) {
                                    std::lock_guard lock(mutex);
                                    // Evaluated for the first piece alone. If the client buffered
                                    // the stream, the server's wait would run out and set
                                    // second_sent before this call, and the result would be false.
                                    if (pieces.empty()) first_before_second = !second_sent;
                                    pieces.emplace_back(data);
                                    changed.notify_all();
                                  },
                                  {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  std::lock_guard lock(mutex);
  EXPECT_TRUE(first_before_second);
  std::string all;
  // The pieces are joined before comparing, because the number and borders of the deliveries are
  // not part of what is tested.
  for (const auto& piece : pieces) all += piece;
  EXPECT_EQ(all, "event: one\n\nevent: two\n\n");
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->target, "/api/v1/events?wallet_address=abc");
  EXPECT_EQ(seen->header("Accept"), "text/event-stream");
  EXPECT_EQ(seen->header("Cache-Control"), "no-cache");
}

TEST(StreamGet, ReportsAFailureStatusWithoutDeliveringItsBody) {
  LoopbackServer server(
      serve_each([](const HttpRequest&) { return reply("404 Not Found", "no such stream"); }));
  bool delivered = false;
  const auto outcome = stream_get(server.url("/events"), {}, [&](std::string_view) { delivered = true; }, {});
  ASSERT_FALSE(outcome.has_value());
  // A stream treats a failure status as an error that carries the code, while get returns such a
  // reply as a value.
  EXPECT_EQ(outcome.error().kind, ErrorKind::HttpStatus);
  EXPECT_EQ(outcome.error().status, 404);
  EXPECT_EQ(outcome.error().message, "unexpected response: 404 Not Found");
  EXPECT_FALSE(delivered);
}

TEST(StreamGet, TellsACutStreamFromACleanEnd) {
  LoopbackServer server([](Peer& peer, int) {
    // The final "0\r\n\r\n" is missing. The connection closes in an orderly way, but the chunked
    // body is incomplete, so the client must report an error even though the data before it was
    // delivered.
    if (peer.read_request()) peer.send(std::string(CHUNKED_HEAD) + chunk("data: x\n\n"));
  });
  std::string received;
  const auto outcome =
      stream_get(server.url("/events"), {}, [&](std::string_view data) { received += data; }, {});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ErrorKind::Body);
  EXPECT_FALSE(outcome.error().message.empty());
  EXPECT_EQ(received, "data: x\n\n");
}

TEST(StreamGet, EndsASilentStreamWhenStopped) {
  LoopbackServer server([](Peer& peer, int) {
    // The head is complete, so the stop has to end a stream that is already open and waiting for
    // its first data.
    if (peer.read_request()) peer.send(CHUNKED_HEAD);
    peer.hang();
  });
  const DelayedStop stop;
  const auto outcome = stream_get(
      server.url("/events"), {}, [](std::string_view) {}, stop.token());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind, ErrorKind::Cancelled);
}

TEST(StreamGet, PassesOnWhatTheReceiverThrows) {
  LoopbackServer server([](Peer& peer, int) {
    if (peer.read_request()) peer.send(std::string(CHUNKED_HEAD) + chunk("data: x\n\n"));
    // The connection stays open after the chunk, so the call cannot return because the stream
    // ended; the exception itself has to end it and reach the caller with its type intact.
    peer.hang();
  });
  EXPECT_THROW((void)stream_get(server.url("/events"), {},
                                [](std::string_view) { throw std::runtime_error("full"); }, {}),
               std::runtime_error);
}

}  // namespace
}  // namespace orvo::http
