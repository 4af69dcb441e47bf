// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "events/event_stream.h"

namespace orvo::events {
namespace {

// Pins how the address of the event stream is built and which addresses are accepted.
// percent_encode works byte by byte, events_url joins the server, a fixed path and the encoded
// wallet, and check_stream_url returns either a value or an error text.
TEST(PercentEncode, KeepsUnreservedEncodesEverythingElse) {
  // The explicit length keeps the NUL inside "a\0b"; é is two bytes in UTF-8 and so gives two
  // escapes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"V1a2b3c4d5e6f7a8b9c0", "V1a2b3c4d5e6f7a8b9c0"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d=e#f?g/h", "a%20b%2Bc%26d%3De%23f%3Fg%2Fh"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"\x7F\xFF", "%7F%FF"},
      {"", ""},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(percent_encode(raw), encoded) << raw;
  }
}

TEST(EventsUrl, TrailingSlashesOfTheServerAreDropped) {
  // Only slashes at the end go: a path such as /base stays in front of the API path.
  EXPECT_EQ(events_url("http://127.0.0.1:8080", "Vabc"),
            "http://127.0.0.1:8080/api/v1/events?wallet_address=Vabc");
  EXPECT_EQ(events_url("https://node.example///", "Vabc"),
            "https://node.example/api/v1/events?wallet_address=Vabc");
  EXPECT_EQ(events_url("http://h/base/", "a b"), "http://h/base/api/v1/events?wallet_address=a%20b");
}

TEST(CheckStreamUrl, AcceptsHttpAndHttpsWithAHost) {
  // The scheme may be in upper case, the port may be empty after its colon, and a query may follow
  // the host directly.
  for (const char* url : {"http://127.0.0.1:8080/api/v1/events?wallet_address=V", "https://node.example/x",
                          "HTTP://node.example", "http://[::1]:8080/x", "http://user:pw@host:1/x",
                          "http://h:/x", "http://h?x=1"}) {
    EXPECT_TRUE(check_stream_url(url).has_value()) << url;
  }
}

TEST(CheckStreamUrl, RejectsWhatNoTransportCanUse) {
  for (const char* url :
       {"127.0.0.1:8080/api/v1/events", "localhost/api", "ftp://h/x", "ws://h/x", "http:/h/x",
        "http:///api/v1/events", "http://:8080/x", "http://h:99999/x", "http://h:8o80/x", "http://[::1/x",
        "http://[::1]x/", "http://h /x", "http://h/\nx", ""}) {
    const auto result = check_stream_url(url);
    // Stops here on an accepted address, because the next line reads the error.
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_TRUE(result.error().starts_with("invalid parameter: ")) << result.error();
  }
}

}  // namespace
}  // namespace orvo::events
