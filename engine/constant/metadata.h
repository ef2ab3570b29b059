// The flow description every part of the connection pipeline passes on:
// from the inbound that accepted a flow (one TCP connection or one UDP
// session) until its tracker is closed. It has no lock: one flow's record
// is changed only by the task handling that flow (the UDP road clones it
// before its dial task changes it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/types.h"

namespace zarvo::constant {

// A destination given as a name with a port (the address of a socket that
// resolves late).
struct FqdnAddr {
  std::string Fqdn;
  uint16_t Port = 0;
  // "name:port", a name holding a colon in brackets.
  std::string String() const;
  bool operator==(const FqdnAddr&) const = default;
};

// A network address exactly as an inbound received it: none, an IP
// endpoint, a labelled address that may carry the real endpoint, or a name
// with a port.
class NetAddr {
 public:
  NetAddr() = default;
  NetAddr(netip::AddrPort a) : v_(a) {}
  NetAddr(net::CustomAddr a) : v_(std::move(a)) {}
  NetAddr(FqdnAddr a) : v_(std::move(a)) {}

  bool IsNil() const { return std::holds_alternative<std::monostate>(v_); }
  const netip::AddrPort* AddrPort() const { return std::get_if<netip::AddrPort>(&v_); }
  const net::CustomAddr* Custom() const { return std::get_if<net::CustomAddr>(&v_); }
  const FqdnAddr* Fqdn() const { return std::get_if<FqdnAddr>(&v_); }
  // The address's own text; "<nil>" for none.
  std::string String() const;

 private:
  std::variant<std::monostate, netip::AddrPort, net::CustomAddr, FqdnAddr> v_;
};

struct Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

struct Metadata {
  constant::NetWork NetWork = constant::NetWork::TCP;
  constant::Type Type = constant::Type::HTTP;
  netip::Addr SrcIP;
  netip::Addr DstIP;  // unset when only a name is known
  // Country codes and AS descriptions, filled lazily by GeoIP and ASN
  // rules; an absent list is not an empty one (JSON null against []).
  std::optional<std::vector<std::string>> SrcGeoIP;
  std::optional<std::vector<std::string>> DstGeoIP;
  std::string SrcIPASN;
  std::string DstIPASN;
  uint16_t SrcPort = 0;
  uint16_t DstPort = 0;
  netip::Addr InIP;  // local address of the inbound socket
  uint16_t InPort = 0;
  std::string InName;
  std::string InUser;
  std::string RematchName;
  std::string Host;  // empty when only an address is known
  constant::DNSMode DNSMode = constant::DNSMode::Normal;
  uint32_t Uid = 0;  // 0: none
  std::string Process;
  std::string ProcessPath;
  std::string SpecialProxy;  // forced by the inbound: rules are not consulted
  std::string SpecialRules;  // sub-rule list forced by the inbound or a rematch
  std::string RemoteDst;     // the destination as the outbound reports it
  uint8_t DSCP = 0;
  NetAddr RawSrcAddr;  // never serialised
  NetAddr RawDstAddr;  // never serialised
  std::string SniffHost;

  // "host:port" of the destination: Host, else DstIP, else "<nil>"; a host
  // holding a colon in brackets ("[2001:db8::1]:443").
  std::string RemoteAddress() const;
  // SrcIP and SrcPort the same way ("invalid IP" for an unset address).
  std::string SourceAddress() const;
  // The engine's name for INNER flows; else the source address with the
  // owning process and uid where known: "a:p(name, uid=5)", "a:p(uid=5)",
  // "a:p(name)".
  std::string SourceDetail() const;
  // Host, else DstIP, else "<nil>".
  std::string String() const;
  MetadataPtr Clone() const { return std::make_shared<Metadata>(*this); }
  // DstIP (unmapped) and DstPort.
  netip::AddrPort AddrPort() const { return {DstIP.Unmap(), DstPort}; }
  netip::AddrPort SourceAddrPort() const { return {SrcIP.Unmap(), SrcPort}; }
  // The destination as a UDP endpoint; nothing unless the flow is UDP and
  // has a destination IP.
  std::optional<netip::AddrPort> UDPAddr() const;
  bool Resolved() const { return DstIP.IsValid(); }
  bool Valid() const { return !Host.empty() || DstIP.IsValid(); }
  bool SourceValid() const { return SrcPort != 0 && SrcIP.IsValid(); }
  // The name domain rules match: SniffHost when set, else Host.
  const std::string& RuleHost() const { return SniffHost.empty() ? Host : SniffHost; }
  // The SOCKS address type of the destination: 3 (name) when Host is set
  // or DstIP is unset, 1 for IPv4, 4 for IPv6.
  uint8_t AddrType() const;

  // "host:port": an IP literal (IPv4-mapped reduced to IPv4) becomes DstIP
  // and clears Host, anything else becomes Host and unsets DstIP. A port
  // that does not read as a 16-bit decimal number is stored as 0. A text
  // that does not split into host and port fails and changes nothing.
  Result<void> SetRemoteAddress(std::string_view hostport);
  // The destination from an address as received: a labelled address by its
  // real endpoint first; an endpoint or a name with a non-zero port
  // directly; anything else through its text. Like SetRemoteAddress, an IP
  // clears Host and a name unsets DstIP; nothing changes on failure, and
  // none (a nil address) changes nothing.
  Result<void> SetRemoteAddr(const NetAddr& addr);
  // Exchanges source and destination: addresses, ports, AS texts and
  // country lists.
  void SwapSrcDst();

  // The JSON form the connection list reports: keys in field order, ports
  // as strings, unset addresses as "", the raw addresses left out.
  std::string MarshalJSON() const;
};

// What an outbound should connect to: for redir-host and hosts flows that
// carry an address, a copy without Host (so the address is dialled, while
// the flow keeps its name); otherwise m itself.
MetadataPtr Pure(const MetadataPtr& m);

}  // namespace zarvo::constant
