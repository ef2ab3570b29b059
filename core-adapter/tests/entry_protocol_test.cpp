// The line protocol, payload decoding, the reply envelope and the
// dispatcher's checks, on the core object itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core-adapter/dispatch.h"
#include "core-adapter/engine.h"
#include "core-adapter/line_protocol.h"
#include "core-adapter/route_mode.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/constant/path/path.h"
#include "engine/constant/version.h"

namespace zarvo::coreadapter {
namespace {

using testing::TempDir;

struct RequestCase {
  std::string line;
  bool ok;
  std::string id;  // the echoed id (compacted)
  std::string method;
  std::string payload;
};

TEST(EntryProtocolTest, RequestLinesDecodeByTheStandardDecoderRules) {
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
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->id.empty() ? "" : CompactJSON(r->id.bytes), c.id);
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->payload.bytes, c.payload);
  }
}

TEST(EntryProtocolTest, ResponseKeysAndForms) {
  EXPECT_EQ(EncodeResponse({}, false, {}, APIError{"INVALID_REQUEST", "IPC 请求不是合法 JSON", false}),
            R"({"id":null,"ok":false,"error":{"code":"INVALID_REQUEST","message":"IPC 请求不是合法 JSON","retryable":false}})");
  EXPECT_EQ(EncodeResponse(RawJSON{"[1, 2.50]"}, true, RawJSON{"{ \"a\" : \"\xE2\x80\xA8\" }"}, std::nullopt),
            R"({"id":[1,2.50],"ok":true,"data":{"a":"\u2028"}})");
}

TEST(EntryProtocolTest, DecoderErrorTexts) {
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
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = CheckJSON(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  EXPECT_TRUE(CheckJSON(std::string(10000, '[') + std::string(10000, ']')));
}

TEST(EntryProtocolTest, PayloadLimitsAndTrailingText) {
  std::string mode;
  const JSONField fields[] = {{"mode", &mode}};
  // Exactly the limit decodes; one byte more is refused before decoding.
  std::string big = R"({"mode":"x","pad":")";
  big += std::string(kMaxPayload - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), kMaxPayload);
  EXPECT_TRUE(decodePayload(big, "r", fields));
  auto over = decodePayload(big + " ", "r", fields);
  ASSERT_FALSE(over);
  EXPECT_EQ(OwnAPIError(over.error())->code, "REQUEST_TOO_LARGE");
  EXPECT_EQ(over.error().Text(), "请求超过上限");

  auto two = decodePayload("{} {}", "r", fields);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Text(), "JSON 参数包含多余内容");
  EXPECT_TRUE(decodePayload("", "r", fields));
  EXPECT_EQ(decodePayload("{\"mode\":", "r", fields).error().Text(), "JSON 参数错误：unexpected EOF");
  EXPECT_EQ(decodePayload("{\"mode\":5}", "r", fields).error().Text(),
            "JSON 参数错误：json: cannot unmarshal number into Go struct field r.mode of type string");
}

// A channel over a fixed text, handed out in small reads.
class TextChannel final : public platform::ByteChannel {
 public:
  explicit TextChannel(std::string text, size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    max_read_ = std::max(max_read_, buf.size());
    return n;
  }
  Result<void> WriteAll(std::string_view b) override {
    written_ += b;
    return {};
  }
  void Close() override {}
  std::string written_;
  size_t max_read_ = 0;

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(EntryProtocolTest, LinesEndAtLFWithCRDroppedAndALastLineWithoutEnd) {
  TextChannel ch("a\r\nb\n\nc\rd\nlast");
  LineReader r(ch, 16);
  std::vector<std::string> lines;
  while (true) {
    auto l = r.Next();
    ASSERT_TRUE(l);
    if (!*l) break;
    lines.push_back(**l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c\rd", "last"}));
}

TEST(EntryProtocolTest, LineLimitCountsTheLineEndAndIsEnforcedWhileReading) {
  const size_t limit = 64;
  {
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

TEST(EntryProtocolTest, CompactKeepsStringsAndEscapesHTML) {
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
    AppendCompactJSON(out, in);
    EXPECT_EQ(out, "prefix:" + want);
  }
}

TEST(EntryProtocolTest, StdioChannelRefusesHostMethods) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path + "/core"));
  TextChannel ch(
      "{\"id\":1,\"method\":\"host.exportState\"}\n{\"id\":2,\"method\":\"host.restoreState\"}\n"
      "{\"id\":3,\"method\":\"host.shutdown\"}\n{\"id\":4,\"method\":\"core.desktopExit\"}\n"
      "{\"id\":5,\"method\":\"core.mode\"}\n");
  Serve(ch, engine, {});
  EXPECT_EQ(ch.written_,
            R"({"id":1,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主交接命令","retryable":false}})"
            "\n"
            R"({"id":2,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主交接命令","retryable":false}})"
            "\n"
            R"({"id":3,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主退出命令","retryable":false}})"
            "\n"
            R"({"id":4,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主退出命令","retryable":false}})"
            "\n"
            R"({"id":5,"ok":false,"error":{"code":"NOT_IMPLEMENTED","message":"内核尚未实现此方法：core.mode","retryable":false}})"
            "\n");
}

TEST(EntryProtocolTest, HostShutdownRefusedKeepsServingAndSuccessClosesOnce) {
  Engine engine;  // not initialised: core.stop is refused
  int closed = 0;
  TextChannel ch("{\"id\":1,\"method\":\"host.shutdown\"}\n{\"id\":2,\"method\":\"dns.query\"}\n");
  Serve(ch, engine, [&] { ++closed; });
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(ch.written_,
            R"({"id":1,"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})"
            "\n"
            R"({"id":2,"ok":false,"error":{"code":"NOT_IMPLEMENTED","message":"内核尚未实现此方法：dns.query","retryable":false}})"
            "\n");

  TempDir dir;
  ASSERT_TRUE(engine.Initialize(dir.path));
  TextChannel ch2("{\"id\":\"s\",\"method\":\"host.shutdown\"}\n{\"id\":2,\"method\":\"core.snapshot\"}\n");
  Serve(ch2, engine, [&] { ++closed; });
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(ch2.written_, "{\"id\":\"s\",\"ok\":true,\"data\":{\"pid\":" + std::to_string(::getpid()) +
                              ",\"stopped\":true}}\n");  // nothing served after the stop
}

TEST(EntryProtocolTest, InitializeHandsTheEngineItsHomeAndVersion) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path));
  EXPECT_EQ(path::Path().HomeDir(), std::filesystem::absolute(dir.path).lexically_normal().string());
  EXPECT_EQ(constant::EngineVersion(), "v1.19.34");
  // The engine's relative paths (providers' copies) now land in the data folder.
  EXPECT_EQ(path::Path().Resolve("providers/a.yaml"), path::Path().HomeDir() + "/providers/a.yaml");
}

TEST(EntryProtocolTest, DispatcherChecksInOrder) {
  Engine engine;
  EXPECT_EQ(engine.Invoke("core.snapshot", "{}"),
            R"({"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})");
  EXPECT_EQ(engine.Invoke("updates.progress", "{}"),
            R"({"ok":false,"error":{"code":"NOT_IMPLEMENTED","message":"内核尚未实现此方法：updates.progress","retryable":false}})");
  EXPECT_EQ(engine.Invoke("updates.check", "{}"),
            R"({"ok":false,"error":{"code":"NOT_INITIALIZED","message":"内核尚未初始化","retryable":false}})");
  TempDir dir;
  ASSERT_TRUE(engine.Initialize(dir.path));
  EXPECT_EQ(engine.Invoke("Core.Snapshot", "{}"),
            R"({"ok":false,"error":{"code":"UNKNOWN_METHOD","message":"不支持的内核方法：Core.Snapshot","retryable":false}})");
  EXPECT_EQ(engine.Invoke("records.get", R"({"kind":"x"})"),
            R"({"ok":false,"error":{"code":"UNSUPPORTED_CAPABILITY","message":"不支持此记录类型","retryable":false}})");
  EXPECT_EQ(engine.Invoke("logs.get", R"({"pageSize":"1"})"),
            R"({"ok":false,"error":{"code":"INVALID_REQUEST","message":"JSON 参数错误：json: cannot unmarshal string into Go struct field logsRequest.pageSize of type int","retryable":false}})");
}

TEST(EntryProtocolTest, AFaultBecomesCorePanicAndTheCoreGoesOn) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path));
  engine.SetFaultMethodForTest("core.snapshot");
  EXPECT_EQ(engine.Invoke("core.snapshot", "{}"),
            R"({"ok":false,"error":{"code":"CORE_PANIC","message":"内核调用异常，现有连接状态请重新查询","retryable":true}})");
  // The main lock was released: a locked method runs.
  EXPECT_NE(engine.Invoke("core.stop", "{}").find("\"ok\":true"), std::string::npos);
  auto records = engine.Log().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().Level, "error");
  EXPECT_EQ(records.back().Message, "core.snapshot 调用出现异常");
}

TEST(EntryProtocolTest, OnlyTheErrorItselfIsAnAPIError) {
  Error api = NewAPIError("X", "inner", true);
  EXPECT_EQ(encodeReply(envelopeOf(Fail(api))), R"({"ok":false,"error":{"code":"X","message":"inner","retryable":true}})");
  EXPECT_EQ(encodeReply(envelopeOf(Fail(Errorf("outer: {}", api)))),
            R"({"ok":false,"error":{"code":"CORE_ERROR","message":"outer: inner","retryable":false}})");
  EXPECT_EQ(encodeReply(envelopeOf(RawJSON{})), R"({"ok":true})");
}

TEST(EntryProtocolTest, InitializeRules) {
  TempDir dir;
  Engine e;
  auto early = e.RecoverSystemProxy();
  ASSERT_FALSE(early);
  EXPECT_EQ(OwnAPIError(early.error())->code, "NOT_INITIALIZED");
  auto empty = e.Initialize("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(OwnAPIError(empty.error())->code, "INVALID_DIRECTORY");
  std::string nested = dir.path + "/a/b/core";
  ASSERT_TRUE(e.Initialize(nested));
  EXPECT_EQ(std::filesystem::status(nested).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir.path + "/a").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::is_directory(nested + "/providers"));
  EXPECT_TRUE(e.Initialize(nested + "/"));
  EXPECT_TRUE(e.RecoverSystemProxy());  // nothing to restore on this system
  auto other = e.Initialize(dir.path + "/other");
  ASSERT_FALSE(other);
  EXPECT_EQ(OwnAPIError(other.error())->code, "ALREADY_INITIALIZED");

  // A damaged settings file stops the initialisation and leaves no folder set.
  std::filesystem::create_directories(dir.path + "/bad");
  std::ofstream(dir.path + "/bad/core-settings.json") << "{\"testTimeout\":";
  Engine bad;
  EXPECT_FALSE(bad.Initialize(dir.path + "/bad"));
  EXPECT_EQ(bad.DataDir(), "");
}

TEST(EntryProtocolTest, SavedRouteMode) {
  TempDir dir;
  struct Case {
    std::optional<std::string> file;
    std::string mode;
    std::string error;
  } cases[] = {
      {std::nullopt, "", ""},
      {R"({"mode":"global"})", "global", ""},
      {R"({"MODE":"direct","x":1})", "direct", ""},
      {R"({"mode":"Global"})", "", "保存的出站模式无效"},
      {R"({"mode":""})", "", "保存的出站模式无效"},
      {R"({"mode":1})", "", "保存的出站模式无法读取"},
      {"{", "", "保存的出站模式无法读取"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path + "/route-mode.json");
    if (c.file) std::ofstream(dir.path + "/route-mode.json") << *c.file;
    auto r = readRouteMode(dir.path);
    SCOPED_TRACE(c.file.value_or("(none)"));
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.mode);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(OwnAPIError(r.error())->code, "STORAGE_ERROR");
    }
  }
  // A saved mode is the core's mode; a damaged one leaves "rule" and a warning.
  std::ofstream(dir.path + "/route-mode.json") << R"({"mode":"global"})";
  Engine e;
  ASSERT_TRUE(e.Initialize(dir.path));
  EXPECT_NE(e.Invoke("core.snapshot", "").find("\"mode\":\"global\""), std::string::npos);
  TempDir dir2;
  std::ofstream(dir2.path + "/route-mode.json") << "garbage";
  Engine e2;
  ASSERT_TRUE(e2.Initialize(dir2.path));
  EXPECT_NE(e2.Invoke("core.snapshot", "").find("\"mode\":\"rule\""), std::string::npos);
  auto logs = e2.Log().records();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "warning");
  EXPECT_EQ(logs[0].Message, "保存的出站模式无法读取");
}

TEST(EntryProtocolTest, InstanceIdentifiers) {
  EXPECT_EQ(NewInstanceID().size(), 32u);
  EXPECT_NE(NewInstanceID(), NewInstanceID());
  EXPECT_NE(NewInstanceIDFallback(), NewInstanceIDFallback());
}

}  // namespace
}  // namespace zarvo::coreadapter
