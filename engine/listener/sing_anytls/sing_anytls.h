// The AnyTLS server behind the "anytls" inbound: over TLS (or a camouflage
// layer; plain TCP only with allow-insecure) a client proves itself with
// the SHA-256 of its password in its first bytes, then runs one session
// whose every stream names its destination in SOCKS form. Streams go to
// the shared flow handler; UDP arrives as UDP-over-TCP version 2 streams.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_anytls {

// The server record, fields in the order the record's text lists them.
struct AnyTLSServer {
  bool Enable = false;
  std::string Listen;
  std::map<std::string, std::string> Users;  // name -> password
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  bool AllowInsecure = false;
  std::string PaddingScheme;
  // Every field by name, in order.
  std::string String() const;
};

// The bytes a client's first read must hold before its session: digest
// (32) and padding length (2).
inline constexpr size_t kAuthHeaderSize = 34;
// The one read that must carry the whole authentication header.
inline constexpr size_t kFirstReadSize = 16384;

// Starts the server on every address of cfg.Listen. Without additions
// flows carry the in-name "DEFAULT-ANYTLS" and empty special rules. Fails
// with "incorrect padding scheme format" for a scheme that makes no
// factory, and with the shell's refusals. On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const AnyTLSServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

namespace detail {
// Serves one accepted connection as a plain server of cfg would; for the
// fuzz target of the first flight.
async::Task<void> ServeConn(net::ConnPtr c, constant::TunnelPtr tunnel, AnyTLSServer cfg);
}  // namespace detail

}  // namespace zarvo::sing_anytls
