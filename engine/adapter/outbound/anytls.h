// The AnyTLS outbound ("anytls" proxies): every flow is one stream of an
// AnyTLS session whose first bytes name the destination; sessions ride on
// TLS carriers and are pooled, so most flows need no new handshake. UDP
// flows are UDP over TCP version 2 on such a stream.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/security.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::anytls {
class Client;
}

namespace zarvo::outbound {

struct AnyTLSOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::vector<std::string> ALPN;
  std::string SNI;
  ECHOptions ECHOpts;
  ShadowTLSOptions ShadowTLSOpts;
  RestlsOptions RestlsOpts;
  JLSOptions JLSOpts;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool UDP = false;
  std::string ClientMetadata;
  int IdleSessionCheckInterval = 0;  // seconds
  int IdleSessionTimeout = 0;        // seconds
  int MinIdleSession = 0;
  bool DisableReuse = false;
  static const structure::RecordInfo& Fields();
};

class AnyTLS final : public Base {
 public:
  AnyTLS(const BaseOption& base, AnyTLSOption option);
  ~AnyTLS() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  // Ends the pool: every session and with it every open flow.
  Result<void> Close() override;

  const AnyTLSOption& Option() const { return option_; }
  const vmess::TLSConfig& TLSSettings() const { return tls_; }
  const std::shared_ptr<anytls::Client>& Client() const { return client_; }

 private:
  friend Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);
  AnyTLSOption option_;
  vmess::TLSConfig tls_;
  std::shared_ptr<anytls::Client> client_;
};

// Builds the outbound in the order of its settings; nothing is dialled.
Result<std::shared_ptr<AnyTLS>> NewAnyTLS(const AnyTLSOption& option);

}  // namespace zarvo::outbound
