// The `vmess` entry of the `listeners` list: the option record and the
// inbound that starts the VMess server (engine/listener/sing_vmess).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/listener/inbound/protocol.h"
#include "engine/listener/sing_vmess/sing_vmess.h"

namespace zarvo::linbound {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
  static const structure::RecordInfo& Fields();
};

// The flat sub-records are their server twins plus the decoding keys.
struct TLSMirrorTimeSpec : sing_vmess::TLSMirrorTimeSpec {
  static const structure::RecordInfo& Fields();
};
struct TLSMirrorTransportLayerPadding : sing_vmess::TLSMirrorTransportLayerPadding {
  static const structure::RecordInfo& Fields();
};
struct TLSMirrorConnectionEnrolment : sing_vmess::TLSMirrorConnectionEnrolment {
  static const structure::RecordInfo& Fields();
};
struct MKCPConfig : sing_vmess::MKCPConfig {
  static const structure::RecordInfo& Fields();
};

struct TLSMirrorConfig {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::vector<uint16_t> ExplicitNonceCiphersuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  static const structure::RecordInfo& Fields();
  // The enrolment copied fresh when present; absent stays absent.
  sing_vmess::TLSMirrorConfig Build() const;
};

struct MekyaConfig {
  bool Enable = false;
  std::string URL;
  int H2PoolSize = 0;
  int MaxWriteDelay = 0;
  int MaxRequestSize = 0;
  int PollingIntervalInitial = 0;
  int MaxWriteSize = 0;
  int MaxWriteDurationMs = 0;
  int MaxSimultaneousWriteConnection = 0;
  int PacketWritingBuffer = 0;
  linbound::MKCPConfig KCP;
  static const structure::RecordInfo& Fields();
  sing_vmess::MekyaConfig Build() const;
};

struct VmessOption : JSONRecord {
  BaseOption base;
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  TLSOptions TLS;  // certificate, key, client auth, ECH key, REALITY
  linbound::ShadowTLS ShadowTLS;
  linbound::ResTLS ResTLS;
  linbound::JLSConfig JLSConfig;
  linbound::TLSMirrorConfig TLSMirrorConfig;
  linbound::MekyaConfig MekyaConfig;
  linbound::MKCPConfig MKCPConfig;
  linbound::MuxOption MuxOption;
  static const structure::RecordInfo& Fields();
  value::Mapping ToValue() const override;
};

class Vmess final : public ProtocolInbound {
 public:
  // Converts the record only: the server checks the settings at Listen.
  static Result<std::shared_ptr<Vmess>> New(std::shared_ptr<VmessOption> opt);
  const sing_vmess::VmessServer& Server() const { return server_; }

 private:
  Vmess(Base b, std::shared_ptr<const JSONRecord> rec, sing_vmess::VmessServer s)
      : ProtocolInbound(std::move(b), std::move(rec), "Vmess[%s] proxy listening at: %s"),
        server_(std::move(s)) {}
  Result<sing::MultiAddrListenerPtr> StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                 constant::TunnelPtr tunnel,
                                                 inbound::Additions additions) const override;
  sing_vmess::VmessServer server_;
};

}  // namespace zarvo::linbound
