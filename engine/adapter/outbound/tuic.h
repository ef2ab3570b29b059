// The TUIC outbound ("tuic" proxies): TCP and UDP flows through a pool of
// TUIC clients (engine/transport/tuic) of the version the record names,
// over QUIC connections this outbound dials through its own dialer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ech.h"
#include "engine/transport/tuic/tuic.h"
#include "lib/quic/connection.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::tlsengine {
class SessionCache;
}

namespace zarvo::outbound {

struct TuicOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Token;
  std::string UUID;
  std::string Password;
  std::string Ip;
  int HeartbeatInterval = 0;
  std::vector<std::string> ALPN;
  bool ReduceRtt = false;
  int RequestTimeout = 0;
  std::string UdpRelayMode;
  std::string CongestionController;
  bool DisableSni = false;
  int MaxUdpRelayPacketSize = 0;
  bool FastOpen = false;
  int MaxOpenStreams = 0;
  int CWND = 0;
  std::string BBRProfile;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int MaxDatagramFrameSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool UDPOverStream = false;
  int UDPOverStreamVersion = 0;
  static const structure::RecordInfo& Fields();
};

class Tuic final : public Base {
 public:
  Tuic(const BaseOption& base, TuicOption option);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;

  // The settings after defaults (tests).
  const TuicOption& Option() const { return option_; }
  const quic::ConnectionConfig& QuicConfig() const { return quic_; }
  const ssl::ConfigPtr& TLSConfig() const { return tls_; }
  const std::string& DialAddr() const { return dialAddr_; }
  int64_t ClientMaxOpenStreams() const { return clientMaxOpenStreams_; }
  int ClientMaxUdpRelayPacketSize() const { return clientRelaySize_; }
  bool V4() const { return !option_.Token.empty(); }
  tuic::types::UdpRelayMode RelayMode() const { return relayMode_; }

 private:
  friend Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);
  Task<Result<tuic::types::QuicConnPtr>> dial(Context ctx);
  static Task<Result<tuic::types::QuicConnPtr>> Dial(std::weak_ptr<Tuic> self, Context ctx);

  TuicOption option_;
  std::string dialAddr_;
  ssl::ConfigPtr tls_;
  quic::ConnectionConfig quic_;
  std::shared_ptr<const ech::Config> ech_;
  std::shared_ptr<tlsengine::SessionCache> sessions_;
  int64_t clientMaxOpenStreams_ = 0;
  int clientRelaySize_ = 0;
  tuic::types::UdpRelayMode relayMode_ = tuic::types::UdpRelayModeNative;
  std::shared_ptr<tuic::PoolClient> pool_;
};

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option);

}  // namespace zarvo::outbound
