// The `vless` entry of the `listeners` list: the option record and the
// inbound that starts the VLESS server (engine/listener/sing_vless).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_vless/sing_vless.h"

namespace zarvo::linbound {

struct VlessUser {
  std::string Username;
  std::string UUID;
  std::string Flow;
  static const structure::RecordInfo& Fields();
};

struct VlessOption : JSONRecord {
  BaseOption base;
  std::vector<VlessUser> Users;
  std::string Decryption;
  std::string WsPath;
  sing_vless::XHTTPConfig XHTTPConfig;
  std::string GrpcServiceName;
  TLSOptions TLS;  // certificate, key, client auth, ECH key, REALITY
  bool AllowInsecure = false;
  linbound::ShadowTLS ShadowTLS;
  linbound::ResTLS ResTLS;
  linbound::JLSConfig JLSConfig;
  linbound::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Vless final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Vless>> New(std::shared_ptr<VlessOption> opt);
  const sing_vless::VlessServer& Server() const { return server_; }

 private:
  Vless(Base b, std::shared_ptr<const JSONRecord> rec, sing_vless::VlessServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Vless[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_vless::VlessServer server_;
};

}  // namespace zarvo::linbound
