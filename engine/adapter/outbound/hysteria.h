// The Hysteria (version 1) outbound ("hysteria" proxies): one Hysteria
// client (engine/transport/hysteria) for the outbound's life, a Brutal
// sender per QUIC connection at the rate the server grants, and for every
// flow a small dialer that opens the UDP socket through the outbound's
// dialer and resolves the server.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ech.h"
#include "engine/transport/hysteria/client.h"

namespace zarvo::outbound {

struct HysteriaOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Ports;
  std::string Protocol;
  std::string ObfsProtocol;
  std::string Up;
  std::string Down;
  int UpSpeed = 0;    // Mbps
  int DownSpeed = 0;  // Mbps
  std::string Auth;   // standard base64
  std::string AuthString;
  std::string Obfs;
  std::string SNI;
  ECHOptions ECHOpts;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::vector<std::string> ALPN;
  std::string Certificate;
  std::string PrivateKey;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  bool FastOpen = false;
  int HopInterval = 0;  // seconds
  static const structure::RecordInfo& Fields();

  // The send and receive rates in bytes per second ("invaild upload
  // speed: %s", "invaild download speed: %s").
  Result<std::pair<uint64_t, uint64_t>> Speed() const;
};

class Hysteria final : public Base {
 public:
  Hysteria(const BaseOption& base, HysteriaOption option, hysteria::ClientConfig client);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  const hysteria::ClientConfig& ClientSettings() const { return settings_; }
  const std::shared_ptr<hysteria::Client>& client() const { return client_; }

 private:
  hysteria::PacketDialerPtr RequestDialer(Context ctx);

  HysteriaOption option_;
  hysteria::ClientConfig settings_;
  std::shared_ptr<hysteria::Client> client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace zarvo::outbound
