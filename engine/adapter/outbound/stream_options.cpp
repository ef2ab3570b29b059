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

}  // namespace zarvo::outbound
