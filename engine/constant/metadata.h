// The flow description every part of the connection pipeline passes on: the
// inbound kind, the network, source and destination.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"

namespace zarvo::constant {

enum class NetWork : uint8_t { TCP = 0, UDP = 1, ALLNet = 2, InvalidNet = 0xff };
std::string_view ToString(NetWork n);

// The inbound a flow came through.
enum class Type : uint8_t {
  HTTP,
  HTTPS,
  SOCKS4,
  SOCKS5,
  SHADOWSOCKS,
  VMESS,
  VLESS,
  REDIR,
  TPROXY,
  TROJAN,
  TUNNEL,
  TUN,
  TUIC,
  HYSTERIA2,
  ANYTLS,
  MIERU,
  SUDOKU,
  INNER,
};
std::string_view ToString(Type t);

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  netip::Addr SrcIP;
  netip::Addr DstIP;  // invalid when the destination is a name
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  std::string Host;

  // "host:port": an IP literal (IPv4-mapped reduced to IPv4) goes to DstIP
  // and clears Host, a name goes to Host and clears DstIP. A port that does
  // not read is stored as 0. A text that does not split changes nothing.
  Result<void> SetRemoteAddress(std::string_view hostport);
  Result<void> SetRemoteAddr(const netip::AddrPort& addr);
  Result<void> SetRemoteAddr(const net::CustomAddr& addr) { return SetRemoteAddress(addr.String()); }
  // Host when set, else DstIP ("<nil>" when neither).
  std::string String() const;
  // "host:port", an IPv6 host in brackets.
  std::string RemoteAddress() const;
  // The destination as an IP endpoint; nothing without a destination IP.
  std::optional<netip::AddrPort> UDPAddr() const;
};

}  // namespace zarvo::constant
