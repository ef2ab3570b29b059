// The VMess outbound ("vmess" proxies): each flow gets a server connection
// (TCP, a gRPC stream of the outbound's pool, an mKCP session, or a mekya
// session of the outbound's mekya client), the
// transport layers its `network` selects (TLS, WebSocket, HTTP/2, the HTTP
// header disguise) and the VMess request on top.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/security.h"
#include "engine/adapter/outbound/stream_options.h"

namespace zarvo::gun {
class Client;
}
namespace zarvo::vmessproto {
class Client;
}
namespace zarvo::mekya {
class Client;
}

namespace zarvo::outbound {

struct MKCPOptions {
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
  static const structure::RecordInfo& Fields();
};

struct MekyaOptions {
  MKCPOptions KCP;
  std::string URL;
  int H2PoolSize = 0;
  int MaxWriteDelay = 0;
  int MaxRequestSize = 0;
  int PollingIntervalInitial = 0;
  int MaxWriteSize = 0;
  int MaxWriteDurationMs = 0;
  int MaxSimultaneousWriteConnection = 0;
  int PacketWritingBuffer = 0;
  static const structure::RecordInfo& Fields();
};

struct HTTPOptions {
  std::string Method;
  std::vector<std::string> Path;
  std::map<std::string, std::vector<std::string>> Headers;
  static const structure::RecordInfo& Fields();
};

struct HTTP2Options {
  std::vector<std::string> Host;
  std::string Path;
  static const structure::RecordInfo& Fields();
};

struct VmessOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UUID;
  int AlterID = 0;
  std::string Cipher;
  bool UDP = false;
  std::string Network;
  bool TLS = false;
  std::vector<std::string> ALPN;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ServerName;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  TLSMirrorOptions TLSMirrorOpts;
  MekyaOptions MekyaOpts;
  MKCPOptions MKCPOpts;
  HTTPOptions HTTPOpts;
  HTTP2Options HTTP2Opts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  bool PacketAddr = false;
  bool XUDP = false;
  std::string PacketEncoding;
  bool GlobalPadding = false;
  bool AuthenticatedLength = false;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

// What the VMess request makes of a server connection: a stream, or a
// packet connection (XUDP, packet-addr).
struct VmessFlow {
  net::ConnPtr conn;
  net::PacketConnPtr packet;
};

class Vmess final : public Base {
 public:
  Vmess(const BaseOption& base, VmessOption option, std::shared_ptr<const vmessproto::Client> client,
        SecuritySettings security);
  ~Vmess() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // The transport layers and the VMess request over an open server
  // connection. On failure c is left for the caller to close.
  Task<Result<VmessFlow>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const VmessOption& Option() const { return option_; }
  // Present only with `network: mekya`.
  const std::shared_ptr<mekya::Client>& MekyaClient() const { return mekyaClient_; }

 private:
  friend Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);
  Task<Result<net::ConnPtr>> dialContext(Context ctx);
  // One TLS connection of the mekya client.
  static Task<Result<net::ConnPtr>> mekyaDial(std::shared_ptr<Vmess> self, Context ctx);
  Task<Result<net::ConnPtr>> streamTLSConn(Context ctx, net::ConnPtr c, bool isH2);
  Task<Result<net::ConnPtr>> streamWebsocket(Context ctx, net::ConnPtr c);
  Task<Result<VmessFlow>> streamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);
  Task<Result<VmessFlow>> openFlow(Context ctx, MetadataPtr metadata);

  VmessOption option_;
  std::shared_ptr<const vmessproto::Client> client_;
  SecuritySettings security_;
  std::shared_ptr<gun::Client> gunClient_;
  std::shared_ptr<mekya::Client> mekyaClient_;
};

// Builds the outbound in the documented order; the first error ends it.
Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

// "udp packet dropped due to mismatched remote address"
const Error& ErrMismatchedRemoteAddress();

}  // namespace zarvo::outbound
