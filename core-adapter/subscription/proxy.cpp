// The proxy-list and bypass rules of the system-proxy route.
#include "core-adapter/subscription/proxy.h"

#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::subscription {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return lowerASCII(a) == lowerASCII(b); }

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : list) {
    if (windowsProxySeparator(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// "host:port" split the way a bypass entry is read; none when it does not
// split as one.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  auto hp = netip::SplitHostPort(s);
  if (!hp) return std::nullopt;
  return std::make_pair(std::string(hp->host), std::string(hp->port));
}

// One character of a bracket class at p: "\\" escapes the next; "-" and
// "]" unescaped, or the end, make the pattern malformed (none).
std::optional<char32_t> classChar(std::string_view pat, size_t& p) {
  if (p >= pat.size() || pat[p] == '-' || pat[p] == ']') return std::nullopt;
  if (pat[p] == '\\' && ++p >= pat.size()) return std::nullopt;
  auto r = text::DecodeRune(pat.substr(p));
  if (r.rune == text::kRuneError && r.size == 1) return std::nullopt;
  p += static_cast<size_t>(r.size);
  return r.rune;
}

enum class Step { kMatch, kMismatch, kBad };

// Whether the pattern element at p matches c; p moves past the element.
Step matchElement(std::string_view pat, size_t& p, char32_t c) {
  if (pat[p] == '?') {
    ++p;
    return c == '/' ? Step::kMismatch : Step::kMatch;
  }
  if (pat[p] == '[') {
    ++p;
    const bool negate = p < pat.size() && pat[p] == '^';
    if (negate) ++p;
    bool in = false;
    for (int ranges = 0;; ++ranges) {
      if (p < pat.size() && pat[p] == ']' && ranges > 0) {
        ++p;
        break;
      }
      auto lo = classChar(pat, p);
      if (!lo) return Step::kBad;
      char32_t hi = *lo;
      if (p < pat.size() && pat[p] == '-') {
        auto h = classChar(pat, ++p);
        if (!h) return Step::kBad;
        hi = *h;
      }
      if (*lo <= c && c <= hi) in = true;
    }
    return in != negate ? Step::kMatch : Step::kMismatch;
  }
  if (pat[p] == '\\' && ++p >= pat.size()) return Step::kBad;
  auto r = text::DecodeRune(pat.substr(p));
  p += static_cast<size_t>(r.size);
  return r.rune == c ? Step::kMatch : Step::kMismatch;
}

// A shell pattern over the whole name: "*" any run of characters other
// than "/", "?" one such character, "[...]" a class with ranges ("^"
// negates), "\\" escapes. A malformed pattern matches nothing. The last
// "*" is widened on a mismatch, so the time stays linear in each input.
bool shellMatch(std::string_view pat, std::string_view name) {
  size_t p = 0, n = 0;
  size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      while (p < pat.size() && pat[p] == '*') ++p;
      star_p = p;
      star_n = n;
      continue;
    }
    auto c = text::DecodeRune(name.substr(n));
    Step step = Step::kMismatch;
    size_t next = p;
    if (p < pat.size()) step = matchElement(pat, next, c.rune);
    if (step == Step::kBad) return false;
    if (step == Step::kMatch) {
      p = next;
      n += static_cast<size_t>(c.size);
      continue;
    }
    // Let the last "*" take one more character, never a "/".
    if (star_p == std::string_view::npos || name[star_n] == '/') return false;
    star_n += static_cast<size_t>(text::DecodeRune(name.substr(star_n)).size);
    n = star_n;
    p = star_p;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool loopbackHost(const std::string& h) {
  if (h == "localhost" || h == "loopback") return true;
  auto ip = netip::ParseAddr(h);
  return ip && ip->IsLoopback();
}

}  // namespace

bool windowsProxySeparator(char c) {
  return c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

Result<url::URL> subscriptionProxyURL(std::string_view text) {
  auto u = url::Parse(text);
  if (!u) return Fail(Error("更新订阅失败"));
  const bool scheme_ok =
      u->scheme == "http" || u->scheme == "https" || u->scheme == "socks5" || u->scheme == "socks5h";
  if (!scheme_ok || u->Hostname().empty() || !u->path.empty() || !u->raw_query.empty() || u->force_query ||
      !u->fragment.empty() || !u->opaque.empty())
    return Fail(Error("更新订阅失败"));
  return std::move(*u);
}

std::optional<url::URL> windowsSubscriptionProxyURL(const url::URL& target, std::string_view proxies,
                                                    std::string_view bypass) {
  std::string host = lowerASCII(target.Hostname());
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : target.scheme == "http" ? "80" : "";
  bool loopback_off = false;
  for (std::string entry : splitList(lowerASCII(bypass))) {
    if (entry == "<-loopback>") {
      loopback_off = true;
      continue;
    }
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return std::nullopt;
      continue;
    }
    if (auto at = entry.find("://"); at != std::string::npos) {
      if (entry.substr(0, at) != target.scheme) continue;
      entry = entry.substr(at + 3);
    }
    if (auto hp = splitHostPort(entry)) {
      if (hp->second != port) continue;
      entry = hp->first;
    }
    if (shellMatch(entry, host)) return std::nullopt;
    std::string_view trimmed = entry;
    while (!trimmed.empty() && (trimmed.front() == '[' || trimmed.front() == ']')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == '[' || trimmed.back() == ']')) trimmed.remove_suffix(1);
    if (trimmed == host) return std::nullopt;
  }
  if (!loopback_off && loopbackHost(host)) return std::nullopt;

  std::optional<url::URL> candidate;
  for (const std::string& entry : splitList(proxies)) {
    std::string key, value = entry, scheme = "http";
    bool keyed = false;
    if (auto eq = entry.find('='); eq != std::string::npos) {
      key = entry.substr(0, eq);
      value = entry.substr(eq + 1);
      keyed = true;
      if (equalFoldASCII(key, "socks")) scheme = "socks5";
    }
    if (value.find("://") == std::string::npos) value = scheme + "://" + value;
    auto proxy = subscriptionProxyURL(value);
    if (!proxy) continue;
    if (keyed && equalFoldASCII(key, target.scheme)) return std::move(*proxy);
    if (!candidate && (!keyed || equalFoldASCII(key, "socks"))) candidate = std::move(*proxy);
  }
  return candidate;
}

std::optional<url::URL> linuxSystemProxy(const url::URL& target, std::string_view requestList,
                                         const EnvLookup& env) {
  if (!requestList.empty()) return windowsSubscriptionProxyURL(target, requestList, "");
  auto var = [&env](std::string_view lower, std::string_view upper) {
    std::string v = env(lower);
    return v.empty() ? env(upper) : v;
  };
  std::string list;
  auto add = [&list](std::string_view key, const std::string& value) {
    if (value.empty() || value.find_first_of("; \t\r\n=") != std::string::npos) return;
    if (!list.empty()) list += ';';
    if (!key.empty()) list += std::string(key) + "=";
    list += value;
  };
  add("https", var("https_proxy", "HTTPS_PROXY"));
  add("http", var("http_proxy", "HTTP_PROXY"));
  add("", var("all_proxy", "ALL_PROXY"));
  std::string bypass = var("no_proxy", "NO_PROXY");
  for (char& c : bypass)
    if (c == ',') c = ';';
  return windowsSubscriptionProxyURL(target, list, bypass);
}

}  // namespace zarvo::coreadapter::subscription
