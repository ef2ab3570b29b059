// Configuration values, request shaping, padding and browser headers.
#include <gtest/gtest.h>

#include <set>

#include "engine/transport/xhttp/config.h"

namespace zarvo::xhttp {
namespace {

TEST(XHTTPConfig, ParseRange) {
  const struct {
    std::string value, def;
    std::optional<Range> want;
    std::string err;
  } cases[] = {
      {"", "100-1000", Range{100, 1000}, ""},
      {" 7 ", "1", Range{7, 7}, ""},
      {"", "30", Range{30, 30}, ""},
      {"0-5", "1", Range{0, 5}, ""},
      {" 2 - 9 ", "1", Range{2, 9}, ""},
      {"5-3", "1", std::nullopt, "invalid range: 5-3"},
      {"-5", "1", std::nullopt, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1-2-3", "1", std::nullopt, "invalid range: 1-2-3"},
      {"a-b", "1", std::nullopt, "strconv.ParseInt: parsing \"a\": invalid syntax"},
      // A bad non-empty value never falls back to the default.
      {"x", "30", std::nullopt, "strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = ParseRange(c.value, c.def);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
}

TEST(XHTTPConfig, NormalisedValues) {
  Config c;
  c.ScMaxEachPostBytes = "0";
  EXPECT_EQ(c.GetNormalizedScMaxEachPostBytes().error().Text(),
            "invalid sc-max-each-post-bytes: must be greater than zero");
  c.ScMaxEachPostBytes = "0-5";
  EXPECT_EQ(*c.GetNormalizedScMaxEachPostBytes(), (Range{0, 5}));
  c.XPaddingBytes = "9-1";
  EXPECT_EQ(c.GetNormalizedXPaddingBytes().error().Text(), "invalid x-padding-bytes: invalid range: 9-1");

  Config chunk;
  chunk.UplinkChunkSize = "10-20";
  EXPECT_EQ(*chunk.GetNormalizedUplinkChunkSize(), (Range{64, 64}));
  chunk.UplinkChunkSize = "0";
  chunk.UplinkDataPlacement = "cookie";
  EXPECT_EQ(*chunk.GetNormalizedUplinkChunkSize(), (Range{2048, 3072}));
  chunk.UplinkDataPlacement = "header";
  EXPECT_EQ(*chunk.GetNormalizedUplinkChunkSize(), (Range{3072, 4096}));
  chunk.UplinkDataPlacement = "";
  EXPECT_EQ(*chunk.GetNormalizedUplinkChunkSize(), (Range{1000000, 1000000}));
}

TEST(XHTTPConfig, NormalizedPath) {
  Config c;
  c.Path = "up";
  EXPECT_EQ(c.NormalizedPath(), "/up/");
  c.SessionPlacement = "header";
  c.SeqPlacement = "header";
  EXPECT_EQ(c.NormalizedPath(), "/up");
  c.Path = "";
  EXPECT_EQ(c.NormalizedPath(), "/");
}

TEST(XHTTPConfig, SessionTables) {
  const struct {
    std::string table, length, err;
  } cases[] = {
      {"hex", "4", "session-table or session-length is too small"},
      {"hex", "", ""},
      {"number", "0-12", "session-length must be greater than 0"},
      {"abcdefghijklmnopqrstuvwxyz\xc3\xa9", "", "session-table must contain only ASCII characters"},
      {"uuid", "", ""},
      {"", "", ""},
      // The room check comes first and does not overflow on long lengths.
      {"Base62", "1-100000", ""},
      // A one-letter table over a long range is counted, not walked.
      {"a", "1-9000000000000000000", ""},
      {"a", "1-3000", "session-table or session-length is too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.length);
    Config cfg;
    cfg.SessionTable = c.table;
    cfg.SessionLength = c.length;
    auto g = cfg.GetGenerateSessionID();
    if (!c.err.empty()) {
      ASSERT_FALSE(g);
      EXPECT_EQ(g.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(g) << g.error().Text();
  }
  Config hex;
  auto g = hex.GetGenerateSessionID();
  std::string id = (*g)();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  Config named;
  named.SessionTable = "number";
  named.SessionLength = "12";
  auto n = (*named.GetGenerateSessionID())();
  EXPECT_EQ(n.size(), 12u);
  EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
}

class FakeServerRequest final : public http::ServerRequest {
 public:
  async::Context Context() const override { return async::Context::Background(); }
  async::Task<Result<size_t>> ReadBody(net::Bytes) override { co_return Fail(errs::EOF_()); }
};

TEST(XHTTPConfig, MetaPlacementRoundTrip) {
  const struct {
    std::string session, seq, wantTarget;
  } cases[] = {
      {"path", "path", "/up/abc/7"},
      {"query", "query", "/up?x_seq=7&x_session=abc"},
      {"path", "header", "/up/abc"},
      {"cookie", "cookie", "/up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session + " " + c.seq);
    Config cfg;
    cfg.Path = "/up";
    cfg.SessionPlacement = c.session;
    cfg.SeqPlacement = c.seq;
    Request req;
    req.path = cfg.NormalizedPath();
    ApplyMetaToRequest(cfg, req, "abc", "7");
    EXPECT_EQ(req.Target(), c.wantTarget);
    FakeServerRequest sr;
    sr.Path = req.path;
    sr.RawQuery = req.rawQuery;
    sr.Headers = req.header;
    if (!req.cookies.empty()) sr.Headers.emplace_back("Cookie", CookieHeader(req.cookies));
    auto [session, seq] = ExtractMetaFromRequest(cfg, sr, cfg.NormalizedPath());
    EXPECT_EQ(session, "abc");
    EXPECT_EQ(seq, "7");
  }
  // Session in the path, sequence in a header: /up/ alone has no session.
  Config cfg;
  cfg.Path = "/up";
  cfg.SeqPlacement = "header";
  FakeServerRequest sr;
  sr.Path = "/up/";
  EXPECT_EQ(ExtractMetaFromRequest(cfg, sr, "/up/").first, "");
}

TEST(XHTTPConfig, PacketPayloadInHeadersAndCookies) {
  for (std::string placement : {"header", "cookie"}) {
    SCOPED_TRACE(placement);
    Config cfg;
    cfg.UplinkDataPlacement = placement;
    cfg.UplinkDataKey = "x_data";
    cfg.UplinkChunkSize = "64";
    std::string payload(300, '\xfe');
    Request req;
    req.path = cfg.NormalizedPath();
    ASSERT_TRUE(FillPacketRequest(cfg, req, "s", "0", payload));
    EXPECT_EQ(req.contentLength, 0);
    http::Header h = req.header;
    if (!req.cookies.empty()) h.emplace_back("Cookie", CookieHeader(req.cookies));
    auto got = placement == "header" ? DecodeHeaderChunks(h, "x_data") : DecodeCookieChunks(h, "x_data");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
  }
  http::Header bad = {{"X_data-0", "!!"}};
  EXPECT_EQ(DecodeHeaderChunks(bad, "x_data").error().Text(), "invalid base64 in header's payload");
}

TEST(XHTTPConfig, Padding) {
  Config cfg;
  std::string t = GeneratePadding("tokenish", 100);
  EXPECT_LE(std::abs(static_cast<int64_t>(HuffmanSize(t)) - 100), 2) << t;
  EXPECT_TRUE(IsPaddingValid(cfg, t, 100, 100, "tokenish"));
  EXPECT_EQ(GeneratePadding("", 5), "XXXXX");
  EXPECT_EQ(GeneratePadding("repeat-x", 0), "");
  EXPECT_FALSE(IsPaddingValid(cfg, "", 0, 0, ""));
  EXPECT_TRUE(IsPaddingValid(cfg, std::string(100, 'X'), 0, 0, ""));  // the default range
  EXPECT_FALSE(IsPaddingValid(cfg, std::string(99, 'X'), 0, 0, ""));
  // Code lengths of RFC 7541: "0" 5 bits, "X" 8, "Z" 8, "\0" 13.
  EXPECT_EQ(HuffmanSize("00000000"), 5u);
  EXPECT_EQ(HuffmanSize("XZ"), 2u);
  EXPECT_EQ(HuffmanSize(std::string(8, '\0')), 13u);

  // The streaming request's padding rides in the Referer's query.
  Request req;
  req.host = "h.example";
  req.path = "/x/";
  ASSERT_TRUE(FillStreamRequest(cfg, req, "sid"));
  std::string ref = HeaderGet(req.header, "Referer");
  EXPECT_TRUE(ref.starts_with("https://h.example/x/?x_padding=XXX")) << ref;
  EXPECT_EQ(req.path, "/x/sid");
}

TEST(XHTTPBrowser, VersionsAndBrands) {
  const int64_t day = 20466;  // 2026-01-13
  EXPECT_EQ(ChromeVersionAt(day, 0), 143);
  EXPECT_EQ(ChromeVersionAt(day + 35, 0), 144);
  EXPECT_EQ(GetGreasedChUa(144, "chrome"),
            "\"Not(A:Brand\";v=\"8\", \"Chromium\";v=\"144\", \"Google Chrome\";v=\"144\"");
  // 145 mod 6 = 1: the order 0, 2, 1.
  EXPECT_EQ(GetGreasedChUa(145, "edge"),
            "\"Not:A-Brand\";v=\"99\", \"Microsoft Edge\";v=\"145\", \"Chromium\";v=\"145\"");
}

TEST(XHTTPBrowser, HeaderSets) {
  http::Header none;
  TryDefaultHeadersWith(none, "fetch");
  EXPECT_TRUE(HeaderGet(none, "User-Agent").find("Chrome/") != std::string::npos);
  EXPECT_TRUE(std::any_of(none.begin(), none.end(), [](auto& kv) { return kv.first == "Sec-CH-UA"; }));
  EXPECT_EQ(HeaderGet(none, "Sec-Fetch-Mode"), "cors");

  for (std::string ua : {"Chrome", ""}) {
    http::Header h = {{"User-Agent", ua}};
    TryDefaultHeadersWith(h, "fetch");
    EXPECT_EQ(h.size(), 1u) << ua;
  }
  http::Header kept = {{"User-Agent", "firefox"}, {"Priority", "u=9"}, {"Sec-Fetch-Mode", "x"}};
  TryDefaultHeadersWith(kept, "fetch");
  EXPECT_EQ(HeaderGet(kept, "Priority"), "u=9");
  EXPECT_EQ(HeaderGet(kept, "Sec-Fetch-Mode"), "cors");
  EXPECT_TRUE(HeaderGet(kept, "User-Agent").find("Firefox/") != std::string::npos);

  http::Header lib = {{"User-Agent", std::string(kLibraryDefaultUA)}};
  TryDefaultHeadersWith(lib, "fetch");
  EXPECT_TRUE(lib.empty());
}

}  // namespace
}  // namespace zarvo::xhttp
