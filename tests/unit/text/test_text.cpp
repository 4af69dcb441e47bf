// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/text.h"

namespace orvo::text {
namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"busy", R"("busy")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\node)", R"("C:\\node")"},
      {"it's", R"("it's")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[31mred", R"("\u{1b}[31mred")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"h\xc3\xa9 \xe2\x9b\x8f", "\"h\xc3\xa9 \xe2\x9b\x8f\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(debug_quoted(input), expected) << input;
}

// What is left of a node's text may go to a terminal, the journal and a web page: no control character
// of any kind, no byte that is not UTF-8, and a length bound with the cut marked.
TEST(NodeText, EscapesControlCharactersAndCutsAtACharacter) {
  const auto repeat = [](std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"syncing", "syncing"},
      {"", ""},
      {"h\xc3\xa9 \xe2\x9c\x85 C:\\node \"q\"", "h\xc3\xa9 \xe2\x9c\x85 C:\\node \"q\""},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b[2J\x1b[H", R"(\x1b[2J\x1b[H)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"\x7f\x08", R"(\x7f\x08)"},
      {"\xc2\x9b"
       "31m \xc2\x85",
       R"(\u009b31m \u0085)"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", R"(line\u2028sep\u2029)"},
      // Bidirectional controls and invisible format characters would make the text read otherwise.
      {"R\xe2\x80\xae"
       "0.05\xe2\x81\xa9",
       R"(R\u202e0.05\u2069)"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x80\xaa\xe2\x80\x8f", R"(\u2066\u2067\u2068\u202a\u200f)"},
      {"zero\xe2\x80\x8bwidth\xef\xbb\xbf\xd8\x9c\xc2\xad\xe1\xa0\x8e",
       R"(zero\u200bwidth\ufeff\u061c\u00ad\u180e)"},
      {"\xe2\x81\xa0\xe2\x81\xa4\xef\xbf\xb9\xef\xbf\xbb", R"(\u2060\u2064\ufff9\ufffb)"},
      {"tag\xf3\xa0\x80\x81\xf3\xa0\x81\x81\xf3\xa0\x81\xbf", R"(tag\ue0001\ue0041\ue007f)"},
      // Their neighbours stay as they are.
      {"\xc2\xac\xe2\x80\x90\xe2\x80\xb0\xef\xbf\xbc\xf3\xa0\x82\x80",
       "\xc2\xac\xe2\x80\x90\xe2\x80\xb0\xef\xbf\xbc\xf3\xa0\x82\x80"},
      {"\xff\x9b\xc3", R"(\xff\x9b\xc3)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},  // a surrogate is no character
      {std::string(NODE_TEXT_MAX_BYTES, 'a'), std::string(NODE_TEXT_MAX_BYTES, 'a')},
      {std::string(NODE_TEXT_MAX_BYTES + 1, 'a'), std::string(264, 'a') + "… (37 bytes cut)"},
      {std::string(1 << 20, 'a'), std::string(264, 'a') + "… (1048312 bytes cut)"},
      // Built by append: GCC 12 warns falsely (-Wrestrict) of a literal + a temporary string here.
      {std::string("a").append(repeat("\xe2\x9c\x85", 150)),
       std::string("a").append(repeat("\xe2\x9c\x85", 87)) + "… (189 bytes cut)"},
      {repeat("\x1b", 100), repeat(R"(\x1b)", 66) + "… (34 bytes cut)"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string shown = node_text(input);
    EXPECT_EQ(shown, expected) << input.substr(0, 80);
    EXPECT_LE(shown.size(), NODE_TEXT_MAX_BYTES);
    EXPECT_EQ(node_text(shown), shown) << "not stable: " << shown;
    EXPECT_TRUE(std::ranges::none_of(shown, [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    })) << shown;
  }
}

}  // namespace
}  // namespace orvo::text
