// The HTTP proxy outbound ("http" proxies): every TCP flow is its own
// connection to the proxy (optionally in TLS) turned into a tunnel by one
// CONNECT request. No UDP.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/stream_client.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::outbound {

struct HttpOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  std::string SNI;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::map<std::string, std::string> Headers;
  static const structure::RecordInfo& Fields();
};

// The User-Agent of the CONNECT request.
inline constexpr std::string_view kHttpProxyUserAgent = "Go-http-client/1.1";

// The CONNECT request for target ("host:port"): the default header set,
// then `headers` (an exactly equal name replaces the earlier entry; names
// differing in case stay side by side), then Basic authorization when both
// user and password are set.
std::string BuildConnectRequest(std::string_view target, const std::map<std::string, std::string>& headers,
                                std::string_view user, std::string_view pass);

// Reads one response head from c (bounded at 64 KiB) and judges its status:
// 200 passes, the others fail with the proxy's texts. Bytes behind the head
// stay buffered in c.
Task<Result<void>> ReadConnectReply(std::shared_ptr<net::BufferedConn> c);

class Http final : public Base {
 public:
  Http(const BaseOption& base, HttpOption option, std::optional<vmess::TLSConfig> tls);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;

  // TLS when configured, then the CONNECT exchange on an open connection to
  // the proxy. The connection returned reads the bytes the proxy sent behind
  // its reply head first. On failure c is left for the caller to close.
  Task<Result<net::ConnPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const HttpOption& Option() const { return option_; }
  const std::optional<vmess::TLSConfig>& TLSSettings() const { return tls_; }

 private:
  HttpOption option_;
  std::optional<vmess::TLSConfig> tls_;
};

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option);

}  // namespace zarvo::outbound
