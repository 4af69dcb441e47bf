// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "events/sse_parser.h"
#include "sse_item_printing.h"

namespace orvo::events {
namespace {

using namespace std::string_literals;

// Returns the variant and not an SseEvent, so expected lists can mix events and comments. An id or
// retry left out means the parser must report none.
SseItem event(std::string type, std::string data, std::optional<std::string> id = std::nullopt,
              std::optional<std::uint64_t> retry = std::nullopt) {
  return SseEvent{std::move(type), std::move(data), std::move(id), retry};
}

SseItem comment(std::string text) { return SseComment{std::move(text)}; }

// Feeds all reads to a single parser, so whatever is unfinished at the end of one read has to
// carry over to the next. finish() is called after the last read; a line or event still open at
// that point is expected to yield nothing.
std::vector<SseItem> parse_in_reads(const std::vector<std::string_view>& reads) {
  std::vector<SseItem> items;
  SseParser parser([&](SseItem item) { items.push_back(std::move(item)); });
  for (std::string_view read : reads) {
    parser.feed(read);
  }
  parser.finish();
  return items;
}

struct StreamCase {
  // Becomes part of the gtest test name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  // Held as a std::string because some streams contain a NUL byte. Such literals need the s
  // suffix; without it the text would end at the NUL.
  std::string stream;
  std::vector<SseItem> items;
};

// These strings must stay above STREAM_CASES: globals of one source file are initialized in the
// order they are written, and the table is built from them.
const std::string BOM = "\xEF\xBB\xBF";
const std::string GEM = "\xF0\x9F\x92\x8E";  // four bytes: split three ways inside one character
// U+FFFD in UTF-8, which the parser puts in place of bytes that do not decode.
const std::string REPLACEMENT = "\xEF\xBF\xBD";

// Some literals are split in two, as in "a\xFF" "b", because a hex escape takes every hex digit
// that follows and would swallow the b. Broken UTF-8 is counted in a set way: the cut-off sequence
// E2 82 gives one replacement, while the encoded surrogate ED A0 80 gives three. With two byte
// order marks the second becomes part of the field name, so the line is an unknown field and no
// event results.
const std::vector<StreamCase> STREAM_CASES = {
    {"plain_event", "data: hello\n\n", {event("message", "hello")}},
    {"named_event_with_id",
     "event: new-block\ndata: {\"height\":1}\nid: 7\n\n",
     {event("new-block", "{\"height\":1}", "7")}},
    {"crlf_line_ends", "event: a\r\ndata: x\r\n\r\n", {event("a", "x")}},
    {"cr_line_ends", "event: a\rdata: x\r\r", {event("a", "x")}},
    {"mixed_line_ends", "data: 1\rdata: 2\r\ndata: 3\n\r\n", {event("message", "1\n2\n3")}},
    // A CR followed by two LFs is one line end and one empty line.
    {"cr_lf_lf", "data: x\r\n\n", {event("message", "x")}},
    {"lf_cr_is_two_line_ends", "data: x\n\r", {event("message", "x")}},
    {"data_lines_joined", "data: a\ndata: b\ndata:\ndata: c\n\n", {event("message", "a\nb\n\nc")}},
    {"only_one_space_removed",
     "data:  two spaces\ndata:no space\n\n",
     {event("message", " two spaces\nno space")}},
    {"tab_is_kept", "data:\tx\n\n", {event("message", "\tx")}},
    {"value_keeps_later_colons", "data: a: b:c\n\n", {event("message", "a: b:c")}},
    {"field_without_colon_is_empty", "data\n\n", {event("message", "")}},
    {"two_bare_data_lines", "data\ndata\n\n", {event("message", "\n")}},
    {"trailing_data_lf_only_one_removed", "data: a\ndata\n\n", {event("message", "a\n")}},
    {"event_without_data_not_dispatched", "event: x\n\ndata: y\n\n", {event("message", "y")}},
    {"id_without_data_not_dispatched_but_kept", "id: 5\n\ndata: y\n\n", {event("message", "y", "5")}},
    {"id_persists_until_changed",
     "id: 1\ndata: a\n\ndata: b\n\nid: 2\ndata: c\n\nid\ndata: d\n\n",
     {event("message", "a", "1"), event("message", "b", "1"), event("message", "c", "2"),
      event("message", "d")}},
    {"id_with_nul_ignored",
     "id: 1\ndata: a\n\nid: 2\0x\ndata: b\n\n"s,
     {event("message", "a", "1"), event("message", "b", "1")}},
    {"nul_in_data_kept", "data: a\0b\n\n"s, {event("message", "a\0b"s)}},
    {"type_reset_after_dispatch",
     "event: x\ndata: 1\n\ndata: 2\n\n",
     {event("x", "1"), event("message", "2")}},
    {"last_event_field_wins", "event: x\nevent: y\ndata: 1\n\n", {event("y", "1")}},
    {"empty_event_name_is_message", "event:\ndata: 1\n\n", {event("message", "1")}},
    {"retry_digits",
     "retry: 3000\ndata: a\n\ndata: b\n\n",
     {event("message", "a", {}, 3000), event("message", "b")}},
    {"retry_not_digits_ignored",
     "retry: 30s\nretry: -1\nretry: \nretry: 1 \ndata: a\n\n",
     {event("message", "a")}},
    {"retry_huge_saturates",
     "retry: 99999999999999999999999\ndata: a\n\n",
     {event("message", "a", {}, UINT64_MAX)}},
    {"retry_without_data_dropped", "retry: 10\n\ndata: a\n\n", {event("message", "a")}},
    {"comments",
     ": keep-alive\n:\n:: x\ndata: a\n\n",
     {comment(" keep-alive"), comment(""), comment(": x"), event("message", "a")}},
    {"comment_inside_event", "data: a\n: ping\ndata: b\n\n", {comment(" ping"), event("message", "a\nb")}},
    {"field_names_case_sensitive", "Data: a\nEVENT: x\nevent: y\ndata: b\n\n", {event("y", "b")}},
    {"unknown_fields_ignored", "foo: bar\ndata: a\nbaz\n\n", {event("message", "a")}},
    {"field_name_with_space_is_unknown", "data : a\ndata: b\n\n", {event("message", "b")}},
    {"several_empty_lines", "\n\n\ndata: a\n\n\n\n\r\n\r", {event("message", "a")}},
    {"last_event_without_empty_line_dropped", "data: a\n\ndata: b\n", {event("message", "a")}},
    {"unterminated_last_line_dropped", "data: a\n\ndata: b", {event("message", "a")}},
    {"bom_dropped", BOM + "data: a\n\n", {event("message", "a")}},
    {"bom_before_field_name", BOM + "event: e\ndata: a\n\n", {event("e", "a")}},
    {"only_first_bom_dropped", BOM + BOM + "data: a\n\n", {}},
    {"bom_later_is_text", "data: " + BOM + "a\n\n", {event("message", BOM + "a")}},
    {"half_bom_is_not_bom",
     "\xEF\xBB"
     "data: a\n\ndata: b\n\n",
     {event("message", "b")}},
    {"multibyte_utf8",
     "event: " + GEM + "\ndata: caf\xC3\xA9 " + GEM + "\n\n",
     {event(GEM, "caf\xC3\xA9 " + GEM)}},
    {"invalid_utf8_replaced",
     "data: a\xFF"
     "b\xC3"
     "\n\n",
     {event("message", "a" + REPLACEMENT + "b" + REPLACEMENT)}},
    {"truncated_sequence_one_replacement",
     "data: \xE2\x82"
     "x\n\n",
     {event("message", REPLACEMENT + "x")}},
    {"surrogate_encoding_replaced",
     "data: \xED\xA0\x80\n\n",
     {event("message", REPLACEMENT + REPLACEMENT + REPLACEMENT)}},
    {"empty_stream", "", {}},
};

class StreamTest : public testing::TestWithParam<StreamCase> {};

TEST_P(StreamTest, SameItemsWhereverTheStreamIsCut) {
  const StreamCase& c = GetParam();
  const std::string_view stream = c.stream;
  // Both ends are included, so a stream of 9 bytes is tried at 10 places. Cuts 0 and 9 pass an
  // empty read to feed(), which must change nothing.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(parse_in_reads({stream.substr(0, cut), stream.substr(cut)}), c.items)
        << "cut after byte " << cut;
  }
}

// Two reads can split a sequence only once; here the four bytes of GEM arrive in four reads and
// each CRLF in two. The empty stream gives no reads at all, so only finish() runs.
TEST_P(StreamTest, SameItemsFedByteByByte) {
  const StreamCase& c = GetParam();
  std::vector<std::string_view> reads;
  for (std::size_t i = 0; i < c.stream.size(); ++i) {
    // The substr must be taken from a string_view. On the std::string it would return a temporary,
    // and the stored view would point to freed memory.
    reads.push_back(std::string_view(c.stream).substr(i, 1));
  }
  EXPECT_EQ(parse_in_reads(reads), c.items);
}

INSTANTIATE_TEST_SUITE_P(Sse, StreamTest, testing::ValuesIn(STREAM_CASES),
                         [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// finish() is left out on purpose of the check: the comment must be there once its own line ends,
// while the data line waits for the empty line that closes its event.
TEST(SseParser, ItemsArriveAsSoonAsTheirLineEnds) {
  std::vector<SseItem> items;
  SseParser parser([&](SseItem item) { items.push_back(std::move(item)); });
  parser.feed(": ping\ndata: a\n");
  EXPECT_EQ(items, std::vector<SseItem>{comment(" ping")});
  parser.feed("\n");
  EXPECT_EQ(items, (std::vector<SseItem>{comment(" ping"), event("message", "a")}));
}

// A CR at the end of a read must not swallow the first byte of the next read unless that is its LF.
TEST(SseParser, CrAtEndOfReadThenDataLine) {
  // The last CR follows another CR, so it is an empty line of its own and dispatches the two
  // joined data lines.
  EXPECT_EQ(parse_in_reads({"data: a\r", "data: b\r", "\r"}), std::vector<SseItem>{event("message", "a\nb")});
}

// A node that never ends its line, or its event, must not grow our memory without bound: the parser
// reports the stream once and reads nothing more of it.
TEST(SseParser, EndlessLineOrEventIsAnErrorOnce) {
  const std::string chunk(64 * 1024, 'x');
  // The first prefix makes one endless line: 16 chunks of 65536 bytes already equal 1048576, and
  // the 6 bytes of "data: " push it over. The second makes an endless event out of shorter lines.
  for (const std::string& prefix : {std::string("data: "), std::string("data: a\ndata: ")}) {
    std::vector<SseItem> items;
    SseParser parser([&](SseItem item) { items.push_back(std::move(item)); });
    parser.feed("data: small\n\n");
    for (int i = 0; i < 40; ++i) {
      // For the second prefix, a new data line starts after every even chunk, so a line holds only
      // two chunks, 131072 bytes. No single line comes near the limit; the joined data crosses it.
      parser.feed(i == 0 ? prefix : (prefix.size() > 6 && i % 2 == 0 ? chunk + "\ndata: " : chunk));
    }
    // On a healthy parser this would finish the event and deliver one more. After the error both
    // must be ignored, and finish() must not report the error again, hence exactly two items.
    parser.feed("\n\ndata: after\n\n");
    parser.finish();
    ASSERT_EQ(items.size(), 2u) << prefix;
    EXPECT_EQ(items[0], event("message", "small"));
    ASSERT_TRUE(std::holds_alternative<SseError>(items[1]));
    EXPECT_EQ(std::get<SseError>(items[1]).description, "invalid line: an event of more than 1048576 bytes");
  }
}

// Items of megabyte events in a form that a failure can print: each event's type, size, first bytes and
// the hash of its data.
std::vector<std::string> summary(const std::vector<SseItem>& items) {
  std::vector<std::string> out;
  for (const SseItem& item : items) {
    if (const auto* e = std::get_if<SseEvent>(&item)) {
      // The hash is compared only with others made in the same run, so it does not matter that its
      // value may differ between standard libraries.
      out.push_back("event " + e->type + ", " + std::to_string(e->data.size()) + " bytes " +
                    e->data.substr(0, 8) + "…, hash " + std::to_string(std::hash<std::string>{}(e->data)));
    } else if (const auto* error = std::get_if<SseError>(&item)) {
      out.push_back("error " + error->description);
    } else {
      // The cases below expect no comments or end items, so one appearing by mistake shows up as
      // this text.
      out.push_back("other item");
    }
  }
  return out;
}

// The limit is met at the byte that crosses it, so the same stream gives the same items in one read, in
// two, in the 16 KiB reads of a busy connection or a byte at a time.
TEST(SseParser, SizeLimitHoldsHoweverTheBytesArrive) {
  constexpr std::size_t MAX = SseParser::MAX_PENDING_BYTES;
  const SseItem refused = SseError{"invalid line: an event of more than 1048576 bytes"};
  // Follows most streams to show what state the parser is left in: after an event that just fits,
  // this one must come through, and after a refusal it must not.
  const std::string second = "data: second\n\n";
  // The 6 leaves room for "data: ". In the two-line case the first line leaves half plus its LF,
  // MAX/2 - 5 bytes, and the second line takes 6 + half + 5, which is MAX/2 + 5. Together that is
  // exactly MAX, and one more x goes over. So the held data counts with its LF and the new line
  // with its field name.
  const std::string half = std::string(MAX / 2 - 6, 'x');
  struct Case {
    const char* name;
    std::string stream;
    std::vector<SseItem> items;
  };
  // Two refusals do not depend on a long finished line. The unterminated one must be reported
  // without its line end ever arriving. The undecodable one is only 400,006 bytes as received but
  // decodes to 1,200,000, so the limit has to be checked again after decoding.
  const std::vector<Case> cases = {
      {"an event far too large, then another",
       "data: " + std::string(1'500'000, 'x') + "\n\n" + second,
       {refused}},
      {"a line of exactly the limit",
       "data: " + std::string(MAX - 6, 'x') + "\n\n" + second,
       {event("message", std::string(MAX - 6, 'x')), event("message", "second")}},
      {"a line one byte over the limit", "data: " + std::string(MAX - 5, 'x') + "\n\n" + second, {refused}},
      {"an unterminated line over the limit", "data: " + std::string(MAX - 5, 'x'), {refused}},
      // The data already held counts: the second line may take only what the first left.
      {"two lines that fill the limit",
       "data: " + half + "\ndata: " + half + std::string(5, 'x') + "\n\n" + second,
       {event("message", half + "\n" + half + std::string(5, 'x')), event("message", "second")}},
      {"two lines one byte over the limit",
       "data: " + half + "\ndata: " + half + std::string(6, 'x') + "\n\n" + second,
       {refused}},
      // Each broken byte becomes a three-byte replacement character once its line ends.
      {"a line that grows past the limit when decoded",
       "data: " + std::string(400'000, '\xFF') + "\n\n" + second,
       {refused}},
  };
  for (const Case& c : cases) {
    const std::string_view stream = c.stream;
    const std::vector<std::string> expected = summary(c.items);
    EXPECT_EQ(summary(parse_in_reads({stream})), expected) << c.name << ", one read";
    // The cuts fall inside the field name, just after the first data byte, in the middle of the
    // stream, and near its end, where streams that finish with the second event are split between
    // "data:" and its space. Every stream here is far longer than 9 bytes, so the subtraction
    // cannot wrap.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{7}, stream.size() / 2, stream.size() - 9}) {
      EXPECT_EQ(summary(parse_in_reads({stream.substr(0, cut), stream.substr(cut)})), expected)
          << c.name << ", cut after byte " << cut;
    }
    // 16 KiB divides the limit evenly, so for the line of exactly the limit a read ends on its
    // last byte and the LF comes in the next one. 4095 does not divide it, so there the limit is
    // met in the middle of a read.
    for (const std::size_t size : {std::size_t{1}, std::size_t{4096 - 1}, std::size_t{16 * 1024}}) {
      std::vector<std::string_view> reads;
      // substr() shortens the last read to what is left of the stream.
      for (std::size_t at = 0; at < stream.size(); at += size) reads.push_back(stream.substr(at, size));
      EXPECT_EQ(summary(parse_in_reads(reads)), expected) << c.name << ", reads of " << size << " bytes";
    }
  }
}

}  // namespace
}  // namespace orvo::events
