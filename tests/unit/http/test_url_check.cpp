// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/http.h"

namespace orvo::http {
namespace {

TEST(NormalizeServerUrl, RemovesOnlyTrailingSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080///", "http://127.0.0.1:8080"},
      {"https://node.example/base/path/", "https://node.example/base/path"},
      {"http://h//inner//x", "http://h//inner//x"},
      {" http://h/ ", " http://h/ "},  // blanks are not trimmed, so the slash is not trailing
      {"HTTP://Node:80", "HTTP://Node:80"},
      {"localhost:8080/", "localhost:8080"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_server_url(input), expected) << input;
  EXPECT_EQ(normalize_server_url("http://h:1///") + "/api/v1/status", "http://h:1/api/v1/status");
}

TEST(RedactUrl, HidesEverythingBeforeTheLastAt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://alice:s3cret-token@127.0.0.1:8080", "http://***@127.0.0.1:8080"},
      {"https://t0ken@node.example/base/", "https://***@node.example/base/"},
      {"http://:pw@h/api/v1/status", "http://***@h/api/v1/status"},
      {"http://alice@h", "http://***@h"},
      // Characters a password should have escaped: the secret still never shows.
      {"http://alice:pa/ss@h:1/x", "http://***@h:1/x"},
      {"http://alice:p@ss#w?d@h", "http://***@h"},
      {"alice:pw@h:8080", "***@h:8080"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"not a url", "not a url"},
      {"", ""},
      // The price of never showing part of a secret: an '@' in a path hides what stands before it.
      {"http://h/base@x", "http://***@x"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(redact_url(input), expected) << input;
}

}  // namespace
}  // namespace orvo::http
