// The transport records of the V2Ray-family stream outbounds: `grpc-opts`,
// `ws-opts` and `xhttp-opts` of a proxy entry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/ech.h"
#include "engine/adapter/outbound/jls.h"
#include "engine/adapter/outbound/reality.h"
#include "engine/adapter/outbound/restls.h"
#include "engine/adapter/outbound/shadowtls.h"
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

// `reuse-settings` of `xhttp-opts` (ranges as text; seconds).
struct XHTTPReuseSettings {
  std::string MaxConcurrency;
  std::string MaxConnections;
  std::string CMaxReuseTimes;
  std::string HMaxRequestTimes;
  std::string HMaxReusableSecs;
  int HKeepAlivePeriod = 0;
  static const structure::RecordInfo& Fields();
};

// `download-settings`: a key that is present (even empty or false)
// replaces the outbound's value; a null one counts as absent.
struct XHTTPDownloadSettings {
  std::optional<std::string> Path;
  std::optional<std::string> Host;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<std::string> Server;
  std::optional<int> Port;
  std::optional<bool> TLS;
  std::optional<std::vector<std::string>> ALPN;
  std::optional<ECHOptions> ECHOpts;
  std::optional<ShadowTLSOptions> ShadowTLSOpts;
  std::optional<RestlsOptions> RestlsOpts;
  std::optional<JLSOptions> JLSOpts;
  std::optional<RealityOptions> RealityOpts;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Fingerprint;
  std::optional<std::string> Certificate;
  std::optional<std::string> PrivateKey;
  std::optional<std::string> ServerName;
  std::optional<std::string> ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

struct XHTTPOptions {
  std::string Path;
  std::string Host;
  std::string Mode;
  std::map<std::string, std::string> Headers;
  bool NoGRPCHeader = false;
  std::string XPaddingBytes;
  bool XPaddingObfsMode = false;
  std::string XPaddingKey;
  std::string XPaddingHeader;
  std::string XPaddingPlacement;
  std::string XPaddingMethod;
  std::string UplinkHTTPMethod;
  std::string SessionPlacement;
  std::string SessionKey;
  std::string SessionTable;
  std::string SessionLength;
  std::string SeqPlacement;
  std::string SeqKey;
  std::string UplinkDataPlacement;
  std::string UplinkDataKey;
  std::string UplinkChunkSize;
  std::string ScMaxEachPostBytes;
  std::string ScMinPostsIntervalMs;
  std::optional<XHTTPReuseSettings> ReuseSettings;
  std::optional<XHTTPDownloadSettings> DownloadSettings;
  static const structure::RecordInfo& Fields();
};

}  // namespace zarvo::outbound
