// `tlsmirror-opts` of the VMess outbound: the TLS mirror's keys, record
// switches, connection enrolment and the carrier traffic generator's steps.
// Nothing is checked here: the VMess construction checks what Build gives
// (the key, the next-step weights) and the generator interprets the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/structure/structure.h"
#include "engine/transport/vmess/camouflage.h"

namespace zarvo::outbound {

struct TLSMirrorTimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
  static const structure::RecordInfo& Fields();
  vmess::tlsmirror::TimeSpec Build() const;
};

struct TLSMirrorTransportLayerPadding {
  bool Enabled = false;
  static const structure::RecordInfo& Fields();
};

struct TLSMirrorConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
  static const structure::RecordInfo& Fields();
};

struct TLSMirrorTrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
  static const structure::RecordInfo& Fields();
};

struct TLSMirrorTrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
  static const structure::RecordInfo& Fields();
};

struct TLSMirrorTrafficStep {
  std::string Name;
  std::string Host;
  std::string Path;
  std::string Method;
  std::vector<TLSMirrorTrafficHeader> Headers;
  std::vector<TLSMirrorTrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TLSMirrorTimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
  static const structure::RecordInfo& Fields();
  vmess::tlsmirror::TrafficStep Build() const;
};

struct TLSMirrorTrafficGenerator {
  std::vector<TLSMirrorTrafficStep> Steps;
  static const structure::RecordInfo& Fields();
  // None when there are no steps.
  std::shared_ptr<const vmess::tlsmirror::TrafficGenerator> Build() const;
};

struct TLSMirrorOptions {
  std::string PrimaryKey;  // empty switches the TLS mirror off
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TLSMirrorTimeSpec DeferInstanceDerivedWriteTime;
  TLSMirrorTransportLayerPadding TransportLayerPadding;
  std::optional<TLSMirrorConnectionEnrolment> ConnectionEnrolment;  // present: enrolment on
  TLSMirrorTrafficGenerator EmbeddedTrafficGenerator;
  bool SequenceWatermarkingEnabled = false;
  static const structure::RecordInfo& Fields();
  // None when off; never fails.
  std::shared_ptr<const vmess::tlsmirror::Config> Build() const;
};

}  // namespace zarvo::outbound
