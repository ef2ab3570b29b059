// The VMess server behind the "vmess" inbound and the "vmess-config"
// setting: per listen address a TCP socket (or UDP carrying mKCP), at most
// one security layer, optionally WebSocket and gRPC routes in an HTTP
// server, then the VMess service (engine/transport/vmess/protocol), whose
// decoded flows go through the shared protocol-server handler to the
// tunnel. It reuses the protocol server shell's TLS settings, routes and
// listening pieces (engine/listener/servershell).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/value/value.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_vmess {

struct VmessUser {
  std::string Username;
  std::string UUID;
  int AlterID = 0;
};

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
};

struct TLSMirrorTransportLayerPadding {
  bool Enabled = false;
};

struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};

// The TLS mirror; on when PrimaryKey is set.
struct TLSMirrorConfig {
  std::string PrimaryKey;
  std::string Dest;
  std::string Proxy;
  std::vector<uint16_t> ExplicitNonceCiphersuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;  // absent stays absent
  bool SequenceWatermarkingEnabled = false;
};

// mKCP under the security layer: the server listens on UDP when enabled.
struct MKCPConfig {
  bool Enable = false;
  uint32_t MTU = 0;
  uint32_t TTI = 0;
  uint32_t UplinkCapacity = 0;
  uint32_t DownlinkCapacity = 0;
  bool Congestion = false;
  uint32_t WriteBuffer = 0;
  uint32_t ReadBuffer = 0;
  std::string Seed;
  std::string Header;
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
  MKCPConfig KCP;
};

// The server record, fields in the order the record's text lists them.
struct VmessServer {
  bool Enable = false;
  std::string Listen;  // one or more addresses separated by ","
  std::vector<VmessUser> Users;
  std::string WsPath;
  std::string GrpcServiceName;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  lconfig::RealityConfig RealityConfig;
  sing_vmess::TLSMirrorConfig TLSMirrorConfig;
  sing_vmess::MekyaConfig MekyaConfig;
  sing_vmess::MKCPConfig MKCPConfig;
  sing::MuxOption MuxOption;
  // Every field by name, in order; no users as null, an absent enrolment
  // as null.
  std::string String() const;
};

// The JSON texts of the sub-records (fields by name, in order; an empty
// list and an absent enrolment as null).
value::Value ToValue(const TLSMirrorConfig& v);
value::Value ToValue(const MekyaConfig& v);
value::Value ToValue(const MKCPConfig& v);
value::Value ToValue(const std::vector<VmessUser>& v);

// Starts the server on every address of cfg.Listen (trimmed, empty parts
// skipped). Without additions flows carry the in-name "DEFAULT-VMESS" and
// empty special rules. On failure nothing stays open: neither the
// listeners of earlier addresses nor the service's renewal task.
Result<sing::MultiAddrListenerPtr> New(const VmessServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_vmess
