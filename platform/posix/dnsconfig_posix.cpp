// POSIX side of platform/dnsconfig.h: the resolver configuration file.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/dnsconfig.h"

namespace zarvo::platform {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// An IP address, an IPv6 one optionally with a zone; fec0::/16 refused.
bool UsableServer(const std::string& text) {
  in_addr a4;
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return true;
  std::string addr = text.substr(0, text.find('%'));
  if (addr.size() != text.size() && addr.size() + 1 == text.size()) return false;  // empty zone
  in6_addr a6;
  if (::inet_pton(AF_INET6, addr.c_str(), &a6) != 1) return false;
  return !(a6.s6_addr[0] == 0xfe && a6.s6_addr[1] == 0xc0);
}

}  // namespace

std::vector<std::string> ParseResolvConf(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && IsSpace(line[i])) ++i;
      size_t start = i;
      while (i < line.size() && !IsSpace(line[i])) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2 || fields[0] != "nameserver") continue;  // comments start with '#' or ';'
    std::string server(fields[1]);
    if (!UsableServer(server)) continue;
    if (std::find(out.begin(), out.end(), server) == out.end()) out.push_back(std::move(server));
  }
  return out;
}

Result<std::vector<std::string>> ReadResolvConf(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(Error::FromCode(std::error_code(errno ? errno : ENOENT, std::generic_category()), "open " + path));
  std::stringstream s;
  s << f.rdbuf();
  if (f.bad()) return Fail(Error::FromCode(std::make_error_code(std::errc::io_error), "read " + path));
  return ParseResolvConf(s.str());
}

Result<std::vector<std::string>> SystemDnsServers() { return ReadResolvConf("/etc/resolv.conf"); }

}  // namespace zarvo::platform
