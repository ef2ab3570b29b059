// The Hysteria 2 outbound ("hysteria2" proxies): one Hysteria 2 client
// (engine/transport/hysteria2) for the outbound's life. Its QUIC
// connections go through DialQuic with the base's dial options over the
// outbound's packet dialer, wrapped for Salamander or port hopping; the
// BBR setter is SetCongestionController "bbr" with `cwnd` and
// `bbr-profile`.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ech.h"
#include "engine/transport/hysteria2/client.h"
#include "engine/transport/hysteria2/realm.h"
#include "lib/quic/connection.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::ech {
class Config;
}

namespace zarvo::outbound {

struct Hysteria2RealmOption {
  bool Enable = false;
  std::string ServerURL;
  std::string Token;
  std::string RealmID;
  std::vector<std::string> STUNServers;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  static const structure::RecordInfo& Fields();
};

struct Hysteria2Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string HopInterval;
  std::string Up;
  std::string Down;
  std::string Password;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::vector<std::string> ALPN;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  int HandshakeTimeout = 0;  // seconds
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static const structure::RecordInfo& Fields();
};

// What NewHysteria2 hands the client, kept for the tests.
struct Hysteria2Settings {
  std::string ServerAddr;
  std::vector<uint16_t> ServerPorts;
  std::chrono::seconds HopInterval{0}, HopIntervalMax{0};
  uint64_t SendBPS = 0, RecvBPS = 0;
  std::string SalamanderPassword;
  std::string Password;
  int UdpMTU = 0;
  std::chrono::seconds HandshakeTimeout{0};
  ssl::ConfigPtr TLS;
  quic::ConnectionConfig Quic;
  // With `realm-opts`: the rendezvous client (connect, then dial).
  std::shared_ptr<const hysteria2::RealmConfig> Realm;
};

class Hysteria2 final : public Base {
 public:
  Hysteria2(const BaseOption& base, Hysteria2Option option, Hysteria2Settings settings);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const Hysteria2Settings& Settings() const { return settings_; }
  const std::shared_ptr<hysteria2::Client>& client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);
  static Task<Result<hysteria2::QuicConnPtr>> Dial(std::weak_ptr<Hysteria2> self, Context ctx);
  Task<Result<hysteria2::QuicConnPtr>> dial(Context ctx);
  Task<Result<hysteria2::QuicConnPtr>> dialRealm(Context ctx, ssl::ConfigPtr tls);
  static Task<Result<net::ConnPtr>> DialRealmServer(std::weak_ptr<Hysteria2> self, Context ctx,
                                                    std::string address);
  constant::DialerPtr CarrierDialer() const;

  Hysteria2Option option_;
  Hysteria2Settings settings_;
  std::shared_ptr<const ech::Config> ech_;
  std::shared_ptr<hysteria2::Client> client_;
};

// Port hopping's schedule from `hop-interval` ("a" or "a-b" seconds): the
// smaller bound (30 for 0, 5 for 1 to 4) and the larger, at least that.
Result<std::pair<std::chrono::seconds, std::chrono::seconds>> HopIntervals(std::string_view text);

Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace zarvo::outbound
