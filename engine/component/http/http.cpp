#include "engine/component/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/http/internal.h"

namespace zarvo::http {

namespace {

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::milliseconds(10000);
constexpr auto kExpectContinueTimeout = std::chrono::milliseconds(1000);

std::atomic<int64_t> g_tls_wait_ms{kTLSHandshakeTimeout.count()};
std::atomic<int64_t> g_continue_wait_ms{kExpectContinueTimeout.count()};

std::mutex g_mu;
std::string g_ua;
InnerHandler g_inner;

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void SetHeader(Header& h, const std::string& key, std::string value) {
  std::erase_if(h, [&](auto& kv) { return kv.first == key; });
  h.emplace_back(key, std::move(value));
}

// "GET" -> "Get", as the client's error texts write the operation.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i)
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// The destination is the origin or one of its subdomains: credentials may
// follow the redirect.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  if (text::AsciiEqualFold(from, to)) return true;
  return to.size() > from.size() && to[to.size() - from.size() - 1] == '.' &&
         text::AsciiEqualFold(std::string_view(to).substr(to.size() - from.size()), from);
}

}  // namespace

std::string FirstValue(const Header& h, std::string_view key) {
  for (auto& [k, v] : h)
    if (text::AsciiEqualFold(k, key)) return v;
  return "";
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (text::AsciiEqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::chrono::milliseconds TLSHandshakeWait() { return std::chrono::milliseconds(g_tls_wait_ms.load()); }

std::chrono::milliseconds ExpectContinueWait() {
  return std::chrono::milliseconds(g_continue_wait_ms.load());
}

InnerHandler CurrentInnerHandler() {
  std::lock_guard lk(g_mu);
  return g_inner;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string s(name);
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return s;  // not a valid name: left as it is
  bool upper = true;
  for (auto& c : s) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return s;
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}

void SetGlobalUA(std::string ua) {
  std::lock_guard lk(g_mu);
  g_ua = std::move(ua);
}

std::string GlobalUA() {
  std::lock_guard lk(g_mu);
  return g_ua;
}

void SetInnerHandler(InnerHandler h) {
  std::lock_guard lk(g_mu);
  g_inner = std::move(h);
}

namespace detail {
void SetWaitsForTesting(std::chrono::milliseconds tls_handshake, std::chrono::milliseconds expect_continue) {
  g_tls_wait_ms = tls_handshake.count();
  g_continue_wait_ms = expect_continue.count();
}
void ResetWaitsForTesting() { SetWaitsForTesting(kTLSHandshakeTimeout, kExpectContinueTimeout); }
}  // namespace detail

Task<Result<ResponsePtr>> HttpRequest(Context ctx, std::string rawurl, std::string method,
                                      std::map<std::string, std::vector<std::string>> header,
                                      std::string body, std::vector<Option> options) {
  option opt;
  for (auto& o : options) o(opt);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto parsed = url::Parse(rawurl);
  if (!parsed) co_return Fail(parsed.error());
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](unsigned char c) { return IsTokenChar(c); }))
    co_return Fail(text::Errorf("net/http: invalid method %q", method));
  url::URL u = *parsed;

  Header h;
  for (auto& [name, values] : header)
    for (auto& v : values) h.emplace_back(CanonicalHeaderKey(name), v);
  if (FirstValue(h, "User-Agent").empty()) SetHeader(h, "User-Agent", GlobalUA());
  if (u.user)
    SetHeader(h, "Authorization",
              "Basic " + text::StdEncoding.EncodeToString(u.user->Username() + ":" +
                                                          u.user->Password().value_or("")));

  auto tlsBase = ca::GetTLSConfig(opt.caOption);
  if (!tlsBase) co_return Fail(tlsBase.error());

  Transport t{ctx, std::move(opt), *tlsBase, {}};
  for (int redirects = 0;; ++redirects) {
    std::string shown = u.Redacted();
    auto resp = co_await RoundTrip(&t, u, method, h, body);
    if (!resp) co_return Fail(text::Errorf("%s %q: %w", OpName(method), shown, resp.error()));
    int code = (*resp)->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string loc = (*resp)->Get("Location");
    if (!redirect || loc.empty()) co_return *resp;
    co_await Release(&t, *resp);
    if (redirects + 1 > kMaxRedirects)
      co_return Fail(text::Errorf("%s %q: stopped after %d redirects", OpName(method), shown, kMaxRedirects));
    auto next = u.Parse(loc);
    if (!next)
      co_return Fail(text::Errorf("%s %q: failed to parse Location header %q: %w", OpName(method), shown, loc,
                                  next.error()));
    if (code == 303 || ((code == 301 || code == 302) && method != "GET" && method != "HEAD")) {
      if (method != "HEAD") method = "GET";
      body.clear();
      std::erase_if(h, [](auto& kv) { return kv.first == "Content-Type" || kv.first == "Content-Length"; });
    }
    // Credentials stay with their host (and its subdomains).
    if (!SameOrSubdomain(u.Hostname(), next->Hostname()))
      std::erase_if(h, [](auto& kv) {
        return kv.first == "Authorization" || kv.first == "Www-Authenticate" || kv.first == "Cookie" ||
               kv.first == "Cookie2";
      });
    u = *next;
  }
}

}  // namespace zarvo::http
