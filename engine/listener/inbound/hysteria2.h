// The `hysteria2` entry of the `listeners` list: the option record and the
// inbound that starts the Hysteria 2 server (engine/listener/sing_hysteria2).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_hysteria2/sing_hysteria2.h"

namespace zarvo::linbound {

struct Hysteria2RealmOption : sing_hysteria2::Hysteria2RealmOption {
  static const structure::RecordInfo& Fields();
  sing_hysteria2::Hysteria2RealmOption Build() const { return *this; }
};

struct Hysteria2Option : JSONRecord {
  BaseOption base;
  std::map<std::string, std::string> Users;
  std::string Obfs;
  std::string ObfsPassword;
  int ObfsMinPacketSize = 0;
  int ObfsMaxPacketSize = 0;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  int MaxIdleTime = 0;
  std::vector<std::string> ALPN;
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  std::string Masquerade;
  int CWND = 0;
  std::string BBRProfile;
  int UdpMTU = 0;
  linbound::MuxOption MuxOption;
  Hysteria2RealmOption RealmOpts;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Hysteria2 final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<Hysteria2>> New(std::shared_ptr<Hysteria2Option> opt);
  const sing_hysteria2::Hysteria2Server& Server() const { return server_; }

 private:
  Hysteria2(Base b, std::shared_ptr<const JSONRecord> rec, sing_hysteria2::Hysteria2Server s)
      : ProtocolInbound(std::move(b), std::move(rec), "Hysteria2[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_hysteria2::Hysteria2Server server_;
};

}  // namespace zarvo::linbound
