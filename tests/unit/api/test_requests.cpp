// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "loopback_server.h"

namespace orvo::api {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::LoopbackServer;
using test::Peer;
using test::reply;

// Runs the two request functions against a local server and checks decoded values, exact error
// texts and the paths asked for. Most tests build a CannedNode with a status line and body, pass
// its url() to the function under test and then compare the result and the recorded targets. The
// server's handler and the test body share that target list under a mutex. The last three tests
// need no canned reply: they use a port with no listener, an address without a scheme, and a peer
// that reads the request and then hangs until the call is stopped.
const std::string WORK_UNIT =
    R"({"challenge_hash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",)"
    R"("difficulty_target":"0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",)"
    R"("block_height":42,"vdf_iterations":7,"block_reward":12.5,"expires_at":"2024-05-01T14:00:00+02:00"})";
// Must stay below WORK_UNIT: strings built at start-up are initialised in order of definition
// within a source file.
const std::string CHALLENGE_OK = R"({"success":true,"data":)" + WORK_UNIT + "}";

// A node that answers every request with one canned reply and remembers the paths it was asked for.
class CannedNode {
 public:
  // The handler captures `this`, so a node has to stay at one address for as long as its server
  // runs.
  CannedNode(std::string status_line, std::string body)
      : server_([this, status_line = std::move(status_line), body = std::move(body)](Peer& peer, int) {
          // Keeps serving the same connection until no further request comes, so a client that
          // reused a connection would show fewer connections() than targets().
          while (auto request = peer.read_request()) {
            {
              // The path is recorded before the reply goes out, so a caller that has its answer
              // finds its own request in targets(). The inner scope frees the lock before the
              // send, which may block.
              std::lock_guard lock(mutex_);
              targets_.push_back(request->target);
            }
            if (!peer.send(reply(status_line, body))) return;
          }
        }) {}

  std::string url(std::string_view suffix = "") const { return server_.url(suffix); }
  int connections() const { return server_.connections(); }
  // Returns a copy made under the lock, because the handler may still be appending.
  std::vector<std::string> targets() {
    std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> targets_;
  // Declared last so that it is constructed after, and destroyed before, the mutex and list its
  // handler uses.
  LoopbackServer server_;
};

TEST(FetchMiningChallenge, ReturnsTheWorkUnitOfASuccessfulReply) {
  for (const std::string status_line : {"200 OK", "201 Created"}) {
    CannedNode node(status_line, CHALLENGE_OK);
    const auto challenge = fetch_mining_challenge(node.url());
    // The streamed text is evaluated when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(challenge.has_value()) << challenge.error().message;
    EXPECT_EQ(challenge->block_height, 42u);
    EXPECT_EQ(challenge->vdf_iterations, 7u);
    // 12.5 has an exact binary form, so plain equality holds for the double.
    EXPECT_EQ(challenge->block_reward, 12.5);
    EXPECT_EQ(challenge->challenge_hash, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
    // The reply says 14:00 at offset +02:00, which is 12:00 UTC: the offset has to be applied, not
    // dropped.
    EXPECT_EQ(challenge->expires_at,
              std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12});
    EXPECT_EQ(node.targets(), std::vector<std::string>{"/api/v1/mining/challenge"});
  }
}

TEST(FetchMiningChallenge, FailsWithTheFixedTexts) {
  // The rows fix the order of the checks. A 500 fails even with a valid work unit as its body, and
  // a 302 is reported, not followed. The phrase comes from the code, not the node: "599 Whatever"
  // yields "<unknown status code>". The body must then decode as a whole, so an incomplete `data`
  // object is a decoding error even beside success:false. Next comes `success`, and last a missing
  // or null `data`.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"500 Internal Server Error", CHALLENGE_OK,
       "Failed to fetch mining challenge: HTTP 500 Internal Server Error"},
      {"404 Not Found", "", "Failed to fetch mining challenge: HTTP 404 Not Found"},
      {"503 Service Unavailable", R"({"success":false,"error":"syncing"})",
       "Failed to fetch mining challenge: HTTP 503 Service Unavailable"},
      {"302 Found", "", "Failed to fetch mining challenge: HTTP 302 Found"},
      {"599 Whatever", "", "Failed to fetch mining challenge: HTTP 599 <unknown status code>"},
      {"200 OK", R"({"success":false,"error":"syncing"})", "API returned error: syncing"},
      {"200 OK", R"({"success":false})", "API returned error: Unknown error"},
      {"200 OK", R"({"success":false,"error":null,"data":)" + WORK_UNIT + "}",
       "API returned error: Unknown error"},
      {"200 OK", R"({"success":false,"error":"line\nbreak \"q\""})",
       R"(API returned error: line\nbreak "q")"},
      {"200 OK", R"({"success":false,"error":"\u001b[2J\r\u2705 Solution accepted!"})",
       "API returned error: \\x1b[2J\\r\u2705 Solution accepted!"},
      {"200 OK", R"({"success":true})", "Missing challenge data in API response"},
      {"200 OK", R"({"success":true,"data":null,"error":"ignored"})",
       "Missing challenge data in API response"},
      {"200 OK", "<html><body>Bad Gateway</body></html>", "error decoding response body"},
      {"200 OK", R"({"success":false,"error":"x","data":{"block_height":5}})",
       "error decoding response body"},
      {"200 OK", "", "error decoding response body"},
  };
  for (const auto& [status_line, body, expected] : cases) {
    CannedNode node(status_line, body);
    const auto challenge = fetch_mining_challenge(node.url());
    ASSERT_FALSE(challenge.has_value()) << status_line << " " << body;
    EXPECT_EQ(challenge.error().message, expected) << status_line << " " << body;
    // A failed request must stay distinguishable from one the caller stopped, which sets this
    // flag.
    EXPECT_FALSE(challenge.error().cancelled);
  }
}

TEST(CheckServerSyncStatus, DecodesTheReplyWhateverItsStatus) {
  // Unlike the challenge request, the HTTP status plays no part here: a 503 or 500 with a good
  // body still decodes. Members of `data` that are absent or of the wrong type fall back to false
  // and 0, as with "yes" and -3, and so does a `data` that is no object.
  const std::vector<std::tuple<std::string, std::string, bool, std::uint64_t>> cases = {
      {"200 OK", R"({"success":true,"data":{"is_syncing":true,"blocks_behind":120}})", true, 120},
      {"503 Service Unavailable", R"({"success":true,"data":{"is_syncing":true,"blocks_behind":120}})", true,
       120},
      {"500 Internal Server Error", R"({"success":true,"data":{"is_syncing":false}})", false, 0},
      {"200 OK", R"({"success":true,"data":{"blocks_behind":7},"error":"ignored"})", false, 7},
      {"200 OK", R"({"success":true,"data":{"is_syncing":"yes","blocks_behind":-3}})", false, 0},
      {"200 OK", R"({"success":true,"data":"ready"})", false, 0},
  };
  for (const auto& [status_line, body, syncing, behind] : cases) {
    CannedNode node(status_line, body);
    const auto status = check_server_sync_status(node.url());
    ASSERT_TRUE(status.has_value()) << body << ": " << status.error().message;
    EXPECT_EQ(status->is_syncing, syncing) << body;
    EXPECT_EQ(status->blocks_behind, behind) << body;
    EXPECT_EQ(node.targets(), std::vector<std::string>{"/api/v1/status"});
  }
}

TEST(CheckServerSyncStatus, FailsWithTheFixedTexts) {
  // `success` is judged before `data`, so the second row fails although it carries a sync state. A
  // 502 with an HTML page gives the decoding error, not an HTTP one. `success` itself must be a
  // boolean; it has no fallback as the members of `data` do.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"200 OK", R"({"success":false})", "API error: None"},
      {"200 OK", R"({"success":false,"error":null,"data":{"is_syncing":true}})", "API error: None"},
      {"200 OK", R"({"success":false,"error":"busy"})", R"(API error: Some("busy"))"},
      // The error text was made inert as it was read; the debug form then escapes its backslashes too.
      {"503 Service Unavailable", R"({"success":false,"error":"say \"hi\"\n\\ \u001b"})",
       R"(API error: Some("say \"hi\"\\n\\ \\x1b"))"},
      {"200 OK", R"({"success":true,"data":null})", "No data in response"},
      {"200 OK", R"({"success":true})", "No data in response"},
      {"200 OK", "<html><body>It works!</body></html>", "error decoding response body"},
      {"502 Bad Gateway", "<html><body>Bad Gateway</body></html>", "error decoding response body"},
      {"200 OK", R"({"success":"yes","data":{}})", "error decoding response body"},
  };
  for (const auto& [status_line, body, expected] : cases) {
    CannedNode node(status_line, body);
    const auto status = check_server_sync_status(node.url());
    ASSERT_FALSE(status.has_value()) << body;
    EXPECT_EQ(status.error().message, expected) << body;
  }
}

TEST(Requests, UseTheNormalisedAddressAndAConnectionEach) {
  CannedNode node("200 OK", CHALLENGE_OK);
  ASSERT_TRUE(fetch_mining_challenge(node.url("///")).has_value());
  ASSERT_TRUE(fetch_mining_challenge(node.url("/")).has_value());
  // The node sends the challenge reply here too. Its `data` has no is_syncing member, so the call
  // succeeds and reads false.
  const auto status = check_server_sync_status(node.url("//"));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->is_syncing);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(node.targets(), (std::vector<std::string>{"/api/v1/mining/challenge", "/api/v1/mining/challenge",
                                                      "/api/v1/status"}));
  // The node would have served all three requests on one connection, so three connections show
  // that the client opened a new one each time.
  EXPECT_EQ(node.connections(), 3);
}

TEST(Requests, NameTheEndpointWhenTheNodeIsDown) {
  const int port = test::unused_port();
  // Upper-case scheme and doubled slash on purpose: the expected texts show the address with
  // "http" and a single slash before the path.
  const std::string base = fmt::format("HTTP://127.0.0.1:{}//", port);
  const auto challenge = fetch_mining_challenge(base);
  ASSERT_FALSE(challenge.has_value());
  EXPECT_EQ(challenge.error().message,
            fmt::format("error sending request for url (http://127.0.0.1:{}/api/v1/mining/challenge)", port));
  EXPECT_FALSE(challenge.error().cancelled);
  const auto status = check_server_sync_status(base);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message,
            fmt::format("error sending request for url (http://127.0.0.1:{}/api/v1/status)", port));
}

TEST(Requests, RefuseAServerAddressWithoutScheme) {
  const auto challenge = fetch_mining_challenge("127.0.0.1:8080/");
  ASSERT_FALSE(challenge.has_value());
  // Compares the prefix alone, since what follows the colon is the reason for the refusal. The
  // trailing slash of the input is already merged with the path.
  EXPECT_TRUE(challenge.error().message.starts_with("invalid URL (127.0.0.1:8080/api/v1/mining/challenge): "))
      << challenge.error().message;
}

TEST(Requests, AreAbandonedWithoutFailureWhenStopped) {
  // Takes the request and gives no answer, so the call is left waiting when the stop comes.
  LoopbackServer server([](Peer& peer, int) {
    peer.read_request();
    peer.hang();
  });
  for (int which = 0; which < 2; ++which) {
    // A fresh source for each round, because a requested stop cannot be withdrawn.
    std::stop_source source;
    // Declared after `source`, so the thread is joined before the source it refers to is
    // destroyed.
    const std::jthread stopper([&] {
      // The delay lets the call get under way, so that the stop interrupts a waiting request.
      std::this_thread::sleep_for(100ms);
      source.request_stop();
    });
    const Error error = which == 0 ? fetch_mining_challenge(server.url(), source.get_token()).error()
                                   : check_server_sync_status(server.url(), source.get_token()).error();
    EXPECT_TRUE(error.cancelled) << error.message;
  }
}

}  // namespace
}  // namespace orvo::api
