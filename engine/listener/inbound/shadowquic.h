// The `shadowquic` entry of the `listeners` list: the option record and the
// inbound that starts the ShadowQUIC server (engine/listener/sing_shadowquic).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_shadowquic/sing_shadowquic.h"

namespace zarvo::linbound {

struct ShadowQuicUser : sing_shadowquic::ShadowQuicUser {
  static const structure::RecordInfo& Fields();
};

struct ShadowQuicJLSUpstream : sing_shadowquic::ShadowQuicJLSUpstream {
  static const structure::RecordInfo& Fields();
};

struct ShadowQuicOption : JSONRecord {
  BaseOption base;
  std::optional<std::vector<ShadowQuicUser>> Users;
  ShadowQuicJLSUpstream JLSUpstream;
  std::vector<std::string> ALPN = {"h3"};
  std::vector<std::string> QUICVersions;
  bool ZeroRTT = true;
  std::string CongestionController = "bbr";
  std::string Up;
  std::string Down;
  bool IgnoreClientBandwidth = false;
  int MaxIdleTime = 30000;
  int MaxDatagramFrameSize = 1400;
  int ReceiveWindowConn = 0;
  int ReceiveWindow = 0;
  bool DisableMTUDiscovery = false;
  int CWND = 0;
  std::string BBRProfile;
  linbound::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class ShadowQuic final : public ProtocolInbound {
 public:
  static Result<std::shared_ptr<ShadowQuic>> New(std::shared_ptr<ShadowQuicOption> opt);
  const sing_shadowquic::ShadowQuicServer& Server() const { return server_; }

 private:
  ShadowQuic(Base b, std::shared_ptr<const JSONRecord> rec, sing_shadowquic::ShadowQuicServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "ShadowQuic[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_shadowquic::ShadowQuicServer server_;
};

}  // namespace zarvo::linbound
