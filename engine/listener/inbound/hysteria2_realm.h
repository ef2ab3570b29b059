// The `hysteria2-realm` entry of the `listeners` list: the option record and
// the inbound that starts the realm rendezvous server
// (engine/listener/hysteria2_realm).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/listener/hysteria2_realm/hysteria2_realm.h"
#include "engine/listener/inbound/protocol.h"

namespace zarvo::linbound {

struct Hysteria2RealmServerOption : JSONRecord {
  BaseOption base;
  std::string Token;
  int MaxRealms = 65536;
  int MaxRealmsPerIP = 4;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern = std::string(hysteria2_realm::kDefaultRealmNamePattern);
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN = {"h2", "http/1.1"};
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Hysteria2RealmServer final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Hysteria2RealmServer>> New(std::shared_ptr<Hysteria2RealmServerOption> opt);
  const hysteria2_realm::Hysteria2RealmServer& Server() const { return server_; }

 private:
  Hysteria2RealmServer(Base b, std::shared_ptr<const JSONRecord> rec, hysteria2_realm::Hysteria2RealmServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Hysteria2_Realm[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  hysteria2_realm::Hysteria2RealmServer server_;
};

}  // namespace zarvo::linbound
