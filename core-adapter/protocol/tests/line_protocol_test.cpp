// The line protocol: request decoding, reply lines, the line reader, JSON
// compaction, payload decoding and the reply envelope.
#include <gtest/gtest.h>

#include "core-adapter/protocol/envelope.h"
#include "core-adapter/protocol/line_protocol.h"
#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/protocol/tests/text_channel.h"

namespace zarvo::coreadapter::protocol {
namespace {

// One line to decode and what must come out of it. When ok is false the remaining fields stay
// unread, so those rows leave them empty.
struct RequestCase {
  std::string line;
  bool ok;
  std::string id;  // the echoed id (compacted)
  std::string method;
  std::string payload;
};

// Keys match whatever their ASCII case and unknown keys are skipped. A missing method decodes as
// empty and a missing payload as "{}", while a written null payload stays "null". A bare null line
// is a valid request with no id at all; other values that are not objects are refused.
TEST(LineProtocolTest, RequestLinesDecodeByTheStandardDecoderRules) {
  const RequestCase cases[] = {
      {R"({"id":1,"method":"core.snapshot"})", true, "1", "core.snapshot", "{}"},
      {R"({"id":1.0,"method":"m","payload":{}})", true, "1.0", "m", "{}"},
      {R"({"id":123456789012345678901234567890,"method":"m"})", true, "123456789012345678901234567890", "m", "{}"},
      {R"({"ID":"x","METHOD":"a","Payload":[1]})", true, R"("x")", "a", "[1]"},
      {R"({"id":1,"method":"a","method":"b"})", true, "1", "b", "{}"},  // last duplicate wins
      {R"({"id":1,"method":"a","extra":{"deep":[1,2]}})", true, "1", "a", "{}"},
      {R"({"id":{ "k" : [ 1 , "<&>" ] },"method":"a"})", true, R"({"k":[1,"\u003c\u0026\u003e"]})", "a", "{}"},
      {R"({"id":1,"method":"a","payload":null})", true, "1", "a", "null"},
      {R"({"id":1,"mEthod":"a"})", true, "1", "a", "{}"},
      {"{\"id\":1,\"method\":\"\xC5\xBFx\"}", true, "1", "\xC5\xBFx", "{}"},
      {"{\"id\":1,\"\xC5\xBF" "tub\":2}", true, "1", "", "{}"},
      {"null", true, "", "", "{}"},
      {"", false, "", "", ""},
      {"[1]", false, "", "", ""},
      {R"("text")", false, "", "", ""},
      {R"({"id":1} x)", false, "", "", ""},
      {R"({"id":1,"method":2})", false, "", "", ""},
      {R"({"id":1,)", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = DecodeRequest(c.line);
    // Fatal on a mismatch, because the lines below read through r and need a decoded request.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    // The id is kept as raw text and never becomes a number: 1.0 stays "1.0" and thirty digits
    // keep all thirty. An absent id is tested for first, since it has no text to compact.
    EXPECT_EQ(r->id.empty() ? "" : CompactJSON(r->id.bytes), c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->payload.bytes, c.payload);
  }
}

// A surrogate pair joins into one four-byte character. A lone surrogate or a byte that is not
// UTF-8 turns into U+FFFD (EF BF BD), and the text after it is kept.
TEST(LineProtocolTest, StringLiteralsUnquoteRunsEscapesAndUTF8) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("")", ""},
      {R"("plain ascii, a long run of it")", "plain ascii, a long run of it"},
      {R"("a\nb\tc\\d\"e\/f")", "a\nb\tc\\d\"e/f"},
      {R"("\n  - DOMAIN-SUFFIX,s1.example.net,P\n")", "\n  - DOMAIN-SUFFIX,s1.example.net,P\n"},
      {R"("x\u00e9y\u4e2dz")", "x\xC3\xA9y\xE4\xB8\xADz"},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},  // a lone surrogate
      {"\"ab\xC3\xA9xy\"", "ab\xC3\xA9xy"},
      {"\"ab\xFFxy\"", "ab\xEF\xBF\xBDxy"},  // not UTF-8
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(UnquoteJSON(in), want) << in;
}

// The string scanner steps over plain bytes eight at a time: a quote, a
// backslash or a control byte at any position, on either side of a word's
// end, is still seen.
TEST(LineProtocolTest, StringScanSeesEveryByteThatEndsAPlainRun) {
  // Lengths 0 to 24 cover runs shorter than one eight-byte step, exact multiples of it up to three
  // steps, and the remainders in between.
  for (size_t len = 0; len <= 24; ++len) {
    const std::string plain(len, 'a');
    EXPECT_TRUE(CheckJSON("[\"" + plain + "\"]")) << len;
    // Bytes from 0x7F upwards do not end a run. Even the lone 0xFF passes here: CheckJSON judges
    // syntax only, and replacing bad UTF-8 is left to UnquoteJSON.
    EXPECT_TRUE(CheckJSON("[\"" + plain + "\xC3\xA9\xFF\x7F" + plain + "\"]")) << len;
    for (size_t at = 0; at < len; ++at) {
      // A fresh copy for each position; the tries below overwrite the same byte in turn, so their
      // order matters up to the insert.
      std::string text = plain;
      SCOPED_TRACE(testing::Message() << "length " << len << " at " << at);
      text[at] = '"';  // ends the string early: the rest is no JSON
      EXPECT_FALSE(CheckJSON("[\"" + text + "\"]"));
      text[at] = '\x1f';
      EXPECT_FALSE(CheckJSON("[\"" + text + "\"]"));
      text[at] = '\\';  // escapes the next byte: "\a" is no escape, "\"" leaves the string open
      EXPECT_FALSE(CheckJSON("[\"" + text + "\"]"));
      // The backslash is still at this position, so the added n completes the escape \n and the
      // text is valid again, also when the backslash was the last byte.
      text.insert(at + 1, "n");
      EXPECT_TRUE(CheckJSON("[\"" + text + "\"]"));
    }
  }
}

// Replies are compared as whole text, so the key order counts too. An empty id is written as null,
// and a failure carries "error" with no "data" key. Id and data are compacted on the way in: "[1,
// 2.50]" loses its space but keeps the digits 2.50.
TEST(LineProtocolTest, ResponseKeysAndForms) {
  EXPECT_EQ(EncodeResponse({}, false, {}, APIError{"INVALID_REQUEST", "IPC 请求不是合法 JSON", false}),
            R"({"id":null,"ok":false,"error":{"code":"INVALID_REQUEST","message":"IPC 请求不是合法 JSON","retryable":false}})");
  EXPECT_EQ(EncodeResponse(RawJSON{"[1, 2.50]"}, true, RawJSON{"{ \"a\" : \"\xE2\x80\xA8\" }"}, std::nullopt),
            R"({"id":[1,2.50],"ok":true,"data":{"a":"\u2028"}})");
}

// The texts are matched exactly. Input that stops early ("tru") gives the end-of-input text, while
// a wrong byte ("trUe") is named with the place it was met. In "01" the 0 is already a complete
// value, so the 1 counts as text after it.
TEST(LineProtocolTest, DecoderErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{", "unexpected end of JSON input"},
      {"{]", "invalid character ']' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b")", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"01", "invalid character '1' after top-level value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"\"\x01\"", "invalid character '\\x01' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {std::string(10001, '['), "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the row of 10001 brackets does not flood a failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = CheckJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  // Depth 10000 is the last one accepted; the row above with 10001 open brackets fails on depth
  // before its missing ends can matter.
  EXPECT_TRUE(CheckJSON(std::string(10000, '[') + std::string(10000, ']')));
}

TEST(LineProtocolTest, PayloadLimitsAndTrailingText) {
  std::string mode;
  // Each field pairs a key with the place its value goes, so mode has to outlive the decode calls
  // below.
  const JSONField fields[] = {{"mode", &mode}};
  // Exactly the limit decodes; one byte more is refused before decoding.
  std::string big = R"({"mode":"x","pad":")";
  // The 2 leaves room for the closing quote and brace, which brings the total to exactly
  // kMaxPayload.
  big += std::string(kMaxPayload - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxPayload);
  EXPECT_TRUE(decodePayload(big, "r", fields));
  // The added space keeps the JSON valid, so only the size can be the reason for the refusal.
  auto over = decodePayload(big + " ", "r", fields);
  ASSERT_FALSE(over);
  EXPECT_EQ(OwnAPIError(over.error())->code, "REQUEST_TOO_LARGE");
  EXPECT_EQ(over.error().Text(), "请求超过上限");

  // Each object is valid alone; it is the second value after the first that is refused.
  auto two = decodePayload("{} {}", "r", fields);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "JSON 参数包含多余内容");
  // An empty payload is accepted with nothing to decode, whereas a truncated one is an error. The
  // "r" passed in is the type name that shows up as "r.mode" in the mismatch text.
  EXPECT_TRUE(decodePayload("", "r", fields));
  EXPECT_EQ(decodePayload("{\"mode\":", "r", fields).error().Text(), "JSON 参数错误：unexpected EOF");
  EXPECT_EQ(decodePayload("{\"mode\":5}", "r", fields).error().Text(),
            "JSON 参数错误：json: cannot unmarshal number into Go struct field r.mode of type string");
}

TEST(LineProtocolTest, LinesEndAtLFWithCRDroppedAndALastLineWithoutEnd) {
  // With the default chunk of 7, the first read ends after the c and the second starts at the CR,
  // so the line "c\rd" is put together from two reads. Its CR stays because no LF follows it.
  TextChannel ch("a\r\nb\n\nc\rd\nlast");
  LineReader r(ch, 16);
  std::vector<std::string> lines;
  while (true) {
    // Next answers on two levels: a failed result is a read or limit error, an empty optional
    // inside a good result is the end of the text. An empty line is therefore not mistaken for the
    // end.
    auto l = r.Next();
    ASSERT_TRUE(l);
    if (!*l) break;
    lines.push_back(**l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\rd", "last"}));
}

// Passes reads through to a text, noting what its reader holds at each.
class WatchedChannel final : public platform::ByteChannel {
 public:
  WatchedChannel(std::string text, size_t chunk) : in_(std::move(text), chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Noted before the read is passed on, so the first entry shows what the reader held before any
    // byte arrived.
    if (reader) held.push_back(reader->Held());
    return in_.Read(buf);
  }
  Result<void> WriteAll(std::string_view b) override { return in_.WriteAll(b); }
  void Close() override {}
  // Not owned, and set after construction because the reader itself needs the channel first. While
  // it is null, reads pass through unrecorded.
  const LineReader* reader = nullptr;
  std::vector<size_t> held;

 private:
  TextChannel in_;
};

TEST(LineProtocolTest, TheBufferIsTakenOnFirstDataAndALargeOneGivenBack) {
  struct Case {
    std::string name, text;
    // chunk is the most one read hands out; held_after is what the reader still holds once the
    // text has ended.
    size_t chunk, lines, held_after;
  };
  const size_t first = 64 * 1024;  // what every connection with data keeps
  const Case cases[] = {
      {"no data", "", 7, 0, 0},
      {"a small request", "{}\n{}\n", 7, 2, first},
      {"a large line", std::string(600 * 1024, 'x') + "\n{}\n", first, 2, first},
      {"a large line without its end", std::string(600 * 1024, 'x'), first, 1, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new 1 MiB budget per case: enough for the 600 KiB lines, and no charge can carry over from
    // the case before.
    ByteBudget budget(1 << 20);
    WatchedChannel ch(c.text, c.chunk);
    LineReader r(ch, kMaxRequestLine, &budget);
    ch.reader = &r;
    size_t lines = 0;
    while (true) {
      auto l = r.Next();
      ASSERT_TRUE(l);
      if (!*l) break;
      ++lines;
    }
    EXPECT_EQ(lines, c.lines);
    // Even a text without data causes one read, the one that finds the end; front() below relies
    // on that entry.
    ASSERT_FALSE(ch.held.empty());
    EXPECT_EQ(ch.held.front(), 0u);  // nothing before the first byte
    EXPECT_EQ(r.Held(), c.held_after);
    // Zero even where the reader still holds its first 64 KiB, so the buffer it keeps is not
    // charged to the budget.
    EXPECT_EQ(budget.Held(), 0u);
  }
}

// With a limit of 64, 63 characters and their LF just fit. 64 characters are refused with or
// without an LF, since there is no room left for the line end.
TEST(LineProtocolTest, LineLimitCountsTheLineEndAndIsEnforcedWhileReading) {
  const size_t limit = 64;
  {
    // A chunk of 1000 is larger than the whole text, so the size of each read is decided by the
    // reader's own request.
    TextChannel ch(std::string(limit - 1, 'x') + "\n" + "y\n", 1000);
    LineReader r(ch, limit);
    EXPECT_EQ(r.Next()->value().size(), limit - 1);
    EXPECT_EQ(r.Next()->value(), "y");
  }
  {
    TextChannel ch(std::string(limit, 'x') + "\n", 1000);
    LineReader r(ch, limit);
    EXPECT_FALSE(r.Next());
    EXPECT_LE(ch.max_read_, limit);  // never asked for more than fits
  }
  {
    TextChannel ch(std::string(limit, 'x'), 1000);  // unterminated, as long as the limit
    LineReader r(ch, limit);
    EXPECT_FALSE(r.Next());
  }
}

// Only white space outside strings is dropped. U+2028 and U+2029 are escaped, but U+2027, which
// differs in its last byte alone, is kept. The "<>" row is no JSON and still comes through, so
// compaction does not check its input.
TEST(LineProtocolTest, CompactKeepsStringsAndEscapesHTML) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" { \"a\" : [ 1 ,\t2 ]\r\n} ", R"({"a":[1,2]})"},
      {R"({"s":" keep  <b>&amp; "})", R"({"s":" keep  \u003cb\u003e\u0026amp; "})"},
      {R"(["q\" < ", "\\", "x"])", R"(["q\" \u003c ","\\","x"])"},
      {"[\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7\"]", "[\"\\u2028\\u2029\xE2\x80\xA7\"]"},
      {"<>", "<>"},  // outside strings nothing is escaped
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CompactJSON(in), want) << in;
    std::string out = "prefix:";
    // The appending form must leave what the string already holds untouched.
    AppendCompactJSON(out, in);
    EXPECT_EQ(out, "prefix:" + want);
  }
}

// A wrapped API error loses its code and its retryable mark: the reply says CORE_ERROR and false,
// and only the joined text "outer: inner" survives. A success with empty data leaves out the
// "data" key.
TEST(LineProtocolTest, OnlyTheErrorItselfIsAnAPIError) {
  Error api = NewAPIError("X", "inner", true);
  EXPECT_EQ(encodeReply(envelopeOf(Fail(api))), R"({"ok":false,"error":{"code":"X","message":"inner","retryable":true}})");
  EXPECT_EQ(encodeReply(envelopeOf(Fail(Errorf("outer: {}", api)))),
            R"({"ok":false,"error":{"code":"CORE_ERROR","message":"outer: inner","retryable":false}})");
  EXPECT_EQ(encodeReply(envelopeOf(RawJSON{})), R"({"ok":true})");
}

}  // namespace
}  // namespace zarvo::coreadapter::protocol
