#include "engine/adapter/outbound/stream_options.h"

namespace zarvo::outbound {

const structure::RecordInfo& GrpcOptions::Fields() {
  using S = GrpcOptions;
  static const structure::RecordInfo info(
      "GrpcOptions",
      {
          structure::Field<&S::GrpcServiceName>("GrpcServiceName", R"(proxy:"grpc-service-name,omitempty")"),
          structure::Field<&S::GrpcUserAgent>("GrpcUserAgent", R"(proxy:"grpc-user-agent,omitempty")"),
          structure::Field<&S::PingInterval>("PingInterval", R"(proxy:"ping-interval,omitempty")"),
          structure::Field<&S::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
          structure::Field<&S::MinStreams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
          structure::Field<&S::MaxStreams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& WSOptions::Fields() {
  using S = WSOptions;
  static const structure::RecordInfo info(
      "WSOptions",
      {
          structure::Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
          structure::Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
          structure::Field<&S::MaxEarlyData>("MaxEarlyData", R"(proxy:"max-early-data,omitempty")"),
          structure::Field<&S::EarlyDataHeaderName>("EarlyDataHeaderName",
                                                    R"(proxy:"early-data-header-name,omitempty")"),
          structure::Field<&S::V2rayHttpUpgrade>("V2rayHttpUpgrade",
                                                 R"(proxy:"v2ray-http-upgrade,omitempty")"),
          structure::Field<&S::V2rayHttpUpgradeFastOpen>("V2rayHttpUpgradeFastOpen",
                                                         R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& XHTTPReuseSettings::Fields() {
  using S = XHTTPReuseSettings;
  static const structure::RecordInfo info(
      "XHTTPReuseSettings",
      {
          structure::Field<&S::MaxConcurrency>("MaxConcurrency", R"(proxy:"max-concurrency,omitempty")"),
          structure::Field<&S::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
          structure::Field<&S::CMaxReuseTimes>("CMaxReuseTimes", R"(proxy:"c-max-reuse-times,omitempty")"),
          structure::Field<&S::HMaxRequestTimes>("HMaxRequestTimes",
                                                 R"(proxy:"h-max-request-times,omitempty")"),
          structure::Field<&S::HMaxReusableSecs>("HMaxReusableSecs",
                                                 R"(proxy:"h-max-reusable-secs,omitempty")"),
          structure::Field<&S::HKeepAlivePeriod>("HKeepAlivePeriod",
                                                 R"(proxy:"h-keep-alive-period,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& XHTTPDownloadSettings::Fields() {
  using S = XHTTPDownloadSettings;
  static const structure::RecordInfo info(
      "XHTTPDownloadSettings",
      {
          structure::Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
          structure::Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
          structure::Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
          structure::Field<&S::ReuseSettings>("ReuseSettings", R"(proxy:"reuse-settings,omitempty")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server,omitempty")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::ShadowTLSOpts>("ShadowTLSOpts", R"(proxy:"shadow-tls-opts,omitempty")"),
          structure::Field<&S::RestlsOpts>("RestlsOpts", R"(proxy:"restls-opts,omitempty")"),
          structure::Field<&S::JLSOpts>("JLSOpts", R"(proxy:"jls-opts,omitempty")"),
          structure::Field<&S::RealityOpts>("RealityOpts", R"(proxy:"reality-opts,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ServerName>("ServerName", R"(proxy:"servername,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& XHTTPOptions::Fields() {
  using S = XHTTPOptions;
  static const structure::RecordInfo info(
      "XHTTPOptions",
      {
          structure::Field<&S::Path>("Path", R"(proxy:"path,omitempty")"),
          structure::Field<&S::Host>("Host", R"(proxy:"host,omitempty")"),
          structure::Field<&S::Mode>("Mode", R"(proxy:"mode,omitempty")"),
          structure::Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
          structure::Field<&S::NoGRPCHeader>("NoGRPCHeader", R"(proxy:"no-grpc-header,omitempty")"),
          structure::Field<&S::XPaddingBytes>("XPaddingBytes", R"(proxy:"x-padding-bytes,omitempty")"),
          structure::Field<&S::XPaddingObfsMode>("XPaddingObfsMode",
                                                 R"(proxy:"x-padding-obfs-mode,omitempty")"),
          structure::Field<&S::XPaddingKey>("XPaddingKey", R"(proxy:"x-padding-key,omitempty")"),
          structure::Field<&S::XPaddingHeader>("XPaddingHeader", R"(proxy:"x-padding-header,omitempty")"),
          structure::Field<&S::XPaddingPlacement>("XPaddingPlacement",
                                                  R"(proxy:"x-padding-placement,omitempty")"),
          structure::Field<&S::XPaddingMethod>("XPaddingMethod", R"(proxy:"x-padding-method,omitempty")"),
          structure::Field<&S::UplinkHTTPMethod>("UplinkHTTPMethod",
                                                 R"(proxy:"uplink-http-method,omitempty")"),
          structure::Field<&S::SessionPlacement>("SessionPlacement",
                                                 R"(proxy:"session-placement,omitempty")"),
          structure::Field<&S::SessionKey>("SessionKey", R"(proxy:"session-key,omitempty")"),
          structure::Field<&S::SessionTable>("SessionTable", R"(proxy:"session-table,omitempty")"),
          structure::Field<&S::SessionLength>("SessionLength", R"(proxy:"session-length,omitempty")"),
          structure::Field<&S::SeqPlacement>("SeqPlacement", R"(proxy:"seq-placement,omitempty")"),
          structure::Field<&S::SeqKey>("SeqKey", R"(proxy:"seq-key,omitempty")"),
          structure::Field<&S::UplinkDataPlacement>("UplinkDataPlacement",
                                                    R"(proxy:"uplink-data-placement,omitempty")"),
          structure::Field<&S::UplinkDataKey>("UplinkDataKey", R"(proxy:"uplink-data-key,omitempty")"),
          structure::Field<&S::UplinkChunkSize>("UplinkChunkSize", R"(proxy:"uplink-chunk-size,omitempty")"),
          structure::Field<&S::ScMaxEachPostBytes>("ScMaxEachPostBytes",
                                                   R"(proxy:"sc-max-each-post-bytes,omitempty")"),
          structure::Field<&S::ScMinPostsIntervalMs>("ScMinPostsIntervalMs",
                                                     R"(proxy:"sc-min-posts-interval-ms,omitempty")"),
          structure::Field<&S::ReuseSettings>("ReuseSettings", R"(proxy:"reuse-settings,omitempty")"),
          structure::Field<&S::DownloadSettings>("DownloadSettings",
                                                 R"(proxy:"download-settings,omitempty")"),
      });
  return info;
}

}  // namespace zarvo::outbound
