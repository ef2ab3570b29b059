#include "engine/adapter/outbound/tlsmirror.h"

namespace zarvo::outbound {

namespace vt = vmess::tlsmirror;

const structure::RecordInfo& TLSMirrorTimeSpec::Fields() {
  using S = TLSMirrorTimeSpec;
  static const structure::RecordInfo info(
      "TLSMirrorTimeSpec",
      {
          structure::Field<&S::BaseNanoseconds>("BaseNanoseconds", R"(proxy:"base-nanoseconds,omitempty")"),
          structure::Field<&S::UniformRandomMultiplierNanoseconds>(
              "UniformRandomMultiplierNanoseconds",
              R"(proxy:"uniform-random-multiplier-nanoseconds,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorTransportLayerPadding::Fields() {
  using S = TLSMirrorTransportLayerPadding;
  static const structure::RecordInfo info(
      "TLSMirrorTransportLayerPadding",
      {structure::Field<&S::Enabled>("Enabled", R"(proxy:"enabled,omitempty")")});
  return info;
}

const structure::RecordInfo& TLSMirrorConnectionEnrolment::Fields() {
  using S = TLSMirrorConnectionEnrolment;
  static const structure::RecordInfo info(
      "TLSMirrorConnectionEnrolment",
      {
          structure::Field<&S::PrimaryIngressOutbound>("PrimaryIngressOutbound",
                                                       R"(proxy:"primary-ingress-outbound,omitempty")"),
          structure::Field<&S::PrimaryEgressOutbound>("PrimaryEgressOutbound",
                                                      R"(proxy:"primary-egress-outbound,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorTrafficHeader::Fields() {
  using S = TLSMirrorTrafficHeader;
  static const structure::RecordInfo info(
      "TLSMirrorTrafficHeader", {
                                    structure::Field<&S::Name>("Name", R"(proxy:"name,omitempty")"),
                                    structure::Field<&S::Value>("Value", R"(proxy:"value,omitempty")"),
                                    structure::Field<&S::Values>("Values", R"(proxy:"values,omitempty")"),
                                });
  return info;
}

const structure::RecordInfo& TLSMirrorTrafficTransferCandidate::Fields() {
  using S = TLSMirrorTrafficTransferCandidate;
  static const structure::RecordInfo info(
      "TLSMirrorTrafficTransferCandidate",
      {
          structure::Field<&S::Weight>("Weight", R"(proxy:"weight,omitempty")"),
          structure::Field<&S::GotoLocation>("GotoLocation", R"(proxy:"goto-location,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorTrafficStep::Fields() {
  using S = TLSMirrorTrafficStep;
  static const structure::RecordInfo info(
      "TLSMirrorTrafficStep",
      {
          structure::Field<&S::Name>("Name", R"(proxy:"name,omitempty")"),
          structure::Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
          structure::Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
          structure::Field<&S::Method>("Method", R"(proxy:"method,omitempty")"),
          structure::Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
          structure::Field<&S::NextStep>("NextStep", R"(proxy:"next-step,omitempty")"),
          structure::Field<&S::ConnectionReady>("ConnectionReady", R"(proxy:"connection-ready,omitempty")"),
          structure::Field<&S::ConnectionRecallExit>("ConnectionRecallExit",
                                                     R"(proxy:"connection-recall-exit,omitempty")"),
          structure::Field<&S::WaitTime>("WaitTime", R"(proxy:"wait-time,omitempty")"),
          structure::Field<&S::H2DoNotWaitForDownloadFinish>(
              "H2DoNotWaitForDownloadFinish", R"(proxy:"h2-do-not-wait-for-download-finish,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& TLSMirrorTrafficGenerator::Fields() {
  using S = TLSMirrorTrafficGenerator;
  static const structure::RecordInfo info(
      "TLSMirrorTrafficGenerator", {structure::Field<&S::Steps>("Steps", R"(proxy:"steps,omitempty")")});
  return info;
}

const structure::RecordInfo& TLSMirrorOptions::Fields() {
  using S = TLSMirrorOptions;
  static const structure::RecordInfo info(
      "TLSMirrorOptions",
      {
          structure::Field<&S::PrimaryKey>("PrimaryKey", R"(proxy:"primary-key,omitempty")"),
          structure::Field<&S::ExplicitNonceCipherSuites>("ExplicitNonceCipherSuites",
                                                          R"(proxy:"explicit-nonce-ciphersuites,omitempty")"),
          structure::Field<&S::DeferInstanceDerivedWriteTime>(
              "DeferInstanceDerivedWriteTime", R"(proxy:"defer-instance-derived-write-time,omitempty")"),
          structure::Field<&S::TransportLayerPadding>("TransportLayerPadding",
                                                      R"(proxy:"transport-layer-padding,omitempty")"),
          structure::Field<&S::ConnectionEnrolment>("ConnectionEnrolment",
                                                    R"(proxy:"connection-enrolment,omitempty")"),
          structure::Field<&S::EmbeddedTrafficGenerator>("EmbeddedTrafficGenerator",
                                                         R"(proxy:"embedded-traffic-generator,omitempty")"),
          structure::Field<&S::SequenceWatermarkingEnabled>(
              "SequenceWatermarkingEnabled", R"(proxy:"sequence-watermarking-enabled,omitempty")"),
      });
  return info;
}

vt::TimeSpec TLSMirrorTimeSpec::Build() const {
  return {BaseNanoseconds, UniformRandomMultiplierNanoseconds};
}

vt::TrafficStep TLSMirrorTrafficStep::Build() const {
  vt::TrafficStep s;
  s.Name = Name;
  s.Host = Host;
  s.Path = Path;
  s.Method = Method;
  for (const auto& h : Headers) s.Headers.push_back({h.Name, h.Value, h.Values});
  for (const auto& c : NextStep) s.NextStep.push_back({c.Weight, c.GotoLocation});
  s.ConnectionReady = ConnectionReady;
  s.ConnectionRecallExit = ConnectionRecallExit;
  s.WaitTime = WaitTime.Build();
  s.H2DoNotWaitForDownloadFinish = H2DoNotWaitForDownloadFinish;
  return s;
}

std::shared_ptr<const vt::TrafficGenerator> TLSMirrorTrafficGenerator::Build() const {
  if (Steps.empty()) return nullptr;
  auto g = std::make_shared<vt::TrafficGenerator>();
  for (const auto& s : Steps) g->Steps.push_back(s.Build());
  return g;
}

std::shared_ptr<const vt::Config> TLSMirrorOptions::Build() const {
  if (PrimaryKey.empty()) return nullptr;
  auto c = std::make_shared<vt::Config>();
  if (ConnectionEnrolment)
    c->ConnectionEnrolment = vt::ConnectionEnrolment{ConnectionEnrolment->PrimaryIngressOutbound,
                                                     ConnectionEnrolment->PrimaryEgressOutbound};
  c->EmbeddedTrafficGenerator = EmbeddedTrafficGenerator.Build();
  c->PrimaryKey = PrimaryKey;
  c->ExplicitNonceCipherSuites = ExplicitNonceCipherSuites;
  c->DeferInstanceDerivedWrite = DeferInstanceDerivedWriteTime.Build();
  c->TransportLayerPadding.Enabled = TransportLayerPadding.Enabled;
  c->SequenceWatermarkingEnabled = SequenceWatermarkingEnabled;
  return c;
}

}  // namespace zarvo::outbound
