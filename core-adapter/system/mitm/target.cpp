#include "core-adapter/system/mitm/target.h"

#include <algorithm>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::mitm {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// 1..65535 in decimal, written back without leading zeros.
std::optional<std::string> normalPort(std::string_view p) {
  if (p.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return std::to_string(v);
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

std::string mitmTarget::authority() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string mitmTarget::listForm() const { return port == "443" ? host : authority(); }

std::optional<mitmTarget> parseMitmTarget(std::string_view entry) {
  std::string s(trimSpace(entry));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  mitmTarget t;
  std::string port = "443";
  if (s.find(':') == std::string::npos) {
    t.host = s;
  } else {
    auto hp = netip::SplitHostPort(s);
    if (!hp) return std::nullopt;
    t.host = hp->host;
    port = hp->port;
  }
  auto p = normalPort(port);
  if (!p) return std::nullopt;
  t.port = *p;
  if (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
  if (t.host.empty() || t.host.size() > 253 || netip::ParseAddr(t.host)) return std::nullopt;
  if (t.host != "localhost" && t.host.find('.') == std::string::npos) return std::nullopt;
  std::string_view rest = t.host;
  for (;;) {
    size_t dot = rest.find('.');
    if (!validLabel(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return t;
}

Result<std::vector<std::string>> mitmHosts(const std::vector<std::string>& entries) {
  if (entries.size() > kMaxMitmHosts)
    return Fail(protocol::NewAPIError("MITM_HOSTS_LIMIT", "HTTPS 调试最多配置 64 个主机名", false));
  std::vector<std::string> out;
  for (const auto& e : entries) {
    auto t = parseMitmTarget(e);
    if (!t)
      return Fail(protocol::NewAPIError("MITM_INVALID_HOST",
                                        "请输入精确域名和可选端口，例如 example.com、localhost:8443", false));
    std::string form = t->listForm();
    if (std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
  }
  return out;
}

}  // namespace zarvo::coreadapter::mitm
