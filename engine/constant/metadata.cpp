#include "engine/constant/metadata.h"

#include "engine/common/text/strconv.h"

namespace zarvo::constant {

std::string_view ToString(NetWork n) {
  switch (n) {
    case NetWork::TCP:
      return "tcp";
    case NetWork::UDP:
      return "udp";
    case NetWork::ALLNet:
      return "all";
    default:
      return "invalid";
  }
}

std::string_view ToString(Type t) {
  static constexpr std::string_view kNames[] = {
      "HTTP",   "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Vmess",  "Vless", "Redir",  "TProxy",
      "Trojan", "Tunnel", "Tun",    "Tuic",   "Hysteria2",   "AnyTLS", "Mieru", "Sudoku", "Inner"};
  auto i = static_cast<size_t>(t);
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

Result<void> Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  auto port = static_cast<uint16_t>(text::ParseUint(hp->port, 10, 16).value_or(0));
  if (auto ip = netip::ParseAddr(hp->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = hp->host;
    DstIP = netip::Addr();
  }
  DstPort = port;
  return {};
}

Result<void> Metadata::SetRemoteAddr(const netip::AddrPort& addr) {
  if (!addr.addr().IsValid()) return SetRemoteAddress(addr.ToString());
  Host.clear();
  DstIP = addr.addr();
  DstPort = addr.port();
  return {};
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.ToString();
  return "<nil>";
}

std::string Metadata::RemoteAddress() const { return netip::JoinHostPort(String(), std::to_string(DstPort)); }

std::optional<netip::AddrPort> Metadata::UDPAddr() const {
  if (!DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort(DstIP, DstPort);
}

}  // namespace zarvo::constant
