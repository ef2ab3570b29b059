// The VLESS outbound ("vless" proxies): each flow gets a server connection
// (TCP, a gRPC stream of the outbound's pool or an XHTTP stream), the transport layers its
// `network` selects (TLS, WebSocket, HTTP/2, the HTTP header disguise) and
// the VLESS request, which leaves with the flow's first payload.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/security.h"
#include "engine/adapter/outbound/stream_options.h"
#include "engine/adapter/outbound/vmess.h"

namespace zarvo::vless {
class Client;
struct DstAddr;
}  // namespace zarvo::vless
namespace zarvo::xhttp {
class Client;
}  // namespace zarvo::xhttp
namespace zarvo::encryption {
class ClientInstance;
}  // namespace zarvo::encryption

namespace zarvo::outbound {

struct VlessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  std::string Flow;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool UDP = false;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  std::string Encryption;
  std::string Network;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  XHTTPOptions XHTTPOpts;
  std::map<std::string, std::string> WSHeaders;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

class Vless final : public Base {
 public:
  Vless(const BaseOption& base, VlessOption option, std::shared_ptr<const vless::Client> client,
        SecuritySettings security);
  ~Vless() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The transport layers, the encryption and the VLESS request over an open
  // server connection. On failure c is left for the caller to close.
  Task<Result<net::ConnPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const VlessOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);
  Task<Result<net::ConnPtr>> dialContext(Context ctx);
  Task<Result<net::ConnPtr>> streamTLSConn(Context ctx, net::ConnPtr c, bool isH2);
  Task<Result<net::ConnPtr>> streamWebsocket(Context ctx, net::ConnPtr c);
  Task<Result<net::ConnPtr>> streamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);
  Task<Result<net::ConnPtr>> openFlow(Context ctx, MetadataPtr metadata);

  VlessOption option_;
  std::shared_ptr<const vless::Client> client_;
  SecuritySettings security_;
  std::shared_ptr<gun::Client> gunClient_;
  std::shared_ptr<xhttp::Client> xhttpClient_;
  std::shared_ptr<encryption::ClientInstance> encryption_;
};

// Builds the outbound in the documented order; the first error ends it.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

// The destination a request names: a host name (also when there is no
// valid IP), else IPv4, else IPv6 (IPv4-mapped included). A name over 255
// bytes is refused.
Result<vless::DstAddr> parseVlessAddr(const constant::Metadata& metadata, bool mux);

}  // namespace zarvo::outbound
