// Remote rule-set downloads: request rules, routes, one fetch over the
// engine's HTTP/1.1 or HTTP/2 client, and the cache write.
#include "core-adapter/resources/ruledownload.h"

#include <array>
#include <filesystem>
#include <random>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/network_error.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/subscription/download.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/encoding.h"
#include "engine/component/http/roundtrip.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::resources {

namespace {

constexpr size_t kMaxURL = 4096;
constexpr size_t kMaxHeaders = 32;
constexpr size_t kMaxHeaderName = 128;
constexpr size_t kMaxHeaderValues = 16;
// Bounds the sum over the whole request, with a name counted once however many values it has.
constexpr size_t kMaxHeaderBytes = 16384;
constexpr std::string_view kCodeHost = "github.com";
constexpr std::string_view kAccept = "application/yaml,text/yaml,text/plain,application/octet-stream,*/*;q=0.5";

const Error& badURL() {
  static const Error e("请填写有效的 HTTP 或 HTTPS 规则文件地址");
  return e;
}

// ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return lowerText(a) == lowerText(b); }

// U+0000-U+001F, U+007F and, in UTF-8, U+0080-U+009F.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // These code points take two bytes in UTF-8: C2 85 is U+0085 and is caught, while C2 A0
    // (U+00A0) passes. The bound on i + 1 keeps the look ahead inside the text.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

bool tokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// github.com/<owner>/<repo>/blob/<ref>/<file> -> .../raw/<ref>/<file>.
void rawFileLink(url::URL& u) {
  // Other hosts, plain http and ports other than 443 leave the URL as it was given.
  if (!equalFold(u.Hostname(), kCodeHost) || u.scheme != "https") return;
  if (std::string port = u.Port(); !port.empty() && port != "443") return;
  // The split works on the escaped path, so an escaped slash (%2F) inside a segment does not count
  // as a separator.
  std::string escaped = u.EscapedPath();
  std::string_view rest(escaped);
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::vector<std::string> parts;
  // At most three segments are cut off and the rest stays whole. "/o/r/blob/main/a/b.yaml" gives
  // "o", "r", "blob" and "main/a/b.yaml", which becomes "/o/r/raw/main/a/b.yaml".
  while (parts.size() < 3) {
    size_t at = rest.find('/');
    if (at == std::string_view::npos) break;
    parts.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  parts.emplace_back(rest);
  // The last part needs a slash, that is, a ref and a file after it; "/o/r/blob/main" names no
  // file and is left alone.
  if (parts.size() != 4 || parts[0].empty() || parts[1].empty() || parts[2] != "blob" ||
      parts[3].find('/') == std::string::npos)
    return;
  std::string next = "/" + parts[0] + "/" + parts[1] + "/raw/" + parts[3];
  auto plain = url::PathUnescape(next);
  if (!plain) return;
  u.path = std::move(*plain);
  u.raw_path.clear();
  // raw_path is set only when the default escaping of path would not reproduce the wanted text, so
  // the original escapes survive.
  if (u.EscapedPath() != next) u.raw_path = next;
}

// Send failures: the two refusals as they are, anything else as its kind.
Error sendError(const Error& err) {
  // The refusals go out as their own shared objects so that callers can still match them with Is.
  // Other errors take the kind as their text and keep the cause wrapped inside.
  if (Is(err, errRemoteRuleRedirect())) return errRemoteRuleRedirect();
  if (Is(err, errNoSystemProxy())) return errNoSystemProxy();
  return Error::Wrapping(std::string(protocol::networkErrorKind(err)), {err});
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Task<Result<net::ConnPtr>> takeConn(std::shared_ptr<net::ConnPtr> left) {
  // The move empties the shared slot, so a second dial finds nothing and gets a closed error
  // instead of a connection already in use.
  net::ConnPtr c = std::move(*left);
  if (!c) co_return Fail(errs::Closed());
  co_return c;
}

// A client that hands its one connection to the first dial.
http::DialFunc onceDial(net::ConnPtr conn) {
  // A std::function must be copyable; the shared slot lets its copies hand out the same single
  // connection between them.
  auto left = std::make_shared<net::ConnPtr>(std::move(conn));
  return [left](async::Context) { return takeConn(left); };
}

// Keeps the client alive for as long as the response body is being read, and closes both when the
// last holder lets go, on error paths and redirects too. The body is closed before the client that
// feeds it.
struct Hop {
  http::RoundTripperPtr client;
  http::RTResponse resp;
  ~Hop() {
    if (resp.Body) resp.Body->Close();
    if (client) (void)client->Close();
  }
};

// One request on a fresh connection (and a fresh client).
Task<Result<std::shared_ptr<Hop>>> sendOnce(async::Context ctx, url::URL target, http::Header header,
                                             subscription::DialFunc dial, RuleProxyFunc proxy,
                                             ssl::CertPoolPtr roots) {
  auto hop = std::make_shared<Hop>();
  // Stays empty on a route without a proxy function, which means a straight connection. With one,
  // the proxy is asked for on each request, so a redirect to another address gets its own answer.
  std::optional<url::URL> via;
  if (proxy) {
    auto lookup = proxy(ctx, target);
    auto p = co_await std::move(lookup);
    if (!p) co_return Fail(std::move(p.error()));
    via = std::move(*p);
  }
  subscription::Routes routes;
  routes.dial = std::move(dial);
  routes.roots = std::move(roots);
  auto opening = subscription::openSubscriptionLink(ctx, target, via, routes, {"h2", "http/1.1"});
  auto link = co_await std::move(opening);
  if (!link) co_return Fail(std::move(link.error()));
  // The connection is already open, and the protocol settled on it decides which client can speak
  // over it.
  hop->client = link->protocol == "h2" ? http::NewH2Transport(onceDial(link->conn))
                                       : http::NewH1Transport(onceDial(link->conn));
  http::RTRequest req;
  req.ctx = ctx;
  req.host = target.host;
  if (link->absoluteForm) {
    url::URL line = target;
    line.fragment.clear();
    line.raw_fragment.clear();
    req.target = line.String();
  } else {
    req.target = target.RequestURI();
  }
  req.header = std::move(header);
  auto trip = hop->client->RoundTrip(std::move(req));
  auto resp = co_await std::move(trip);
  if (!resp) co_return Fail(std::move(resp.error()));
  hop->resp = std::move(*resp);
  co_return hop;
}

// A missing header and an empty one both give "", and the callers treat the two alike.
std::string firstHeader(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (equalFold(k, name)) return v;
  return "";
}

void dropHeader(http::Header& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, name); });
}

Task<Result<std::string>> readCapped(http::BodyReaderPtr body) {
  std::string out;
  constexpr size_t kChunk = 64 * 1024;
  // Reads up to one byte past the cap, so the caller can tell a body of exactly the cap from a
  // longer one without reading the rest.
  while (out.size() <= kMaxRuleContentBytes) {
    const size_t at = out.size();
    const size_t want = std::min(kChunk, kMaxRuleContentBytes + 1 - at);
    out.resize(at + want);
    auto op = body->Read(net::Bytes(reinterpret_cast<uint8_t*>(out.data() + at), want));
    auto n = co_await std::move(op);
    // Cuts the buffer back to what arrived, so no filler bytes from the resize stay in the result,
    // even when the read failed.
    out.resize(at + (n ? *n : 0));
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return Fail(std::move(n.error()));
    }
  }
  co_return out;
}

// Eight random bytes give 16 hex digits, enough to keep the temporary names of concurrent updates
// apart.
std::string randomPart() {
  std::random_device rd;
  std::array<uint8_t, 8> b;
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  return text::HexEncode(std::span<const uint8_t>(b.data(), b.size()));
}

// Route 2's proxy: the system's, or the refusal when it names none.
Task<Result<url::URL>> systemRouteProxy(subscription::SystemProxyFunc lookup, async::Context ctx, url::URL target) {
  if (!lookup) co_return Fail(errNoSystemProxy());
  auto asking = lookup(std::move(ctx), std::move(target), subscription::DownloadOptions{});
  auto found = co_await std::move(asking);
  if (!found) co_return Fail(std::move(found.error()));
  // A system without a proxy for this address is an error and not a direct connection, so this
  // route cannot quietly repeat the direct one.
  if (!*found) co_return Fail(errNoSystemProxy());
  co_return std::move(**found);
}

}  // namespace

// One object for the life of the process, so every place that returns or compares it means the
// same error.
const Error& errRemoteRuleRedirect() {
  static const Error e("规则文件重定向不安全或跳转次数过多");
  return e;
}

const Error& errNoSystemProxy() {
  static const Error e("系统没有配置适用的代理");
  return e;
}

RuleContentCheck remoteRuleContentCheck(std::string behavior, std::string format) {
  // The strings are owned by the returned function, because it runs later and possibly once for
  // each route. They are passed on without being moved, so a second run sees the same values.
  return [behavior = std::move(behavior), format = std::move(format)](std::string body) {
    return normalizeRemoteRuleContent(body, behavior, format);
  };
}

Result<url::URL> remoteRuleURL(std::string_view text) {
  if (text.size() > kMaxURL) return Fail(badURL());
  auto u = url::Parse(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) return Fail(badURL());
  // Looks at the text as given, so an escape such as %0A is three ordinary characters here.
  if (text.find('\\') != std::string_view::npos || hasControl(text)) return Fail(badURL());
  rawFileLink(*u);
  u->fragment.clear();
  u->raw_fragment.clear();
  return std::move(*u);
}

Result<RuleHeaderMap> remoteRuleHeaders(const value::Mapping& headers) {
  static const Error tooMany("远程规则最多设置 32 个请求头");
  static const Error notText("远程规则请求头需要文本内容");
  static const Error badEntry("远程规则请求头名称、数量或内容无效");
  static const Error transport("远程规则请求头包含专用于传输层的字段");
  static const Error badByte("远程规则请求头包含无效字符");
  static const Error tooLong("远程规则请求头过长");
  // The client and connection set these themselves; a caller's copy could contradict the real host
  // or body length. They are in lower case because name is lowered before the search.
  static constexpr std::array<std::string_view, 6> kTransport{
      "host", "upgrade", "connection", "content-length", "transfer-encoding", "proxy-authorization"};
  if (headers.size() > kMaxHeaders) return Fail(tooMany);
  RuleHeaderMap out;
  size_t total = 0;
  for (const auto& e : headers) {
    std::vector<std::string> values;
    if (e.value.IsString()) {
      // A plain string becomes a list of one. An empty list gets through this step and is refused
      // below by the test for no values.
      values.push_back(e.value.AsString());
    } else if (e.value.IsSequence()) {
      for (const auto& v : e.value.AsSequence()) {
        if (!v.IsString()) return Fail(notText);
        values.push_back(v.AsString());
      }
    } else {
      return Fail(notText);
    }
    if (!e.key.IsString()) return Fail(badEntry);
    std::string name = lowerText(e.key.AsString());
    bool token = !name.empty() && name.size() <= kMaxHeaderName;
    for (unsigned char c : name) token = token && tokenChar(c);
    // Names are compared after lowering, so "Accept" and "accept" in one request count as a
    // duplicate.
    if (!token || values.empty() || values.size() > kMaxHeaderValues || out.contains(name)) return Fail(badEntry);
    if (std::find(kTransport.begin(), kTransport.end(), name) != kTransport.end()) return Fail(transport);
    for (const auto& v : values)
      for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return Fail(badByte);
    // For example, "accept" with values of 5 and 3 bytes adds 6 + 5 + 3 = 14 to the running total.
    total += name.size();
    for (const auto& v : values) total += v.size();
    if (total > kMaxHeaderBytes) return Fail(tooLong);
    out.emplace(std::move(name), std::move(values));
  }
  return out;
}

std::string canonicalRuleHeaderName(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    // Starts with up set and sets it again after each hyphen: "x-api-KEY" becomes "X-Api-Key",
    // where the K is already upper case and E and Y are lowered.
    c = up && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : (up ? c : lower(c));
    up = c == '-';
  }
  return out;
}

std::vector<RuleRoute> remoteRuleRoutes(const RuleNetwork& net, bool allowCurrent) {
  std::vector<RuleRoute> routes;
  routes.push_back({"直连", net.directLimit, net.direct, nullptr});
  // The lookup is copied into the function, so the route stays usable after net is gone.
  RuleProxyFunc proxy = [lookup = net.systemProxy](async::Context ctx, url::URL target) {
    return systemRouteProxy(lookup, std::move(ctx), std::move(target));
  };
  routes.push_back({"系统代理", net.systemLimit, net.direct, std::move(proxy)});
  // The tunnel is asked for while the list is built. If it gives no dial, the route is left out
  // and adds no line to the error text.
  if (allowCurrent && net.tunnel)
    if (auto dial = net.tunnel()) routes.push_back({"当前连接", net.currentLimit, std::move(*dial), nullptr});
  return routes;
}

Task<Result<std::string>> fetchRemoteRule(async::Context ctx, url::URL target, RuleHeaderMap headers,
                                          std::string userAgent, subscription::DialFunc dial,
                                          RuleProxyFunc proxy, ssl::CertPoolPtr roots) {
  static const Error badRequest("远程规则下载地址无效");
  static const Error webPage("服务器返回的是网页，请使用规则文件的原始下载地址");
  static const Error badSize("下载的规则集为空或超过 16 MiB");
  // Copied before any redirect, because later hops are compared with this address and not with the
  // one before them.
  const url::URL origin = target;
  // The credentials leave the URL here and travel only as a header.
  std::optional<url::Userinfo> user = std::move(target.user);
  target.user.reset();
  if (target.Hostname().empty()) co_return Fail(badRequest);

  http::Header header;
  for (const auto& [name, values] : headers)
    for (const auto& v : values) header.emplace_back(canonicalRuleHeaderName(name), v);
  // An Authorization header with content from the caller wins over the URL's credentials; an empty
  // one is replaced. User "u" with password "p" gives "Basic dTpw", and a missing password counts
  // as empty.
  if (user && firstHeader(header, "Authorization").empty()) {
    dropHeader(header, "Authorization");
    std::string pair = user->Username() + ":" + user->Password().value_or("");
    header.emplace_back("Authorization", "Basic " + text::StdEncoding.EncodeToString(pair));
  }
  if (firstHeader(header, "User-Agent").empty()) {
    dropHeader(header, "User-Agent");
    // With no agent text from either source the header is left out instead of being sent empty.
    if (!userAgent.empty()) header.emplace_back("User-Agent", userAgent);
  }
  if (firstHeader(header, "Accept").empty()) {
    dropHeader(header, "Accept");
    header.emplace_back("Accept", std::string(kAccept));
  }

  url::URL current = target;
  http::Header hopHeader = header;
  // The loop sets no limit of its own; the number of requests made so far goes to the redirect
  // check, which gets 1 on the first redirect.
  for (int requests = 0;;) {
    auto sending = sendOnce(ctx, current, hopHeader, dial, proxy, roots);
    auto sent = co_await std::move(sending);
    if (!sent) co_return Fail(sendError(sent.error()));
    std::shared_ptr<Hop> hop = std::move(*sent);
    ++requests;
    const int status = hop->resp.StatusCode;
    if (isRedirect(status)) {
      // A redirect status without a Location falls through to the status test and is reported as,
      // say, HTTP 302.
      if (std::string location = firstHeader(hop->resp.Headers, "Location"); !location.empty()) {
        auto next = subscription::subscriptionRedirectTarget(current, location, requests);
        if (!next) {
          // An API error from the redirect check becomes the shared refusal; other failures are
          // named by their network kind.
          if (protocol::AsAPIError(next.error())) co_return Fail(errRemoteRuleRedirect());
          co_return Fail(sendError(next.error()));
        }
        // Credentials and the caller's headers go only to the address the
        // user named; a Referer never leaves.
        hopHeader = header;
        // Host includes the port, so another port or a change from http to https also counts as a
        // different address. As hopHeader is rebuilt for each redirect, a hop back to the first
        // address gets the full set again.
        if (next->scheme != origin.scheme || !equalFold(next->host, origin.host)) {
          for (const auto& [name, values] : headers) dropHeader(hopHeader, name);
          // Removed separately because it may have come from the URL's credentials and so not be
          // among the caller's headers.
          dropHeader(hopHeader, "Authorization");
        }
        dropHeader(hopHeader, "Referer");
        current = std::move(*next);
        // Leaving the iteration releases this hop, which closes its connection before the next
        // request starts.
        continue;
      }
    }
    if (status < 200 || status > 299) co_return Fail(Error("服务器返回 HTTP " + std::to_string(status)));
    // A substring test, so "text/html; charset=utf-8" matches too. It catches pages served with a
    // success status in place of the file.
    if (lowerText(firstHeader(hop->resp.Headers, "Content-Type")).find("text/html") != std::string::npos)
      co_return Fail(webPage);
    auto reading = async::Bind(ctx, readCapped(hop->resp.Body));
    auto body = co_await std::move(reading);
    if (!body) co_return Fail(sendError(body.error()));
    // A size above the cap means that the extra byte readCapped allows for did arrive.
    if (body->empty() || body->size() > kMaxRuleContentBytes) co_return Fail(badSize);
    co_return std::move(*body);
  }
}

Task<Result<normalizedRemoteRule>> downloadRemoteRuleOver(async::Context ctx, std::vector<RuleRoute> routes,
                                                    url::URL target, RuleHeaderMap headers,
                                                    std::string userAgent, ssl::CertPoolPtr roots,
                                                    RuleContentCheck check) {
  std::vector<Error> recorded;
  std::string lines;
  for (auto& route : routes) {
    // A child of ctx, so the overall limit still cuts a route short. The default limits of 7, 8
    // and 9 seconds add up to the overall 24.
    auto [rctx, cancel] = async::WithTimeout(ctx, route.limit);
    auto fetching = async::Bind(rctx, fetchRemoteRule(rctx, target, headers, userAgent, route.dial,
                                                      route.proxy, roots));
    auto body = co_await std::move(fetching);
    // Must be read before cancel, which would itself end the context and make a finished route
    // look cut off.
    const std::optional<Error> ended = rctx.Err();
    cancel();
    std::optional<Error> failed;
    if (!body) {
      // A limit that cut the fetch short is a time-out like any other.
      failed = ended && Is(body.error(), *ended) ? sendError(body.error()) : std::move(body.error());
    } else if (auto rule = check(std::move(*body)); rule) {
      co_return std::move(*rule);
    } else {
      // An error of another type is rewrapped as a content error, keeping only its text, so that a
      // later search of the joined error still finds it.
      failed = isRemoteRuleContentError(rule.error()) ? std::move(rule.error())
                                                      : newRemoteRuleContentError(rule.error().Text());
    }
    if (!lines.empty()) lines += "\n";
    lines += route.label + "：" + failed->Text();
    // The label goes into the text while the error itself stays wrapped, so both the message and
    // the type can be read from the final result.
    recorded.push_back(Error::Wrapping(route.label + "：" + failed->Text(), {*failed}));
  }
  // Each route either returns or records a failure, so this is reached only with an empty route
  // list.
  if (recorded.empty()) co_return Fail(Error("暂无可用于下载规则的网络"));
  co_return Fail(Error::Wrapping(std::move(lines), std::move(recorded)));
}

Result<normalizedRemoteRule> downloadRemoteRuleBlocking(std::vector<RuleRoute> routes, std::chrono::nanoseconds overall,
                                                  url::URL target, RuleHeaderMap headers, std::string userAgent,
                                                  ssl::CertPoolPtr roots, RuleContentCheck check) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(),
                                          std::chrono::duration_cast<async::Clock::duration>(overall));
  // Blocks the calling thread until the download ends; called on an engine thread, it could hold
  // up the very work it waits for.
  auto result = runtime::WaitOnRuntime(
      downloadRemoteRuleOver(ctx, std::move(routes), std::move(target), std::move(headers), std::move(userAgent),
                             std::move(roots), std::move(check)),
      nullptr);
  cancel();
  return result;
}

Result<void> writeRemoteRuleCache(const std::string& path, std::string_view content) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty())
    if (auto r = platform::MkdirAll(dir, 0700); !r) return r;
  // Placed in the target's own folder so that the rename stays within one file system, which is
  // what lets it replace the old cache in one step.
  const std::string tmp = (std::filesystem::path(dir) / (".rule-update-" + randomPart())).string();
  auto file = platform::RegularFile::Open(tmp, platform::RegularFile::Access::kWrite, true, 0600);
  if (!file) return Fail(std::move(file.error()));
  Result<void> wrote = file->Write(content);
  // Flushed before the rename; otherwise a power loss could leave the final name pointing at
  // incomplete data.
  if (wrote) wrote = file->Sync();
  // Closed even after a failed write. Its result counts because a write error may surface only
  // here, but an earlier error is the one returned.
  Result<void> closed = file->Close();
  if (!wrote || !closed) {
    (void)platform::RemoveFile(tmp);
    return !wrote ? wrote : closed;
  }
  // After a successful rename the temporary name is gone, so the removal that follows matters only
  // when the rename failed; its result is ignored and the rename's is returned.
  Result<void> renamed = platform::Rename(tmp, path);
  (void)platform::RemoveFile(tmp);
  return renamed;
}

}  // namespace zarvo::coreadapter::resources
