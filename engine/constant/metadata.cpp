/*
 * Reads a flow's destination from text or typed addresses and prints flow records as text,
 * endpoints and JSON. SetRemoteAddr copies complete endpoints and names directly and hands the
 * rest to SetRemoteAddress as text. When either one writes a destination, it never leaves both
 * Host and DstIP filled; String and AddrType look at Host first.
 */
#include "engine/constant/metadata.h"

#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/common/value/json.h"
#include "engine/constant/json.h"
#include "engine/constant/version.h"

namespace zarvo::constant {

std::string FqdnAddr::String() const { return netip::JoinHostPort(Fqdn, std::to_string(Port)); }

std::string NetAddr::String() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const netip::AddrPort& a) const {
      // This text has no port to split off, so SetRemoteAddr fails on such an endpoint.
      return a.addr().IsValid() ? a.ToString() : "invalid AddrPort";
    }
    std::string operator()(const net::CustomAddr& a) const { return a.String(); }
    std::string operator()(const FqdnAddr& a) const { return a.String(); }
  };
  return std::visit(Visitor{}, v_);
}

std::string Metadata::RemoteAddress() const { return netip::JoinHostPort(String(), std::to_string(DstPort)); }

std::string Metadata::SourceAddress() const {
  return netip::JoinHostPort(SrcIP.ToString(), std::to_string(SrcPort));
}

std::string Metadata::SourceDetail() const {
  if (Type == constant::Type::INNER) return std::string(kEngineName);
  // Uid 0 counts as unknown, so a process with uid 0 prints only its name.
  if (!Process.empty() && Uid != 0) return text::Sprintf("%s(%s, uid=%d)", SourceAddress(), Process, Uid);
  if (Uid != 0) return text::Sprintf("%s(uid=%d)", SourceAddress(), Uid);
  if (!Process.empty()) return text::Sprintf("%s(%s)", SourceAddress(), Process);
  return SourceAddress();
}

std::string Metadata::String() const {
  if (!Host.empty()) return Host;
  if (DstIP.IsValid()) return DstIP.ToString();
  return "<nil>";
}

std::optional<netip::AddrPort> Metadata::UDPAddr() const {
  if (NetWork != constant::NetWork::UDP || !DstIP.IsValid()) return std::nullopt;
  return netip::AddrPort(DstIP.Unmap(), DstPort);
}

uint8_t Metadata::AddrType() const {
  if (!Host.empty() || !DstIP.IsValid()) return 3;
  return DstIP.Is4() ? 1 : 4;
}

Result<void> Metadata::SetRemoteAddress(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  // A bad port does not fail the call: "host:70000" exceeds 16 bits and "host:http" is no number,
  // so both store 0.
  auto port = static_cast<uint16_t>(text::ParseUint(hp->port, 10, 16).value_or(0));
  if (auto ip = netip::ParseAddr(hp->host)) {
    Host.clear();
    DstIP = ip->Unmap();
  } else {
    Host = std::move(hp->host);
    DstIP = netip::Addr();
  }
  DstPort = port;
  return {};
}

Result<void> Metadata::SetRemoteAddr(const NetAddr& addr) {
  // Leaving here keeps "<nil>" from reaching SetRemoteAddress, which would fail to split it.
  if (addr.IsNil()) return {};
  if (const net::CustomAddr* c = addr.Custom(); c && c->RawAddr().IsValid()) {
    // If the real endpoint cannot be set, the labelled address's own text is tried below.
    if (SetRemoteAddr(NetAddr(c->RawAddr()))) return {};
  }
  // Only a complete destination is written, so a failure leaves the record
  // as it was.
  if (const netip::AddrPort* ap = addr.AddrPort(); ap && ap->port() != 0 && ap->addr().IsValid()) {
    Host.clear();
    DstIP = ap->addr().Unmap();
    DstPort = ap->port();
    return {};
  }
  if (const FqdnAddr* f = addr.Fqdn(); f && f->Port != 0) {
    Host = f->Fqdn;
    DstIP = netip::Addr();
    DstPort = f->Port;
    return {};
  }
  // A valid IP endpoint with port 0 lands here and still succeeds, storing port 0.
  return SetRemoteAddress(addr.String());
}

void Metadata::SwapSrcDst() {
  // Host and the raw addresses stay in place, so a set Host still wins in String after the swap.
  std::swap(SrcIP, DstIP);
  std::swap(SrcPort, DstPort);
  std::swap(SrcIPASN, DstIPASN);
  std::swap(SrcGeoIP, DstGeoIP);
}

std::string Metadata::MarshalJSON() const {
  // Every value of the mapping is a plain scalar or a list of texts, which
  // the writer cannot refuse.
  return *value::ToJSON(ToValue(*this));
}

MetadataPtr Pure(const MetadataPtr& m) {
  if ((m->DNSMode == DNSMode::Mapping || m->DNSMode == DNSMode::Hosts) && m->DstIP.IsValid()) {
    // Cloning keeps Host on the shared record, while the copy's RemoteAddress gives DstIP.
    // Otherwise the caller gets the same record, and changes to it reach the flow.
    auto copy = m->Clone();
    copy->Host.clear();
    return copy;
  }
  return m;
}

}  // namespace zarvo::constant
