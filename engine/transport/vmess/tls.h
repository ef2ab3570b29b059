// The client TLS layer of the stream outbounds: one settings record
// (TLSConfig) and one function (StreamTLSConn) that runs exactly one
// handshake of the kind the record asks for and returns the secured stream.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/ech/ech.h"
#include "engine/component/tls/reality.h"
#include "engine/transport/vmess/camouflage.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::vmess {

using async::Context;
using async::Task;

// The settings of one client TLS handshake. Owned by the caller and only
// read here; the references are shared read-only between connections.
struct TLSConfig {
  std::string Host;  // SNI and the name the certificate is checked for
  bool SkipCertVerify = false;
  std::string NameCertVerify;  // check the chain for this name instead
  std::string FingerPrint;     // SHA-256 pin of the server certificate
  std::string Certificate;     // client certificate (path or PEM)
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser ClientHello; empty or "none" for none
  // ALPN. Absent and empty differ: ShadowTLS offers its default list only
  // when absent.
  std::optional<std::vector<std::string>> NextProtos;
  std::shared_ptr<const ech::Config> ECH;
  std::shared_ptr<const shadowtls::Config> ShadowTLS;
  std::shared_ptr<const restls::Config> Restls;
  std::shared_ptr<const jls::Config> JLS;
  std::shared_ptr<const tls::RealityConfig> Reality;
  std::shared_ptr<const tlsmirror::Config> TLSMirror;
  tlsmirror::Dialer TLSMirrorDialer;
};

// ShadowTLS's ALPN when the record has none: "h2", "http/1.1".
const std::vector<std::string>& DefaultShadowTLSALPN();

// The camouflage engines. An empty slot is an engine this build lacks: a
// handshake of that kind fails before any byte with
// "<layer>: not available in this build".
struct CamouflageEngines {
  std::function<Task<Result<net::ConnPtr>>(Context, net::ConnPtr, shadowtls::ClientOption)> NewShadowTLS;
  std::function<Task<Result<net::ConnPtr>>(Context, net::ConnPtr, restls::Config)> NewRestls;
  std::function<Task<Result<net::ConnPtr>>(Context, net::ConnPtr, jls::ClientConfig)> NewJLSClient;
  std::function<Task<Result<net::ConnPtr>>(Context, net::ConnPtr, tlsmirror::ClientConfig)> DialTLSMirror;
};

// Secures conn with the first kind that applies: ShadowTLS, Restls, JLS,
// TLS mirror, then REALITY / browser-fingerprinted TLS / standard TLS. The
// stream returned is the TLS connection object itself (ssl::TlsConn or the
// own engine's tlsengine::TlsConn), so its connection state and buffers stay
// reachable. A cancellable ctx is watched: cancelling closes conn and the
// call reports the context's error. On failure nothing is returned and the
// caller closes conn.
Task<Result<net::ConnPtr>> StreamTLSConn(Context ctx, net::ConnPtr conn, TLSConfig cfg,
                                         CamouflageEngines engines = {});

// The standard client settings of the record: server name, skip flag and
// ALPN, completed by the engine's certificate code (pin, name check, client
// key pair; the shared root pool). Its errors are the certificate code's.
Result<ssl::ConfigPtr> ToStdConfig(const TLSConfig& cfg);

// The error of REALITY without a known browser fingerprint.
const Error& ErrRealityNeedsFingerprint();

}  // namespace zarvo::vmess
