// The `tuic` entry of the `listeners` list: the option record and the
// inbound that starts the TUIC server (engine/listener/sing_tuic).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::linbound {

struct TuicOption : JSONRecord {
  BaseOption base;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController = "bbr";
  int MaxIdleTime = 15000;
  int AuthenticationTimeout = 1000;
  std::vector<std::string> ALPN = {"h3"};
  int MaxUdpRelayPacketSize = 1500;
  int CWND = 0;
  std::string BBRProfile;
  linbound::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Tuic final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Tuic>> New(std::shared_ptr<TuicOption> opt);
  const sing::TuicServer& Server() const { return server_; }

 private:
  Tuic(Base b, std::shared_ptr<const JSONRecord> rec, sing::TuicServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Tuic[%s] proxy listening at: %s"), server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing::TuicServer server_;
};

}  // namespace zarvo::linbound
