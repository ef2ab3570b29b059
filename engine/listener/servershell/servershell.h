// The protocol server shell: what the stream protocol servers (VLESS,
// Trojan, AnyTLS; Snell for its security-mode choice and listening) share
// on top of the listener shell. From a server's record it builds the TLS
// server settings, picks the one security mode, splits the listen text
// into addresses, opens and wraps one listener per address and serves each
// with the server's HandleConn; it answers the listener manager through
// AddrList, Close and Config.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/value/value.h"
#include "engine/component/http/server.h"
#include "engine/constant/adapters.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/sing.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::http {
class H3Server;
}

namespace zarvo::servershell {

// The refusals of a listener without any security layer.
inline constexpr std::string_view kVlessPlainRefusal =
    "disallow using Vless without any certificates/shadow-tls/res-tls/jls/reality/decryption/allow-insecure "
    "config";
inline constexpr std::string_view kTrojanPlainRefusal =
    "disallow using Trojan without any certificates/shadow-tls/res-tls/jls/reality/ss/allow-insecure config";
inline constexpr std::string_view kAnyTLSPlainRefusal =
    "disallow using AnyTLS without certificates/shadow-tls/res-tls/jls/allow-insecure config";

// The fields of a server record the shell reads; a server without a field
// leaves it empty.
struct Record {
  std::string Listen;  // one or more addresses separated by ","
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  lconfig::RealityConfig RealityConfig;
  std::string WsPath;
  std::string GrpcServiceName;
  bool XHTTP = false;  // the record carries an XHTTP transport configuration
};

// The shell's fields of a server record whose fields have the same names
// (Trojan, VMess).
template <class T>
Record RecordOf(const T& cfg) {
  Record r;
  r.Listen = cfg.Listen;
  r.Certificate = cfg.Certificate;
  r.PrivateKey = cfg.PrivateKey;
  r.ClientAuthType = cfg.ClientAuthType;
  r.ClientAuthCert = cfg.ClientAuthCert;
  r.EchKey = cfg.EchKey;
  r.ShadowTLS = cfg.ShadowTLS;
  r.ResTLS = cfg.ResTLS;
  r.JLSConfig = cfg.JLSConfig;
  r.RealityConfig = cfg.RealityConfig;
  r.WsPath = cfg.WsPath;
  r.GrpcServiceName = cfg.GrpcServiceName;
  return r;
}

// What a server hands the shell besides its record.
struct Spec {
  Record record;
  // The record's JSON text, reported by Config.
  std::string config;
  // Snell: listen parts are trimmed and empty ones skipped; the others pass
  // every part on as it is.
  bool trimListen = false;
  // Whether a listener may run without any security layer (a decryption
  // instance, a Shadowsocks layer, allow-insecure; Snell always), and the
  // server's refusal when it may not.
  bool allowPlain = false;
  std::string plainRefusal;
  // The server's HandleConn with its tunnel and additions bound.
  shell::ConnHandler handle;
  // Where a camouflage layer reaches its cover site (as the engine's own
  // flows); none fails those dials.
  constant::TunnelPtr tunnel;
  // With the record's XHTTP on: builds the XHTTP handler in front of the
  // HTTP handler built so far (none without WebSocket and gRPC). Without
  // it such a record fails with "xhttp-config: not available in this
  // build". With a certificate (and no camouflage layer) the handler is
  // served over HTTP/3 too, on UDP at each listen address's port.
  std::function<Result<http::Handler>(http::Handler fallback)> xhttp;
};

// The TLS server settings of a record: the engine clock, the certificate
// asked for at every handshake (GetCertificate set only with a key pair),
// the client-certificate policy and its authorities, and no ALPN.
Result<ssl::ConfigPtr> BuildTLSConfig(const Record& r);

// The names of the security modes the record switches on, in the order
// "certificate", "reality", "shadow-tls", "res-tls", "jls".
std::vector<std::string> SecurityModes(const Record& r);

// The user a camouflage layer under an accepted connection authenticated
// (a ShadowTLS version 3 user, a JLS user; JLS's when both name one), or
// none. Servers label flows with it unless their own protocol names a user.
std::optional<std::string> CamouflageUser(net::Conn* c);

// The listen addresses of a listen text.
std::vector<std::string> SplitListen(std::string_view listen, bool trim);

// A listener handing out server TLS connections over inner's; each
// handshake runs on the connection's first read or write, in its own task.
std::shared_ptr<net::Listener> NewTLSListener(std::shared_ptr<net::Listener> inner, ssl::ConfigPtr cfg);

// The REALITY settings of a record's JSON text (fields by name, in order;
// empty lists as null).
value::Value RealityValue(const lconfig::RealityConfig& r);

// How long an HTTP transport's connection may sit idle between requests.
inline constexpr std::chrono::seconds kHTTPIdleTimeout{30};

// The HTTP transports of a record (VLESS, Trojan, VMess), in front of
// `handle`: the WebSocket route when WsPath is set (a path without a
// trailing "/" matches exactly, one with it everything below; other
// requests get 404; a request that is no upgrade gets 400 (426 for another
// WebSocket version) and a failed upgrade 500, with the error's text), then
// gRPC when GrpcServiceName is set (its path, POST, "application/grpc..."
// content; anything else goes to the route behind, or 404). Nothing when
// neither is set. `alpn` gets the protocols to offer: "http/1.1" for
// WebSocket, "h2" first for gRPC. A route pattern the router refuses
// (one not starting with "/") fails.
struct HTTPTransport {
  http::Handler handler;
  std::vector<std::string> alpn;
  bool h2c = false;  // cleartext HTTP/2 with prior knowledge (gRPC)
};
Result<std::optional<HTTPTransport>> BuildHTTPTransport(const Record& r, shell::ConnHandler handle);

class Listener final : public constant::MultiAddrListener {
 public:
  // Opens every address of spec.record.Listen through lc (null: the
  // engine's own socket factory) and serves it. On failure nothing stays
  // open: listeners opened for earlier addresses are closed first.
  static Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc, Spec spec);

  // The bound addresses, in listen order.
  std::vector<netip::AddrPort> AddrList() const override;
  // Closes every listener and returns the error of the last one that
  // failed to close. Connections already handed on are not closed.
  Result<void> Close() override;
  std::string Config() const override { return config_; }

 private:
  Listener() = default;
  std::string config_;
  std::vector<shell::ListenerPtr> listeners_;
  // XHTTP over HTTP/3 beside each TCP listener (certificate mode only).
  std::vector<std::shared_ptr<http::H3Server>> h3_;
};

}  // namespace zarvo::servershell
