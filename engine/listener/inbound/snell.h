// The `snell` entry of the `listeners` list: the option record and the
// inbound that starts the Snell server (engine/listener/sing_snell).
#pragma once

#include <memory>
#include <string>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_snell/sing_snell.h"

namespace zarvo::linbound {

struct SnellObfsOption {
  std::string Mode;
  std::string Host;
  static const structure::RecordInfo& Fields();
};

struct SnellOption : JSONRecord {
  BaseOption base;
  std::string Psk;
  int Version = 0;  // 4 once constructed when absent or 0
  std::string Mode;
  bool UDP = true;
  SnellObfsOption ObfsOpts;
  linbound::ShadowTLS ShadowTLS;
  linbound::ResTLS ResTLS;
  linbound::JLSConfig JLSConfig;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Snell final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Snell>> New(std::shared_ptr<SnellOption> opt);
  const sing_snell::SnellServer& Server() const { return server_; }

 private:
  Snell(Base b, std::shared_ptr<const JSONRecord> rec, sing_snell::SnellServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Snell[%s] inbound listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_snell::SnellServer server_;
};

}  // namespace zarvo::linbound
