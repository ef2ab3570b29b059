// XHTTP configuration values and request shaping.
#include "engine/transport/xhttp/config.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "engine/common/text/encoding.h"
#include "engine/common/url/url.h"
#include "engine/common/utils/utils.h"

namespace zarvo::xhttp {

namespace {

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string LowerStr(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || r.ptr != t.data() + t.size()) {
    return Fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s)));
  }
  if (r.ec == std::errc::result_out_of_range) {
    return Fail(Error(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s)));
  }
  return v;
}

Result<Range> ParseRangeText(std::string_view text) {
  std::string_view s = TrimSpace(text);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t i = s.find('-', start);
    parts.push_back(s.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  if (parts.size() == 1) {
    auto v = ParseInt(parts[0]);
    if (!v) return Fail(v.error());
    return Range{*v, *v};
  }
  if (parts.size() != 2) return Fail(Error(fmt::format("invalid range: {}", text)));
  auto a = ParseInt(TrimSpace(parts[0]));
  if (!a) return Fail(a.error());
  auto b = ParseInt(TrimSpace(parts[1]));
  if (!b) return Fail(b.error());
  if (*a < 0 || *b < *a) return Fail(Error(fmt::format("invalid range: {}", text)));
  return Range{*a, *b};
}

Result<Range> Normalized(std::string_view value, std::string_view def, std::string_view name, bool nonZero) {
  auto r = ParseRange(value, def);
  if (!r) return Fail(Errorf("invalid {}: {}", name, r.error()));
  if (nonZero && r->Max == 0) return Fail(Error(fmt::format("invalid {}: must be greater than zero", name)));
  return r;
}

// RFC 7541 Appendix B code lengths.
constexpr uint8_t kHuffLen[256] = {
    13, 23, 28, 28, 28, 28, 28, 28, 28, 24, 30, 28, 28, 30, 28, 28, 28, 28, 28, 28, 28, 28, 30, 28, 28, 28,
    28, 28, 28, 28, 28, 28, 6,  10, 10, 12, 13, 6,  8,  11, 10, 10, 8,  11, 8,  6,  6,  6,  5,  5,  5,  6,
    6,  6,  6,  6,  6,  6,  7,  8,  15, 6,  12, 10, 13, 6,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  7,
    7,  7,  7,  7,  7,  7,  7,  7,  7,  7,  8,  7,  8,  13, 19, 13, 14, 6,  15, 5,  6,  5,  6,  5,  6,  6,
    6,  5,  7,  7,  6,  6,  6,  5,  6,  7,  6,  5,  5,  6,  7,  7,  7,  7,  7,  15, 11, 14, 13, 28, 20, 22,
    20, 20, 22, 22, 22, 23, 22, 23, 23, 23, 23, 23, 24, 23, 24, 24, 22, 23, 24, 23, 23, 23, 23, 21, 22, 23,
    22, 23, 23, 24, 22, 21, 20, 22, 22, 23, 23, 21, 23, 22, 22, 24, 21, 22, 23, 23, 21, 21, 22, 21, 23, 22,
    23, 23, 20, 22, 22, 22, 23, 22, 22, 23, 26, 26, 20, 19, 22, 23, 22, 25, 26, 26, 26, 27, 27, 26, 24, 25,
    19, 21, 26, 27, 27, 26, 27, 24, 21, 21, 26, 26, 28, 27, 27, 27, 20, 24, 20, 21, 22, 21, 21, 23, 22, 22,
    25, 25, 24, 24, 26, 23, 26, 27, 26, 26, 27, 27, 27, 27, 27, 28, 27, 27, 27, 27, 27, 26};

constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// Empty on failure of the random source or for length < 1.
std::string RandStringFromCharset(int64_t length, std::string_view alphabet) {
  if (length < 1 || alphabet.empty()) return {};
  std::string out;
  out.reserve(static_cast<size_t>(length));
  const unsigned limit = 256 - 256 % alphabet.size();
  uint8_t buf[256];
  while (static_cast<int64_t>(out.size()) < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) return {};
    for (uint8_t b : buf) {
      if (b >= limit) continue;
      out.push_back(alphabet[b % alphabet.size()]);
      if (static_cast<int64_t>(out.size()) == length) break;
    }
  }
  return out;
}

void AppendToPath(std::string& path, std::string_view v) {
  if (path.empty() || path.back() != '/') path += '/';
  path += v;
}

void SetQuery(Request& req, const std::string& key, const std::string& value) {
  auto q = url::ParseQueryLenient(req.rawQuery);
  q.Set(key, value);
  req.rawQuery = q.Encode();
}

void Place(Request& req, std::string_view placement, const std::string& key, std::string_view value) {
  if (placement == "path") {
    AppendToPath(req.path, value);
  } else if (placement == "query") {
    SetQuery(req, key, std::string(value));
  } else if (placement == "cookie") {
    req.cookies.emplace_back(key, std::string(value));
  } else if (placement == "header") {
    HeaderSet(req.header, http::CanonicalHeaderKey(key), std::string(value));
  }
}

std::string ExtractOne(const Config& c, const http::ServerRequest& req, std::string_view placement,
                       const std::string& key, const std::vector<std::string>& segs, size_t seg) {
  if (placement == "path") return seg < segs.size() ? segs[seg] : std::string();
  if (placement == "query") {
    auto q = url::ParseQueryLenient(req.RawQuery);
    return q.Get(key);
  }
  if (placement == "cookie") {
    if (key.empty()) return {};
    for (auto& [k, v] : ParseCookies(req.Headers))
      if (k == key) return v;
    return {};
  }
  if (placement == "header") return HeaderGet(req.Headers, key);
  (void)c;
  return {};
}

Result<std::string> DecodeJoined(const std::string& joined) {
  auto d = text::RawURLEncoding.DecodeString(joined);
  if (!d) return Fail(d.error());
  return *d;
}

}  // namespace

int64_t Range::Rand() const {
  if (Min == Max) return Min;
  std::uniform_int_distribution<uint64_t> d(0, static_cast<uint64_t>(Max - Min));
  return Min + static_cast<int64_t>(d(Rng()));
}

Result<Range> ParseRange(std::string_view value, std::string_view def) {
  if (TrimSpace(value).empty()) return ParseRangeText(def);
  return ParseRangeText(value);
}

Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* r) {
  if (!r) return ManagerRanges{};
  ManagerRanges out;
  auto a = ParseRange(r->MaxConcurrency, "0");
  if (!a) return Fail(Errorf("invalid max-concurrency: {}", a.error()));
  auto b = ParseRange(r->MaxConnections, "0");
  if (!b) return Fail(Errorf("invalid max-connections: {}", b.error()));
  return ManagerRanges{*a, *b};
}

Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* r) {
  if (!r) return EntryRanges{};
  auto a = ParseRange(r->CMaxReuseTimes, "0");
  if (!a) return Fail(Errorf("invalid c-max-reuse-times: {}", a.error()));
  auto b = ParseRange(r->HMaxRequestTimes, "0");
  if (!b) return Fail(Errorf("invalid h-max-request-times: {}", b.error()));
  auto c = ParseRange(r->HMaxReusableSecs, "0");
  if (!c) return Fail(Errorf("invalid h-max-reusable-secs: {}", c.error()));
  return EntryRanges{*a, *b, *c};
}

std::string Config::NormalizedPath() const {
  std::string p = Path.empty() ? "/" : Path;
  if (p.front() != '/') p = "/" + p;
  if ((SessionPlacementOr() == "path" || SeqPlacementOr() == "path") && p.back() != '/') p += '/';
  return p;
}

Result<Range> Config::GetNormalizedXPaddingBytes() const {
  return Normalized(XPaddingBytes, "100-1000", "x-padding-bytes", false);
}
Result<Range> Config::GetNormalizedScMaxEachPostBytes() const {
  return Normalized(ScMaxEachPostBytes, "1000000", "sc-max-each-post-bytes", true);
}
Result<Range> Config::GetNormalizedScMinPostsIntervalMs() const {
  return Normalized(ScMinPostsIntervalMs, "30", "sc-min-posts-interval-ms", true);
}
Result<Range> Config::GetNormalizedScMaxBufferedPosts() const {
  return Normalized(ScMaxBufferedPosts, "30", "sc-max-buffered-posts", true);
}
Result<Range> Config::GetNormalizedScStreamUpServerSecs() const {
  return Normalized(ScStreamUpServerSecs, "20-80", "sc-stream-up-server-secs", false);
}
Result<Range> Config::GetNormalizedUplinkChunkSize() const {
  auto r = Normalized(UplinkChunkSize, "0", "uplink-chunk-size", false);
  if (!r) return r;
  if (r->Max != 0) return Range{std::max<int64_t>(r->Min, 64), std::max<int64_t>(r->Max, 64)};
  auto p = UplinkDataPlacementOr();
  if (p == "cookie") return Range{2048, 3072};
  if (p == "header") return Range{3072, 4096};
  return GetNormalizedScMaxEachPostBytes();
}

std::string Config::NormalizedSessionKey() const {
  if (!SessionKey.empty()) return SessionKey;
  auto p = SessionPlacementOr();
  if (p == "query" || p == "cookie") return "x_session";
  if (p == "header") return "X-Session";
  return {};
}
std::string Config::NormalizedSeqKey() const {
  if (!SeqKey.empty()) return SeqKey;
  auto p = SeqPlacementOr();
  if (p == "query" || p == "cookie") return "x_seq";
  if (p == "header") return "X-Seq";
  return {};
}

uint64_t RoomSize(uint64_t n, int64_t lo, int64_t hi, uint64_t limit) {
  lo = std::max<int64_t>(lo, 0);
  if (hi < lo) return 0;
  // One identifier per length: no need to walk a long range.
  if (n <= 1) {
    uint64_t count = n == 0 ? (lo == 0 ? 1 : 0) : static_cast<uint64_t>(hi - lo) + 1;
    return std::min(count, limit);
  }
  uint64_t total = 0;
  for (int64_t k = std::max<int64_t>(lo, 0); k <= hi; ++k) {
    uint64_t p = 1;
    for (int64_t i = 0; i < k; ++i) {
      if (n != 0 && p > limit / n) {
        p = limit;
        break;
      }
      p *= n;
      if (p >= limit) break;
    }
    if (p >= limit || total >= limit - p) return limit;
    total += p;
  }
  return total;
}

Result<std::function<std::string()>> Config::GetGenerateSessionID() const {
  if (SessionTable.empty()) {
    return std::function<std::string()>([] {
      uint8_t b[16];
      RAND_bytes(b, sizeof b);
      return text::HexEncode(std::span<const uint8_t>(b, 16));
    });
  }
  if (SessionTable == "uuid") return std::function<std::string()>([] { return utils::NewUUIDV4().String(); });
  static const std::pair<std::string_view, std::string_view> tables[] = {
      {"ALPHABET", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"Alphabet", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"alphabet", "abcdefghijklmnopqrstuvwxyz"},
      {"BASE36", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"base36", "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"Base62", "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
      {"HEX", "0123456789ABCDEF"},
      {"hex", "0123456789abcdef"},
      {"number", "0123456789"}};
  std::string alphabet = SessionTable;
  for (auto& [name, a] : tables)
    if (name == SessionTable) alphabet = std::string(a);
  auto len = ParseRange(SessionLength, "16-32");
  if (!len) return Fail(Errorf("invalid session-length: {}", len.error()));
  constexpr uint64_t kNeed = uint64_t(1) << 31;
  if (RoomSize(alphabet.size(), len->Min, len->Max, kNeed) < kNeed)
    return Fail(Error("session-table or session-length is too small"));
  if (len->Min <= 0) return Fail(Error("session-length must be greater than 0"));
  for (unsigned char ch : alphabet)
    if (ch >= 128) return Fail(Error("session-table must contain only ASCII characters"));
  Range r = *len;
  return std::function<std::string()>([alphabet, r] {
    int64_t n = r.Rand();
    std::uniform_int_distribution<size_t> d(0, alphabet.size() - 1);
    std::string out;
    for (int64_t i = 0; i < n; ++i) out.push_back(alphabet[d(Rng())]);
    return out;
  });
}

std::string Request::URLString() const {
  std::string s = scheme + "://" + host + path;
  if (!rawQuery.empty()) s += "?" + rawQuery;
  return s;
}

std::string HeaderGet(const http::Header& h, std::string_view key) {
  auto lk = LowerStr(key);
  for (auto& [k, v] : h)
    if (LowerStr(k) == lk) return v;
  return {};
}
bool HeaderHas(const http::Header& h, std::string_view key) {
  auto lk = LowerStr(key);
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return LowerStr(kv.first) == lk; });
}
void HeaderDel(http::Header& h, std::string_view key) {
  auto lk = LowerStr(key);
  std::erase_if(h, [&](const auto& kv) { return LowerStr(kv.first) == lk; });
}
void HeaderSet(http::Header& h, std::string key, std::string value) {
  auto lk = LowerStr(key);
  for (auto it = h.begin(); it != h.end(); ++it) {
    if (LowerStr(it->first) == lk) {
      it->first = std::move(key);
      it->second = std::move(value);
      auto rest =
          std::remove_if(std::next(it), h.end(), [&](const auto& kv) { return LowerStr(kv.first) == lk; });
      h.erase(rest, h.end());
      return;
    }
  }
  h.emplace_back(std::move(key), std::move(value));
}

std::vector<std::pair<std::string, std::string>> ParseCookies(const http::Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : h) {
    if (LowerStr(k) != "cookie") continue;
    std::string_view s = v;
    while (!s.empty()) {
      auto i = s.find(';');
      auto part = TrimSpace(s.substr(0, i));
      s = i == std::string_view::npos ? std::string_view() : s.substr(i + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      auto val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(val));
    }
  }
  return out;
}

std::string CookieHeader(const std::vector<std::pair<std::string, std::string>>& c) {
  std::string s;
  for (auto& [k, v] : c) {
    if (!s.empty()) s += "; ";
    s += k + "=" + v;
  }
  return s;
}

http::Header GetRequestHeader(const Config& c) {
  http::Header h;
  for (auto& [k, v] : c.Headers) h.emplace_back(http::CanonicalHeaderKey(k), v);
  TryDefaultHeadersWith(h, "fetch");
  return h;
}

namespace {
PaddingPlace RequestPaddingPlace(const Config& c) {
  if (c.XPaddingObfsMode) return {c.XPaddingPlacement, c.XPaddingKey, c.XPaddingHeader, c.XPaddingMethod};
  return {"queryInHeader", "x_padding", "Referer", ""};
}
}  // namespace

Result<void> FillStreamRequest(const Config& c, Request& req, std::string_view sessionID) {
  req.header = GetRequestHeader(c);
  auto r = c.GetNormalizedXPaddingBytes();
  if (!r) return Fail(r.error());
  ApplyXPaddingToRequest(req, r->Rand(), RequestPaddingPlace(c), req.URLString());
  ApplyMetaToRequest(c, req, sessionID, "");
  if (req.hasBody && !c.NoGRPCHeader) HeaderSet(req.header, "Content-Type", "application/grpc");
  return {};
}

Result<void> FillPacketRequest(const Config& c, Request& req, std::string_view sessionID,
                               std::string_view seq, std::string payload) {
  auto placement = c.UplinkDataPlacementOr();
  if (placement == "body" || placement == "auto") {
    req.header = GetRequestHeader(c);
    req.contentLength = static_cast<int64_t>(payload.size());
    req.body = std::move(payload);
  } else {
    req.body.clear();
    req.contentLength = 0;
    if (placement == "cookie" || placement == "header") {
      auto chunk = c.GetNormalizedUplinkChunkSize();
      if (!chunk) return Fail(chunk.error());
      req.header = GetRequestHeader(c);
      std::string enc = Base64URLEncode(payload);
      size_t pos = 0;
      for (int i = 0; pos < enc.size(); ++i) {
        auto n = static_cast<size_t>(std::max<int64_t>(chunk->Rand(), 1));
        std::string part = enc.substr(pos, n);
        pos += part.size();
        if (placement == "header") {
          HeaderSet(req.header, http::CanonicalHeaderKey(c.UplinkDataKey + "-" + std::to_string(i)), part);
        } else {
          req.cookies.emplace_back(c.UplinkDataKey + "_" + std::to_string(i), part);
        }
      }
    }
  }
  auto r = c.GetNormalizedXPaddingBytes();
  if (!r) return Fail(r.error());
  ApplyXPaddingToRequest(req, r->Rand(), RequestPaddingPlace(c), req.URLString());
  ApplyMetaToRequest(c, req, sessionID, seq);
  return {};
}

void ApplyMetaToRequest(const Config& c, Request& req, std::string_view sessionID, std::string_view seq) {
  if (!sessionID.empty()) Place(req, c.SessionPlacementOr(), c.NormalizedSessionKey(), sessionID);
  if (!seq.empty()) Place(req, c.SeqPlacementOr(), c.NormalizedSeqKey(), seq);
}

std::pair<std::string, std::string> ExtractMetaFromRequest(const Config& c, const http::ServerRequest& req,
                                                           std::string_view basePath) {
  auto sp = c.SessionPlacementOr(), qp = c.SeqPlacementOr();
  std::vector<std::string> segs;
  if (sp == "path" || qp == "path") {
    std::string_view rest = req.Path;
    if (rest.starts_with(basePath)) rest.remove_prefix(basePath.size());
    size_t start = 0;
    for (;;) {
      auto i = rest.find('/', start);
      segs.emplace_back(rest.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
      if (i == std::string_view::npos) break;
      start = i + 1;
    }
  }
  std::string session = ExtractOne(c, req, sp, c.NormalizedSessionKey(), segs, 0);
  std::string seq = ExtractOne(c, req, qp, c.NormalizedSeqKey(), segs, sp == "path" ? 1 : 0);
  return {session, seq};
}

void ApplyXPaddingToHeader(http::Header& h, int64_t n, const PaddingPlace& p, std::string_view rawURL) {
  std::string pad = GeneratePadding(p.method, n);
  if (p.placement == "header") {
    HeaderSet(h, http::CanonicalHeaderKey(p.header), pad);
  } else if (p.placement == "queryInHeader") {
    std::string u;
    if (rawURL.empty()) {
      u = "?" + p.key + "=" + pad;
    } else {
      auto parsed = url::Parse(rawURL);
      if (!parsed) return;
      parsed->raw_query.clear();
      parsed->force_query = false;
      u = parsed->String() + "?" + p.key + "=" + pad;
    }
    HeaderSet(h, http::CanonicalHeaderKey(p.header), u);
  }
}

void ApplyXPaddingToRequest(Request& req, int64_t n, const PaddingPlace& p, std::string_view rawURL) {
  if (p.placement == "header" || p.placement == "queryInHeader") {
    ApplyXPaddingToHeader(req.header, n, p, rawURL);
  } else if (p.placement == "query") {
    std::string pad = GeneratePadding(p.method, n);
    if (!rawURL.empty() && !p.key.empty() && !pad.empty()) SetQuery(req, p.key, pad);
  } else if (p.placement == "cookie") {
    std::string pad = GeneratePadding(p.method, n);
    if (!p.key.empty() && !pad.empty()) req.cookies.emplace_back(p.key, pad);
  }
}

void ApplyXPaddingToResponse(http::ResponseWriter& w, int64_t n, const PaddingPlace& p) {
  if (p.placement == "header" || p.placement == "queryInHeader") {
    ApplyXPaddingToHeader(w.Headers(), n, p, "");
  } else if (p.placement == "cookie") {
    std::string pad = GeneratePadding(p.method, n);
    if (!p.key.empty() && !pad.empty())
      w.Headers().emplace_back("Set-Cookie", p.key + "=" + pad + "; Path=/");
  }
}

std::string ExtractXPaddingFromRequest(const Config& c, const http::ServerRequest& req, bool obfs) {
  if (!obfs) {
    std::string referer = HeaderGet(req.Headers, "Referer");
    if (referer.empty() && !HeaderHas(req.Headers, "Referer")) {
      return url::ParseQueryLenient(req.RawQuery).Get("x_padding");
    }
    if (auto u = url::Parse(referer)) return u->Query().Get("x_padding");
  }
  if (!c.XPaddingKey.empty()) {
    for (auto& [k, v] : ParseCookies(req.Headers))
      if (k == c.XPaddingKey && !v.empty()) return v;
  }
  if (!c.XPaddingHeader.empty()) {
    std::string v = HeaderGet(req.Headers, c.XPaddingHeader);
    if (!v.empty()) {
      if (c.XPaddingPlacement == "header") return v;
      if (auto u = url::Parse(v)) return u->Query().Get(c.XPaddingKey);
    }
  }
  if (auto v = url::ParseQueryLenient(req.RawQuery).Get(c.XPaddingKey); !v.empty()) return v;
  return {};
}

bool IsPaddingValid(const Config& c, std::string_view padding, int64_t min, int64_t max,
                    std::string_view method) {
  if (padding.empty()) return false;
  if (max < 1) {
    if (auto r = c.GetNormalizedXPaddingBytes()) {
      min = r->Min;
      max = r->Max;
    }
  }
  if (method == "tokenish") {
    auto h = static_cast<int64_t>(HuffmanSize(padding));
    return std::max<int64_t>(min - 2, 0) <= h && h <= max + 2;
  }
  auto n = static_cast<int64_t>(padding.size());
  return min <= n && n <= max;
}

void WriteResponseHeader(const Config& c, http::ResponseWriter& w, std::string_view method,
                         const http::ServerRequest& req) {
  auto& h = w.Headers();
  std::string origin = HeaderGet(req.Headers, "Origin");
  HeaderSet(h, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin);
  if (c.SessionPlacementOr() == "cookie" || c.SeqPlacementOr() == "cookie" ||
      c.XPaddingPlacement == "cookie" || c.UplinkDataPlacementOr() == "cookie")
    HeaderSet(h, "Access-Control-Allow-Credentials", "true");
  if (method == "OPTIONS") {
    std::string m = HeaderGet(req.Headers, "Access-Control-Request-Method");
    std::string hs = HeaderGet(req.Headers, "Access-Control-Request-Headers");
    HeaderSet(h, "Access-Control-Allow-Methods", m.empty() ? "*" : m);
    HeaderSet(h, "Access-Control-Allow-Headers", hs.empty() ? "*" : hs);
  }
}

size_t HuffmanSize(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char ch : s) bits += kHuffLen[ch];
  return static_cast<size_t>((bits + 7) / 8);
}

std::string GenerateTokenishPaddingBase62(int64_t n) {
  int64_t l = std::max<int64_t>(1, (n * 10 + 7) / 8);
  std::string s = RandStringFromCharset(l, kBase62);
  if (s.empty()) return s;
  bool x = true;
  for (int i = 0; i < 150; ++i) {
    auto h = static_cast<int64_t>(HuffmanSize(s));
    if (std::abs(h - n) < 3) break;
    if (h < n) {
      s.push_back(x ? 'X' : 'Z');
      x = !x;
    } else {
      if (s.size() < 2) break;
      s.pop_back();
    }
  }
  return s;
}

std::string GeneratePadding(std::string_view method, int64_t n) {
  if (n <= 0) return {};
  if (method == "tokenish") {
    if (auto s = GenerateTokenishPaddingBase62(n); !s.empty()) return s;
  }
  return std::string(static_cast<size_t>(n), 'X');
}

std::string Base64URLEncode(std::string_view s) { return text::RawURLEncoding.EncodeToString(s); }
Result<std::string> Base64URLDecode(std::string_view s) { return DecodeJoined(std::string(s)); }

Result<std::string> DecodeHeaderChunks(const http::Header& h, std::string_view key) {
  std::string joined;
  for (int i = 0;; ++i) {
    std::string v = HeaderGet(h, std::string(key) + "-" + std::to_string(i));
    if (v.empty()) break;
    joined += v;
  }
  auto d = Base64URLDecode(joined);
  if (!d) return Fail(Error("invalid base64 in header's payload"));
  return d;
}

Result<std::string> DecodeCookieChunks(const http::Header& h, std::string_view key) {
  auto cookies = ParseCookies(h);
  std::string joined;
  for (int i = 0;; ++i) {
    std::string name = std::string(key) + "_" + std::to_string(i);
    auto it = std::find_if(cookies.begin(), cookies.end(), [&](const auto& kv) { return kv.first == name; });
    if (it == cookies.end()) break;
    joined += it->second;
  }
  auto d = Base64URLDecode(joined);
  if (!d) return Fail(Error("invalid base64 in cookies' payload"));
  return d;
}

}  // namespace zarvo::xhttp
