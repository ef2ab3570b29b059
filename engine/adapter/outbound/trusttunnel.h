// The TrustTunnel outbound ("trusttunnel" proxies): every TCP flow and UDP
// session is one CONNECT exchange through a pool of TrustTunnel clients
// (engine/transport/trusttunnel), on HTTP/2 inside TLS or, with `quic`, on
// HTTP/3.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/security.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::trusttunnel {
class PoolClient;
}

namespace zarvo::outbound {

struct TrustTunnelOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  bool HealthCheck = false;
  bool Quic = false;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static const structure::RecordInfo& Fields();
};

class TrustTunnel final : public Base {
 public:
  TrustTunnel(const BaseOption& base, TrustTunnelOption option);
  ~TrustTunnel() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const TrustTunnelOption& Option() const { return option_; }
  // The TLS settings after the ALPN rule (tests).
  const vmess::TLSConfig& TLSSettings() const { return tls_; }

 private:
  friend Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

  TrustTunnelOption option_;
  vmess::TLSConfig tls_;
  constant::DialerPtr dialer_;
  std::shared_ptr<trusttunnel::PoolClient> pool_;
};

Result<std::shared_ptr<TrustTunnel>> NewTrustTunnel(const TrustTunnelOption& option);

}  // namespace zarvo::outbound
