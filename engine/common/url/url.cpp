#include "engine/common/url/url.h"

#include "engine/common/text/strconv.h"

namespace zarvo::url {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool ShouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath: return c == '?';
        case Mode::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent: return true;
        case Mode::kFragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    }
  }
  return out;
}

Error EscapeError(std::string_view s) { return Error("invalid URL escape " + text::Quote(s)); }
Error InvalidHostError(std::string_view s) { return Error("invalid character " + text::Quote(s) + " in host name"); }

Result<std::string> Unescape(std::string_view s, Mode mode) {
  size_t n = 0;
  bool has_plus = false;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      ++n;
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return Fail(EscapeError(s.substr(i, 3)));
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25")
        return Fail(EscapeError(s.substr(i, 3)));
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) return Fail(EscapeError(s.substr(i, 3)));
      }
      i += 3;
    } else if (c == '+') {
      has_plus = mode == Mode::kQueryComponent;
      ++i;
    } else {
      if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && ShouldEscape(c, mode))
        return Fail(InvalidHostError(s.substr(i, 1)));
      ++i;
    }
  }
  if (n == 0 && !has_plus) return std::string(s);
  std::string out;
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += mode == Mode::kQueryComponent ? ' ' : '+';
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (ShouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'': case '(':
      case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool HasCTLByte(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

struct SchemeSplit {
  std::string_view scheme, rest;
};

Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Error("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(Error("invalid port " + text::Quote(colon_port) + " after host"));
    auto zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Fail(Error("invalid port " + text::Quote(colon_port) + " after host"));
  }
  return Unescape(host, Mode::kHost);
}

Result<std::pair<std::optional<Userinfo>, std::string>> ParseAuthority(std::string_view authority) {
  auto at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return Fail(host.error());
  if (at == std::string_view::npos) return std::make_pair(std::optional<Userinfo>(), std::move(*host));
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Fail(Error("net/url: invalid userinfo"));
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto u = Unescape(userinfo, Mode::kUserPassword);
    if (!u) return Fail(u.error());
    return std::make_pair(std::optional<Userinfo>(Userinfo(std::move(*u))), std::move(*host));
  }
  auto u = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!u) return Fail(u.error());
  auto p = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
  if (!p) return Fail(p.error());
  return std::make_pair(std::optional<Userinfo>(Userinfo(std::move(*u), std::move(*p))), std::move(*host));
}

std::optional<Error> SetPath(URL& u, std::string_view p) {
  auto path = Unescape(p, Mode::kPath);
  if (!path) return path.error();
  u.path = std::move(*path);
  u.raw_path = Escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return std::nullopt;
}

std::optional<Error> SetFragment(URL& u, std::string_view f) {
  auto frag = Unescape(f, Mode::kFragment);
  if (!frag) return frag.error();
  u.fragment = std::move(*frag);
  u.raw_fragment = Escape(u.fragment, Mode::kFragment) == f ? "" : std::string(f);
  return std::nullopt;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

Result<URL> ParseInner(std::string_view raw, bool via_request) {
  if (HasCTLByte(raw)) return Fail(Error("net/url: invalid control character in URL"));
  if (raw.empty() && via_request) return Fail(Error("empty url"));
  URL u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto sp = GetScheme(raw);
  if (!sp) return Fail(sp.error());
  u.scheme = Lower(sp->scheme);
  std::string_view rest = sp->rest;
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return Fail(Error("invalid URI for request"));
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos)
      return Fail(Error("first path segment in URL cannot contain colon"));
  }
  if ((!u.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    auto a = ParseAuthority(authority);
    if (!a) return Fail(a.error());
    u.user = std::move(a->first);
    u.host = std::move(a->second);
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  if (auto err = SetPath(u, rest)) return Fail(*err);
  return u;
}

Error Wrap(std::string_view op, std::string_view url, const Error& err) {
  return Error::WithPayload(std::string(op) + " " + text::Quote(url) + ": " + err.Text(),
                            ParseErrorInfo{std::string(op), std::string(url)}, {err});
}

std::pair<std::string_view, std::string_view> SplitHostPortLoose(std::string_view host_port) {
  std::string_view host = host_port, port;
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = Escape(username_, Mode::kUserPassword);
  if (password_set_) s += ":" + Escape(password_, Mode::kUserPassword);
  return s;
}

Result<URL> Parse(std::string_view raw) {
  auto hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto parsed = ParseInner(u, false);
  if (!parsed) return Fail(Wrap("parse", u, parsed.error()));
  if (hash == std::string_view::npos) return parsed;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return parsed;
  if (auto err = SetFragment(*parsed, frag)) return Fail(Wrap("parse", raw, *err));
  return parsed;
}

Result<URL> ParseRequestURI(std::string_view raw) {
  auto parsed = ParseInner(raw, true);
  if (!parsed) return Fail(Wrap("parse", raw, parsed.error()));
  return parsed;
}

std::string URL::Hostname() const { return std::string(SplitHostPortLoose(host).first); }
std::string URL::Port() const { return std::string(SplitHostPortLoose(host).second); }

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

Values URL::Query() const { return ParseQueryLenient(raw_query); }

std::string URL::RequestURI() const {
  std::string result = opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (force_query || !raw_query.empty()) result += "?" + raw_query;
  return result;
}

std::string URL::String() const {
  std::string buf;
  if (!scheme.empty()) {
    buf += scheme;
    buf += ':';
  }
  if (!opaque.empty()) {
    buf += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) buf += "//";
        if (user) {
          buf += user->String();
          buf += '@';
        }
        if (!host.empty()) buf += Escape(host, Mode::kHost);
      }
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) buf += '/';
    if (buf.empty()) {
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += p;
  }
  if (force_query || !raw_query.empty()) {
    buf += '?';
    buf += raw_query;
  }
  if (!fragment.empty()) {
    buf += '#';
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!user || !user->Password()) return String();
  URL copy = *this;
  copy.user = Userinfo(user->Username(), "xxxxx");
  return copy.String();
}

namespace {

// The merged and dot-segment-free path of a reference (RFC 3986 5.2.2-5.2.4),
// always rooted unless empty.
std::string ResolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last segment written (never above the root).
      auto index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst.resize(index + 1);
      }
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst += '/';
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// A slash-separated path with repeated slashes, "." and ".." elements
// removed; "" becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string JoinCleaned(const std::vector<std::string_view>& elem) {
  std::string buf;
  for (auto e : elem) {
    if (buf.empty() && e.empty()) continue;
    if (!buf.empty()) buf += '/';
    buf += e;
  }
  return buf.empty() ? "" : CleanPath(buf);
}

}  // namespace

URL URL::ResolveReference(const URL& ref) const {
  URL out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // Absolute or network-path reference: only its own dot segments go.
    SetPath(out, ResolvePath(ref.EscapedPath(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = raw_query;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.raw_fragment = raw_fragment;
    }
  }
  out.host = host;
  out.user = user;
  SetPath(out, ResolvePath(EscapedPath(), ref.EscapedPath()));
  return out;
}

Result<URL> URL::Parse(std::string_view ref) const {
  auto r = url::Parse(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

Result<URL> URL::JoinPath(const std::vector<std::string>& elem) const {
  std::string base = EscapedPath();
  std::vector<std::string_view> parts;
  parts.reserve(elem.size() + 1);
  std::string rooted;
  std::string p;
  if (!base.starts_with('/')) {
    // A relative base stays relative, and ".." cannot climb above it.
    rooted = "/" + base;
    parts.push_back(rooted);
    parts.insert(parts.end(), elem.begin(), elem.end());
    p = JoinCleaned(parts).substr(1);
  } else {
    parts.push_back(base);
    parts.insert(parts.end(), elem.begin(), elem.end());
    p = JoinCleaned(parts);
  }
  std::string_view last = elem.empty() ? std::string_view(base) : std::string_view(elem.back());
  if (last.ends_with('/') && !p.ends_with('/')) p += '/';
  URL out = *this;
  // A joined path that does not unescape (an element holding "%zz") leaves
  // the URL as it was, as Go's JoinPath does.
  if (SetPath(out, p)) return *this;
  return out;
}

Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elem) {
  auto u = Parse(base);
  if (!u) return Fail(u.error());
  auto joined = u->JoinPath(elem);
  if (!joined) return Fail(joined.error());
  return joined->String();
}

std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>* Values::GetAll(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }
void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

std::string Values::Encode() const {
  std::string buf;
  for (const auto& [k, vs] : m_) {
    std::string key = QueryEscape(k);
    for (const auto& v : vs) {
      if (!buf.empty()) buf += '&';
      buf += key;
      buf += '=';
      buf += QueryEscape(v);
    }
  }
  return buf;
}

namespace {

std::optional<Error> ParseQueryInto(Values& m, std::string_view query) {
  std::optional<Error> err;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      if (!err) err = Error("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    auto eq = key.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (!k) {
      if (!err) err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!err) err = v.error();
      continue;
    }
    m.Add(std::move(*k), std::move(*v));
  }
  return err;
}

}  // namespace

Result<Values> ParseQuery(std::string_view query) {
  Values m;
  if (auto err = ParseQueryInto(m, query)) return Fail(*err);
  return m;
}

Values ParseQueryLenient(std::string_view query) {
  Values m;
  ParseQueryInto(m, query);
  return m;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }
std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }

}  // namespace zarvo::url
