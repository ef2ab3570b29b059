// The Trojan outbound ("trojan" proxies): every flow is its own stream to
// the server (TCP + TLS, WebSocket, or one stream of a pooled gRPC
// transport), optionally inside a Shadowsocks AEAD layer, opened by the
// Trojan request header. UDP flows use Trojan's datagram framing on that
// stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/security.h"
#include "engine/adapter/outbound/stream_options.h"
#include "engine/transport/trojan/trojan.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::gun {
class Client;
}
namespace zarvo::shadowsocks::core {
class Cipher;
}

namespace zarvo::outbound {

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;  // "AES-128-GCM" when empty
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct TrojanOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string Network;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  RealityOptions RealityOpts;
  GrpcOptions GrpcOpts;
  WSOptions WSOpts;
  TrojanSSOption SSOpts;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

class Trojan final : public Base {
 public:
  struct Parts {
    SecuritySettings security;
    std::shared_ptr<const shadowsocks::core::Cipher> ssCipher;
    std::shared_ptr<gun::Client> gunClient;
  };
  Trojan(const BaseOption& base, TrojanOption option, Parts parts);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Closes the gRPC pool when there is one.
  Result<void> Close() override;

  // Layers 2 to 4 (TLS or WebSocket, the Shadowsocks layer, the request
  // header) on an open connection to the server. No reply is read. On
  // failure c is left for the caller to close.
  Task<Result<net::ConnPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const TrojanOption& Option() const { return option_; }

 private:
  friend Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);
  Task<Result<net::ConnPtr>> dialContext(Context ctx);
  Task<Result<net::ConnPtr>> streamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);
  // The full flow: server connection, layers, "%s connect error: %w".
  Task<Result<net::ConnPtr>> dialFlow(Context ctx, MetadataPtr metadata);
  vmess::TLSConfig TLSSettings(std::vector<std::string> alpn) const;

  TrojanOption option_;
  trojan::KeyBytes hexPassword_;
  Parts parts_;
};

// Builds the outbound in the order of its settings; the first failure ends
// it and leaves nothing behind.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace zarvo::outbound
