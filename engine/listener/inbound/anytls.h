// The `anytls` entry of the `listeners` list: the option record and the
// inbound that starts the AnyTLS server (engine/listener/sing_anytls).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_anytls/sing_anytls.h"

namespace zarvo::linbound {

struct AnyTLSOption : JSONRecord {
  BaseOption base;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  linbound::ShadowTLS ShadowTLS;
  linbound::ResTLS ResTLS;
  linbound::JLSConfig JLSConfig;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class AnyTLS final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<AnyTLS>> New(std::shared_ptr<AnyTLSOption> opt);
  const sing_anytls::AnyTLSServer& Server() const { return server_; }

 private:
  AnyTLS(Base b, std::shared_ptr<const JSONRecord> rec, sing_anytls::AnyTLSServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "AnyTLS[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_anytls::AnyTLSServer server_;
};

}  // namespace zarvo::linbound
