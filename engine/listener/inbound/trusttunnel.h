// The `trusttunnel` entry of the `listeners` list: the option record and the
// inbound that starts the TrustTunnel server
// (engine/listener/sing_trusttunnel).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_trusttunnel/sing_trusttunnel.h"

namespace zarvo::linbound {

struct TrustTunnelOption : JSONRecord {
  BaseOption base;
  AuthUsers Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class TrustTunnel final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<TrustTunnel>> New(std::shared_ptr<TrustTunnelOption> opt);
  const sing_trusttunnel::TrustTunnelServer& Server() const { return server_; }

 private:
  TrustTunnel(Base b, std::shared_ptr<const JSONRecord> rec, sing_trusttunnel::TrustTunnelServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "TrustTunnel[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_trusttunnel::TrustTunnelServer server_;
};

}  // namespace zarvo::linbound
