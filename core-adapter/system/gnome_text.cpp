#include "core-adapter/system/gnome_text.h"

#include <charconv>

namespace zarvo::coreadapter::system {

namespace {

void AppendHostPort(std::string& out, const GnomeHostPort& hp) {
  if (hp.host.find(':') != std::string::npos) {
    out += '[' + hp.host + ']';
  } else {
    out += hp.host;
  }
  out += ':' + std::to_string(hp.port);
}

Result<GnomeHostPort> ParseHostPort(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error("proxy server: missing port in " + std::string(s)));
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']')
      return Fail(Error("proxy server: bad host " + std::string(host)));
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos)
      return Fail(Error("proxy server: bad host " + std::string(host)));
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return Fail(Error("proxy server: bad host " + std::string(host)));
  }
  if (host.find_first_of(";=") != std::string_view::npos)
    return Fail(Error("proxy server: bad host " + std::string(host)));
  int32_t p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535 ||
      (port.size() > 1 && port[0] == '0'))
    return Fail(Error("proxy server: bad port " + std::string(port)));
  return GnomeHostPort{std::string(host), p};
}

}  // namespace

std::string FormatGnomeProxyServer(const GnomeProxyServers& s) {
  std::string out;
  if (s[0] == s[1] && s[1] == s[2] && s[3].host.empty() && s[3].port == 0) {
    AppendHostPort(out, s[0]);
    return out;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    if (i) out += ';';
    out += std::string(kGnomeProxySchemes[i]) + '=';
    AppendHostPort(out, s[i]);
  }
  return out;
}

Result<GnomeProxyServers> ParseGnomeProxyServer(std::string_view text) {
  GnomeProxyServers out{};
  if (text.find('=') == std::string_view::npos) {
    auto hp = ParseHostPort(text);
    if (!hp) return Fail(hp.error());
    out[0] = out[1] = out[2] = *hp;
    return out;
  }
  std::array<bool, 4> seen{};
  while (!text.empty()) {
    auto semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) return Fail(Error("proxy server: entry without scheme"));
    std::string_view scheme = part.substr(0, eq);
    size_t i = 0;
    while (i < kGnomeProxySchemes.size() && kGnomeProxySchemes[i] != scheme) ++i;
    if (i == kGnomeProxySchemes.size() || seen[i])
      return Fail(Error("proxy server: unknown or repeated scheme " + std::string(scheme)));
    auto hp = ParseHostPort(part.substr(eq + 1));
    if (!hp) return Fail(hp.error());
    seen[i] = true;
    out[i] = *hp;
  }
  return out;
}

std::string FormatGnomeIgnoreHosts(const std::vector<std::string>& hosts) {
  std::string out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i) out += ';';
    out += hosts[i];
  }
  return out;
}

std::vector<std::string> ParseGnomeIgnoreHosts(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    auto semi = text.find(';');
    std::string_view part = text.substr(0, semi);
    if (part == "<local>") {
      out.insert(out.end(), {"localhost", "127.0.0.0/8", "::1"});
    } else if (!part.empty()) {
      out.emplace_back(part);
    }
    if (semi == std::string_view::npos) break;
    text = text.substr(semi + 1);
  }
  return out;
}

}  // namespace zarvo::coreadapter::system
