// The `trojan` entry of the `listeners` list: the option record and the
// inbound that starts the Trojan server (engine/listener/sing_trojan).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_trojan/sing_trojan.h"

namespace zarvo::linbound {

struct TrojanUser {
  std::string Username;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct TrojanSSOption {
  bool Enabled = false;
  std::string Method;
  std::string Password;
  static const structure::RecordInfo& Fields();
};

struct TrojanOption : JSONRecord {
  BaseOption base;
  std::vector<TrojanUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TLSOptions TLS;  // certificate, key, client auth, ECH key, REALITY
  bool AllowInsecure = false;
  linbound::ShadowTLS ShadowTLS;
  linbound::ResTLS ResTLS;
  linbound::JLSConfig JLSConfig;
  linbound::MuxOption MuxOption;
  TrojanSSOption SSOption;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Trojan final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Trojan>> New(std::shared_ptr<TrojanOption> opt);
  const sing_trojan::TrojanServer& Server() const { return server_; }

 private:
  Trojan(Base b, std::shared_ptr<const JSONRecord> rec, sing_trojan::TrojanServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Trojan[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_trojan::TrojanServer server_;
};

}  // namespace zarvo::linbound
