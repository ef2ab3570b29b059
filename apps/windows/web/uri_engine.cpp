#include "apps/windows/web/uri_engine.h"

#include <charconv>

#include "apps/windows/host/utf.h"
#include "engine/common/netip/netip.h"
#include "engine/common/url/url.h"

namespace zarvo::webwindows {

std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) in.remove_prefix(3);
    else if (in.starts_with("./")) in.remove_prefix(2);
    else if (in.starts_with("/./")) in.remove_prefix(2);
    else if (in == "/.") in = "/";
    else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      auto cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

bool IsAsciiHostName(std::string_view ascii) {
  if (ascii.empty()) return false;
  for (unsigned char c : ascii)
    if (c <= 0x20 || c >= 0x7F || std::string_view("%[]\\/?#@:").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return true;
}

std::optional<UriParts> EngineUriParser::Parse(std::string_view address) const {
  auto u = url::Parse(address);
  if (!u || !u->opaque.empty() || u->scheme.empty()) return std::nullopt;
  UriParts p;
  p.scheme = u->scheme;
  p.host = u->Hostname();
  // What escapes may put into a host (a zone, a delimiter, a control, bytes
  // that are no UTF-8) has no place in a web address and would not survive
  // a second parse of the canonical form; a host with ":" must be an IPv6
  // address.
  for (unsigned char c : p.host)
    if (c <= 0x20 || c == 0x7F || std::string_view("%[]\\/?#@").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
  if (!desktophost::Utf8ToUtf16(p.host)) return std::nullopt;
  if (p.host.find(':') != std::string::npos) {
    auto ip = netip::ParseAddr(p.host);
    if (!ip || !ip->Is6()) return std::nullopt;
  }
  if (u->user) {
    p.user = u->user->Username();
    p.password = u->user->Password().value_or("");
    // A bare "@" still names user information.
    if (p.user.empty() && p.password.empty()) p.user = "@";
  }
  std::string port = u->Port();
  if (port.empty()) {
    p.port = p.scheme == "https" ? 443 : p.scheme == "http" ? 80 : -1;
  } else {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) return std::nullopt;
    p.port = n;
  }
  std::string path = u->EscapedPath();
  if (!path.empty() && path[0] != '/') return std::nullopt;
  p.path = RemoveDotSegments(path.empty() ? "/" : path);
  if (p.path.empty()) p.path = "/";
  if (!u->raw_query.empty() || u->force_query) p.query = "?" + u->raw_query;
  if (!u->fragment.empty()) p.fragment = "#" + u->EscapedFragment();

  std::string host = p.host;
  if (host.find(':') == std::string::npos) {
    if (auto ascii = IdnToAscii(host)) host = *ascii;
  }
  host = LowerAscii(std::move(host));
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  p.canonical = p.scheme + "://" + host;
  bool default_port = (p.scheme == "https" && p.port == 443) || (p.scheme == "http" && p.port == 80);
  if (!default_port && p.port >= 0) p.canonical += ":" + std::to_string(p.port);
  p.canonical += p.path + p.query + p.fragment;
  return p;
}

}  // namespace zarvo::webwindows
