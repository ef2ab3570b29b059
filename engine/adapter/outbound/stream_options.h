// The transport records of the V2Ray-family stream outbounds: `grpc-opts`
// and `ws-opts` of a proxy entry.
#pragma once

#include <map>
#include <string>

#include "engine/common/structure/structure.h"

namespace zarvo::outbound {

struct GrpcOptions {
  std::string GrpcServiceName;
  std::string GrpcUserAgent;
  int PingInterval = 0;  // seconds
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  static const structure::RecordInfo& Fields();
};

struct WSOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
  std::string EarlyDataHeaderName;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  static const structure::RecordInfo& Fields();
};

}  // namespace zarvo::outbound
