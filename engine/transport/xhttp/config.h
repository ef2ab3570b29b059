// XHTTP configuration and request shaping, shared by the client and the
// server: option ranges, normalised values, session identifiers, where the
// session, the sequence number, the padding and packet-up payload chunks sit
// in a request, padding of responses and cross-origin headers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/http/http.h"
#include "engine/component/http/server.h"

namespace zarvo::xhttp {

// An integer range a value is drawn from per connection or request.
struct Range {
  int64_t Min = 0;
  int64_t Max = 0;
  // Min when both are equal, else uniform in [Min, Max] (non-cryptographic).
  int64_t Rand() const;
  friend bool operator==(const Range&, const Range&) = default;
};

// Parses "n" or "a-b" (a >= 0, b >= a); the default when value is blank.
// "invalid range: %s" for a bad shape; a part that is no integer gives the
// integer parser's text.
Result<Range> ParseRange(std::string_view value, std::string_view def);

struct ReuseConfig {
  std::string MaxConcurrency, MaxConnections, CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
  int HKeepAlivePeriod = 0;  // whole seconds, for the HTTP transport
};

struct ManagerRanges {
  Range MaxConcurrency, MaxConnections;
};
struct EntryRanges {
  Range CMaxReuseTimes, HMaxRequestTimes, HMaxReusableSecs;
};
// All zero for absent settings.
Result<ManagerRanges> ResolveManagerConfig(const ReuseConfig* r);
Result<EntryRanges> ResolveEntryConfig(const ReuseConfig* r);

struct Config {
  std::string Host;
  std::string Path;
  std::string Mode;
  std::vector<std::pair<std::string, std::string>> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey, XPaddingHeader, XPaddingPlacement, XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement, SessionKey, SessionTable, SessionLength;
  std::string SeqPlacement, SeqKey;
  std::string UplinkDataPlacement, UplinkDataKey, UplinkChunkSize;
  bool NoSSEHeader = false;
  std::string ScStreamUpServerSecs, ScMaxBufferedPosts, ScMaxEachPostBytes, ScMinPostsIntervalMs;
  std::shared_ptr<ReuseConfig> Reuse;            // absent: no pooling
  std::shared_ptr<const Config> DownloadConfig;  // client only

  std::string NormalizedPath() const;
  Result<Range> GetNormalizedXPaddingBytes() const;
  Result<Range> GetNormalizedScMaxEachPostBytes() const;
  Result<Range> GetNormalizedScMinPostsIntervalMs() const;
  Result<Range> GetNormalizedScMaxBufferedPosts() const;
  Result<Range> GetNormalizedScStreamUpServerSecs() const;
  Result<Range> GetNormalizedUplinkChunkSize() const;
  Result<std::function<std::string()>> GetGenerateSessionID() const;

  std::string SessionPlacementOr() const { return SessionPlacement.empty() ? "path" : SessionPlacement; }
  std::string SeqPlacementOr() const { return SeqPlacement.empty() ? "path" : SeqPlacement; }
  std::string UplinkDataPlacementOr() const {
    return UplinkDataPlacement.empty() ? "body" : UplinkDataPlacement;
  }
  std::string ModeOr() const { return Mode.empty() ? "auto" : Mode; }
  std::string UplinkMethodOr() const { return UplinkHTTPMethod.empty() ? "POST" : UplinkHTTPMethod; }
  std::string NormalizedSessionKey() const;
  std::string NormalizedSeqKey() const;
};

// A client request being shaped.
struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string host;  // URL host and Host header
  std::string path = "/";
  std::string rawQuery;
  http::Header header;
  std::vector<std::pair<std::string, std::string>> cookies;
  bool hasBody = false;  // a streamed body follows
  std::string body;      // packet-up payload in the body
  int64_t contentLength = 0;
  // Path and query as sent.
  std::string Target() const { return rawQuery.empty() ? path : path + "?" + rawQuery; }
  // scheme://host/path?query
  std::string URLString() const;
};

// The first value of a header (any letter case), "" when absent; Set
// replaces every entry of that name (any case) with one.
std::string HeaderGet(const http::Header& h, std::string_view key);
bool HeaderHas(const http::Header& h, std::string_view key);
void HeaderSet(http::Header& h, std::string key, std::string value);
void HeaderDel(http::Header& h, std::string_view key);
// name=value pairs of every Cookie header, in order.
std::vector<std::pair<std::string, std::string>> ParseCookies(const http::Header& h);
// The Cookie header value for these pairs.
std::string CookieHeader(const std::vector<std::pair<std::string, std::string>>& c);

http::Header GetRequestHeader(const Config& c);
Result<void> FillStreamRequest(const Config& c, Request& req, std::string_view sessionID);
Result<void> FillPacketRequest(const Config& c, Request& req, std::string_view sessionID,
                               std::string_view seq, std::string payload);
void ApplyMetaToRequest(const Config& c, Request& req, std::string_view sessionID, std::string_view seq);
// (session identifier, sequence text) of a request for basePath.
std::pair<std::string, std::string> ExtractMetaFromRequest(const Config& c, const http::ServerRequest& req,
                                                           std::string_view basePath);

struct PaddingPlace {
  std::string placement, key, header, method;
};
void ApplyXPaddingToRequest(Request& req, int64_t n, const PaddingPlace& p, std::string_view url);
void ApplyXPaddingToHeader(http::Header& h, int64_t n, const PaddingPlace& p, std::string_view url);
void ApplyXPaddingToResponse(http::ResponseWriter& w, int64_t n, const PaddingPlace& p);
std::string ExtractXPaddingFromRequest(const Config& c, const http::ServerRequest& req, bool obfs);
bool IsPaddingValid(const Config& c, std::string_view padding, int64_t min, int64_t max,
                    std::string_view method);
void WriteResponseHeader(const Config& c, http::ResponseWriter& w, std::string_view method,
                         const http::ServerRequest& req);

std::string GeneratePadding(std::string_view method, int64_t n);
std::string GenerateTokenishPaddingBase62(int64_t n);
// HPACK Huffman-coded size of s in whole bytes.
size_t HuffmanSize(std::string_view s);
// Possible identifiers of length lo..hi over an alphabet of size n, capped
// at limit (computed without overflow).
uint64_t RoomSize(uint64_t n, int64_t lo, int64_t hi, uint64_t limit);

// Uplink data chunks of packet-up, as the server reads them back.
Result<std::string> DecodeHeaderChunks(const http::Header& h, std::string_view key);
Result<std::string> DecodeCookieChunks(const http::Header& h, std::string_view key);
std::string Base64URLEncode(std::string_view s);
Result<std::string> Base64URLDecode(std::string_view s);

// Masquerade headers of a browser: kind "fetch", "nav" or "ws". The
// User-Agent keyword that keeps the HTTP library's own default.
inline constexpr std::string_view kLibraryDefaultUA = "default";
void TryDefaultHeadersWith(http::Header& h, std::string_view kind);

// Version arithmetic, exposed for tests: days since 1970-01-01 and r in [0,1).
int ChromeVersionAt(int64_t days, double r);
int FirefoxVersionAt(int64_t days, double r);
std::string CurlVersionAt(int64_t days, double r);
std::string GetGreasedChUa(int version, std::string_view browser);

}  // namespace zarvo::xhttp
