// The ShadowQUIC outbound ("shadowquic" proxies): TCP flows and UDP
// associations over one QUIC connection whose handshake is JLS-camouflaged
// (engine/transport/shadowquic), with the named congestion controller and,
// with `up` or `down`, the Brutal negotiation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "lib/quic/connection.h"
#include "lib/tls/tlsengine/config.h"

namespace zarvo::shadowquic {
class Client;
}

namespace zarvo::outbound {

struct ShadowQuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string SNI;
  std::vector<std::string> ALPN;
  std::vector<std::string> QUICVersions;
  bool UDPOverStream = false;
  bool ZeroRTT = false;
  int KeepAliveInterval = 0;  // milliseconds
  std::string CongestionController;
  std::string Up;
  std::string Down;
  int CWND = 0;
  std::string BBRProfile;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  int MaxOpenStreams = 0;
  static const structure::RecordInfo& Fields();
};

class ShadowQuic final : public Base {
 public:
  ShadowQuic(const BaseOption& base, ShadowQuicOption option);
  ~ShadowQuic() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const ShadowQuicOption& Option() const { return option_; }
  // The settings the dial uses (tests).
  const quic::ConnectionConfig& QuicSettings() const { return quic_; }
  const tlsengine::Config& TLSSettings() const { return tls_; }

 private:
  friend Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(const ShadowQuicOption& option);

  ShadowQuicOption option_;
  quic::ConnectionConfig quic_;
  tlsengine::Config tls_;
  constant::DialerPtr dialer_;
  std::shared_ptr<shadowquic::Client> client_;
};

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(const ShadowQuicOption& option);

}  // namespace zarvo::outbound
