// SPDX-License-Identifier: Apache-2.0
// The listener and the stream client against a scripted HTTP server on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/log_capture.h"
#include "events/event_stream.h"
#include "events/events.h"
#include "events/listener.h"
#include "http/http.h"
#include "sse_item_printing.h"

namespace orvo::events {
namespace {

using namespace std::chrono_literals;

// Generous bounds for things that should take milliseconds: they keep a broken build from hanging,
// they measure nothing.
constexpr auto PATIENCE = 30s;
// The pause between connections that the tests pass to the listener. The warning says 5 seconds
// whatever pause is passed, so the expected lines below keep that text.
constexpr auto SHORT_DELAY = 10ms;

const std::string WALLET = "V1a2b3c4d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b";
// Without a Content-Length the body lasts until the connection closes, so a script ends the stream
// simply by returning.
const std::string SSE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: "
    "close\r\n\r\n";
const std::string NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";

// One listening socket on 127.0.0.1; the n-th connection is served by the n-th script (the last one
// serves any further connection). A script runs on the server's thread, so connections are served one
// after another, as the listener makes them. Shutting down wakes any script that holds a connection open.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer&, int fd)>;

  // Needs at least one script, since serve() picks the last one through scripts_.size() - 1. The
  // port stays 0 in the zeroed address, so the system picks a free one and servers of different
  // tests do not collide.
  explicit ScriptedServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || pipe(wake_) != 0) {
      throw std::runtime_error("cannot set up the loopback server");
    }
    socklen_t length = sizeof address;
    // Replaces the requested port 0 with the one the system chose, which base_url() needs.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the socket, the pipe and the port are ready, because serve() uses the
    // first two at once.
    thread_ = std::thread([this] { serve(); });
  }

  ~ScriptedServer() {
    // The thread must have ended before the descriptors are closed, or it could still be polling
    // them.
    shut_down();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
  }

  void shut_down() {
    // Makes a second call do nothing, so a test may shut the server down itself and the destructor
    // can still call this.
    if (!thread_.joinable()) {
      return;
    }
    const char byte = 0;
    // Nobody reads this byte, so the pipe stays readable: it wakes the poll in serve() and also
    // each later wait_readable() of a script that is still running.
    [[maybe_unused]] const auto written = write(wake_[1], &byte, 1);
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() {
    // Returns a copy made under the lock, since the server's thread may append at the same time.
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Waits (bounded) until `count` requests have arrived.
  bool wait_for_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so requests that came in earlier count as well. A
    // request is counted when its head has arrived, before its script runs, so the reply may not
    // have been sent yet.
    return changed_.wait_for(lock, PATIENCE, [&] { return requests_.size() >= count; });
  }

  // For scripts: true while the server is not shutting down.
  bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    poll(fds, 2, static_cast<int>(timeout.count()));
    // Looks only at the pipe. A timeout also gives true, so a caller that must not block has to
    // check fd itself.
    return (fds[1].revents & POLLIN) == 0;
  }

  static void send_text(int fd, const std::string& text) {
    // MSG_NOSIGNAL turns a write to a connection the client has closed into an error return; the
    // SIGPIPE it would otherwise raise ends the whole test process.
    [[maybe_unused]] const auto sent = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }

  // Keeps the connection open and silent until the client closes it or the server shuts down.
  void hold_open(int fd) {
    char buffer[256];
    while (wait_readable(fd, 1000ms)) {
      pollfd probe{fd, POLLIN, 0};
      // wait_readable() does not tell data from a timeout, so a poll without waiting comes first
      // and recv runs only when it cannot block. Data is thrown away; 0 means the client closed
      // and a negative result is an error, and both end the wait.
      if (poll(&probe, 1, 0) == 1 && recv(fd, buffer, sizeof buffer, 0) <= 0) {
        return;
      }
    }
  }

  // Blocks the script until the test calls release(), or the server shuts down.
  void wait_for_release() {
    std::unique_lock lock(mutex_);
    // The flag remembers a release() that came before the script got here, so that call is not
    // lost.
    changed_.wait_for(lock, PATIENCE, [&] { return released_; });
    // Uses the release up, so a further wait needs a call of its own.
    released_ = false;
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  // Serves one connection from accept to close before it looks for the next, so a script that
  // holds its connection keeps later ones waiting in the backlog.
  void serve() {
    for (std::size_t served = 0;; ++served) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      // Checked before accept, so a connection still waiting at shutdown is not served.
      if (fds[1].revents & POLLIN) {
        return;
      }
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      // The request is read and recorded before the script sends anything, so a client that has
      // seen a reply can rely on its request being in the list.
      const std::string request = read_head(fd);
      {
        // The lock ends with this block, because the script may call wait_for_release(), which
        // takes the same mutex, and the test may call requests() meanwhile.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
      }
      // With two scripts, the third connection has served == 2 and gets index min(2, 1) = 1, the
      // last script again.
      scripts_[std::min(served, scripts_.size() - 1)](*this, fd);
      close(fd);
    }
  }

  // Collects bytes up to the empty line that ends the head, which may arrive in several pieces. If
  // the client closes or the server shuts down first, it returns what has come so far.
  std::string read_head(int fd) {
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos && wait_readable(fd, PATIENCE)) {
      const auto received = recv(fd, buffer, sizeof buffer, 0);
      if (received <= 0) {
        break;
      }
      head.append(buffer, static_cast<std::size_t>(received));
    }
    return head;
  }

  std::vector<Script> scripts_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  bool released_ = false;
  std::thread thread_;
};

// The script returns right after sending and serve() then closes the connection, so the client
// sees the text followed by the end of the stream.
ScriptedServer::Script reply(std::string text) {
  return [text](ScriptedServer&, int fd) { ScriptedServer::send_text(fd, text); };
}

// Accepts the request and never answers. As the last script it also parks the listener, so no
// further lines appear while a test compares the log.
ScriptedServer::Script silent() {
  return [](ScriptedServer& server, int fd) { server.hold_open(fd); };
}

// Runs run_sse_listener on a thread of its own and watches it only through the captured log, the
// server's requests and the future that is set when it returns. A test ends the listener either
// with a stop request or by clearing running_; the listener leaves a closing line only for the
// flag.
class ListenerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { http::global_init(); }

  void start(const std::string& server, std::chrono::steady_clock::duration delay = SHORT_DELAY) {
    // Shared because the thread's lambda copies what it captures and a std::promise cannot be
    // copied.
    auto done = std::make_shared<std::promise<void>>();
    finished_ = done->get_future();
    // The server address and the delay are copied into the lambda, since the caller's arguments
    // may be gone while the listener still runs; the flag and the counter are reached through
    // this.
    thread_ = std::jthread([=, this](std::stop_token stop) {
      run_sse_listener(server, WALLET, running_, signal_, stop, delay);
      done->set_value();
    });
  }

  // Asks the listener to stop and reports whether it ended (within a bound that only guards the suite).
  bool cancel() {
    // Waits on the future and not with join(), which has no time limit: a listener that ignores
    // the request gives false here instead of blocking at this point.
    thread_.request_stop();
    return finished_.wait_for(PATIENCE) == std::future_status::ready;
  }

  bool ends_by_itself() { return finished_.wait_for(PATIENCE) == std::future_status::ready; }

  std::vector<std::string> lines() { return log_.lines(); }

  // Polls the captured log every millisecond. It may return with more lines than asked for, so
  // tests that compare the whole log first bring the listener to a halt.
  bool wait_for_lines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (lines().size() < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // The line is logged on each attempt, even when the node refuses the connection or answers 404,
  // so it does not prove that a stream was open.
  std::string connected(const std::string& base) {
    return "info 🎧 Connected to SSE stream at " + base + "/api/v1/events?wallet_address=" + WALLET;
  }

  // First, so that it ends last: the listener's thread logs until it is joined.
  test_support::LogCapture log_{test_support::LogCapture::Form::LevelAndMessage};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> signal_{0};
  std::future<void> finished_;
  // Declared after the flag, the counter and the future, so it is destroyed first: its destructor
  // requests a stop and joins while the listener can still use them.
  std::jthread thread_;
};

TEST_F(ListenerTest, HandlesEventsInOrderThenReconnectsAfterTheNodeCloses) {
  // Only heights 1 and 2 may signal: the unknown type is ignored, the height sent as text is
  // dropped, and the last event is cut off before its empty line.
  ScriptedServer server({
      reply(SSE_HEAD + ": welcome\n\n" + "event: new-block\ndata: {\"height\":1}\n\n" +
            "event: something-else\ndata: {\"height\":9}\n\n" +
            "event: new-block\ndata: {\"height\":2}\nid: 2\n\n" +
            "event: new-block\ndata: {\"height\":\"3\"}\n\n" +
            "event: balance_updated\ndata: {\"wallet_address\":\"" + WALLET +
            "\",\"change_reason\":\"mining_reward\",\"new_balance\":250.75}\n\n" +
            "event: new-block\ndata: {\"height\":4}\n"),  // no empty line: never dispatched
      silent(),
  });
  // The extra slashes must not show up in the logged address or in the request path, both of which
  // are compared with the plain base below.
  start(server.base_url() + "//");
  // The second request shows that the listener came back, and the silent script then holds it
  // there until cancel().
  ASSERT_TRUE(server.wait_for_requests(2));
  ASSERT_TRUE(cancel());

  const std::string base = server.base_url();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         connected(base),
                         "info 🔔 NEW BLOCK #1 detected via SSE - signaling mining threads (signal: 1)",
                         "info 🔔 NEW BLOCK #2 detected via SSE - signaling mining threads (signal: 2)",
                         "info 💰 Balance Updated: 250.75000000 VLT",
                         "warning SSE stream error: eof",
                         "warning Reconnecting to SSE stream in 5 seconds...",
                         connected(base),
                     }));
  EXPECT_EQ(signal_.load(), 2u);

  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const std::string& request : requests) {
    EXPECT_TRUE(request.starts_with("GET /api/v1/events?wallet_address=" + WALLET + " HTTP/1.1\r\n"))
        << request;
    EXPECT_NE(request.find("\r\nAccept: text/event-stream\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << request;
    // A new connection starts from nothing: no id of the last one is sent back.
    EXPECT_EQ(request.find("Last-Event-ID"), std::string::npos) << request;
  }
}

TEST_F(ListenerTest, StatusOtherThanSuccessIsAStreamError) {
  ScriptedServer server({reply(NOT_FOUND), silent()});
  start(server.base_url());
  ASSERT_TRUE(server.wait_for_requests(2));
  ASSERT_TRUE(cancel());
  const std::string base = server.base_url();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         connected(base),
                         "warning SSE stream error: unexpected response: 404 Not Found",
                         "warning Reconnecting to SSE stream in 5 seconds...",
                         connected(base),
                     }));
}

TEST_F(ListenerTest, NodeDownIsAnErrorEveryPass) {
  // A port that was just free on loopback: the connection is refused.
  int port = 0;
  {
    // The probe server lives only in this block; leaving it closes the socket and frees the port
    // it was given.
    ScriptedServer probe({silent()});
    // Searches from the end, because the first colon of the address belongs to "http:".
    port = std::stoi(probe.base_url().substr(probe.base_url().rfind(':') + 1));
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  start(base);
  // Each pass logs three lines, the attempt, the error and the pause, so the seventh line means
  // that two passes are complete and a third has begun.
  ASSERT_TRUE(wait_for_lines(7));
  ASSERT_TRUE(cancel());
  const std::vector<std::string> seen = lines();
  for (std::size_t pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(seen[pass * 3], connected(base));
    EXPECT_TRUE(seen[pass * 3 + 1].starts_with("warning SSE stream error: ")) << seen[pass * 3 + 1];
    EXPECT_GT(seen[pass * 3 + 1].size(), std::string("warning SSE stream error: ").size());
    EXPECT_EQ(seen[pass * 3 + 2], "warning Reconnecting to SSE stream in 5 seconds...");
  }
}

TEST_F(ListenerTest, UnusableAddressIsRetriedWithoutConnecting) {
  // The address has no scheme, so each pass gives a single warning and no line about a connection;
  // a second line shows that it tries again.
  start("127.0.0.1:8080");
  ASSERT_TRUE(wait_for_lines(2));
  ASSERT_TRUE(cancel());
  const std::vector<std::string> seen = lines();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(seen[i].starts_with("warning Failed to create SSE client: invalid parameter: ")) << seen[i];
  }
}

// The listener is cancelled while it waits: before the reply head, and after it with no item yet.
TEST_F(ListenerTest, CancellationEndsASilentConnectionWithoutAWord) {
  for (const auto& script : {silent(), ScriptedServer::Script([](ScriptedServer&server, int fd) {
                               ScriptedServer::send_text(fd, SSE_HEAD + ": hello\n");
                               server.hold_open(fd);
                             })}) {
    // Both scripts run within one test and so share one log; the lines of the first round would
    // spoil the comparison in the second.
    log_.clear();
    ScriptedServer server({script});
    start(server.base_url());
    ASSERT_TRUE(server.wait_for_requests(1));
    ASSERT_TRUE(cancel()) << "the listener did not end";
    EXPECT_EQ(lines(), std::vector<std::string>{connected(server.base_url())});
    // Joins the finished thread now, while this round's server still exists.
    thread_ = {};
  }
}

TEST_F(ListenerTest, CancellationEndsTheReconnectionPause) {
  ScriptedServer server({reply(NOT_FOUND)});
  // With a pause of an hour, cancel() can succeed within its 30 seconds only if the stop request
  // interrupts the pause.
  start(server.base_url(), std::chrono::hours(1));
  // The third line announces the pause, so the stop request comes when the listener is entering it
  // or already waiting.
  ASSERT_TRUE(wait_for_lines(3));
  ASSERT_TRUE(cancel()) << "the listener did not end";
  EXPECT_EQ(lines().size(), 3u);
  EXPECT_EQ(lines().back(), "warning Reconnecting to SSE stream in 5 seconds...");
}

TEST_F(ListenerTest, FlagClearedWhileEventsArriveStopsAfterTheEventInHand) {
  // The second event is held back until the test calls release(), so the test decides what
  // running_ holds when it arrives.
  ScriptedServer server({[](ScriptedServer& server, int fd) {
                           ScriptedServer::send_text(fd,
                                                     SSE_HEAD + "event: new-block\ndata: {\"height\":1}\n\n");
                           server.wait_for_release();
                           ScriptedServer::send_text(fd, "event: new-block\ndata: {\"height\":2}\n\n");
                           server.hold_open(fd);
                         },
                         silent()});
  start(server.base_url());
  ASSERT_TRUE(wait_for_lines(2));
  // Cleared before release(), so the flag is already false when the second event is sent.
  running_ = false;
  server.release();
  // No stop is requested here: the flag alone has to end the listener.
  ASSERT_TRUE(ends_by_itself());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         connected(server.base_url()),
                         "info 🔔 NEW BLOCK #1 detected via SSE - signaling mining threads (signal: 1)",
                         "info 🔔 NEW BLOCK #2 detected via SSE - signaling mining threads (signal: 2)",
                         "info 🛑 SSE listener stopped",
                     }));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ListenerTest, FlagClearedBeforeAnErrorMeansNoReconnection) {
  ScriptedServer server({[](ScriptedServer& server, int fd) {
                           ScriptedServer::send_text(fd,
                                                     SSE_HEAD + "event: new-block\ndata: {\"height\":1}\n\n");
                           // When the wait ends, the script returns and serve() closes the
                           // connection, which the client reports as eof.
                           server.wait_for_release();
                         },
                         silent()});
  start(server.base_url());
  ASSERT_TRUE(wait_for_lines(2));
  // Has to come before release(); otherwise the listener could see the close with the flag still
  // set and connect again.
  running_ = false;
  server.release();  // the node now closes the stream
  ASSERT_TRUE(ends_by_itself());
  // The new-block line is logged just before the listener reads the flag again, so the flag may be seen
  // cleared there (leaving before the close) or only at the close (reporting it): both are right. What
  // must hold is that the listener stops without connecting again.
  auto seen = lines();
  std::erase(seen, "warning SSE stream error: eof");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      connected(server.base_url()),
                      "info 🔔 NEW BLOCK #1 detected via SSE - signaling mining threads (signal: 1)",
                      "info 🛑 SSE listener stopped",
                  }));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ListenerTest, FlagClearedBeforeStartBuildsNoClient) {
  // Set before start(), so the listener meets a cleared flag on its first look and must not
  // connect even once.
  running_ = false;
  ScriptedServer server({silent()});
  start(server.base_url());
  ASSERT_TRUE(ends_by_itself());
  EXPECT_EQ(lines(), std::vector<std::string>{"info 🛑 SSE listener stopped"});
  EXPECT_TRUE(server.requests().empty());
}

// The items a dump of the stream shows: the client delivers the id, the retry and comments as they came.
TEST(EventStream, DeliversEveryItemThenTheEofError) {
  // The id stays in force for later events, so the second one carries 7 as well, while the retry
  // value goes only with the first. Two data lines are joined with a line feed, an event without a
  // type is a "message", and the comment keeps the space after its colon.
  ScriptedServer server(
      {reply(SSE_HEAD + "retry: 1500\n: note\nid: 7\nevent: x\ndata: a\ndata: b\n\ndata: c\n\n")});
  http::global_init();
  std::vector<SseItem> items;
  read_event_stream(server.base_url() + "/s",
                    [&](const SseItem& item) {
                      items.push_back(item);
                      return Flow::Continue;
                    },
                    {});
  // The server closes after the last event, so the list ends with the eof error; the empty stop
  // token passed above can never ask for a stop.
  const std::vector<SseItem> expected = {SseComment{" note"}, SseEvent{"x", "a\nb", "7", 1500},
                                         SseEvent{"message", "c", "7", std::nullopt}, SseError{"eof"}};
  EXPECT_EQ(items, expected);
}

TEST(EventStream, LeavingDeliversNothingMore) {
  ScriptedServer server({reply(SSE_HEAD + "data: 1\n\ndata: 2\n\ndata: 3\n\n")});
  http::global_init();
  std::vector<SseItem> items;
  read_event_stream(server.base_url() + "/s",
                    [&](const SseItem& item) {
                      items.push_back(item);
                      // Leaving on the first item must drop the two events that follow, and the
                      // close of the connection must not be reported as an error either.
                      return Flow::Leave;
                    },
                    {});
  const std::vector<SseItem> expected = {SseEvent{"message", "1", std::nullopt, std::nullopt}};
  EXPECT_EQ(items, expected);
}

TEST(EventStream, StopGivesEnd) {
  ScriptedServer server({silent()});
  http::global_init();
  std::stop_source stop;
  std::vector<SseItem> items;
  std::jthread reader([&] {
    read_event_stream(
        server.base_url() + "/s",
        [&](const SseItem& item) {
          items.push_back(item);
          return Flow::Continue;
        },
        stop.get_token());
  });
  // Makes sure the client has sent its request and is waiting for the answer, so the stop meets a
  // read in progress and not one that has yet to begin.
  ASSERT_TRUE(server.wait_for_requests(1));
  stop.request_stop();
  // items has no lock; the join makes the reader's writes visible here before they are compared.
  reader.join();
  // A requested stop ends the stream with SseEnd as the only item, not with an SseError.
  EXPECT_EQ(items, std::vector<SseItem>{SseEnd{}});
}

}  // namespace
}  // namespace orvo::events
