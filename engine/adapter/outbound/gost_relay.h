// The GOST relay outbound ("gost-relay" proxies): every flow is its own
// relay connection (optionally in TLS and in one smux stream) opened by a
// connect or UDP-association request; the relay dialer does the protocol
// work.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/gost/relay.h"

namespace zarvo::outbound {

struct GostRelayOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool UDP = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

class GostRelay final : public Base {
 public:
  GostRelay(const BaseOption& base, GostRelayOption option);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  // SMUX reports `mux`.
  constant::ProxyInfo ProxyInfo() const override;

  const GostRelayOption& Option() const { return option_; }

 private:
  GostRelayOption option_;
  std::shared_ptr<const gost::RelayDialer> relay_;
};

Result<std::shared_ptr<GostRelay>> NewGostRelay(const GostRelayOption& option);

}  // namespace zarvo::outbound
