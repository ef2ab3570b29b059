// The Snell server behind the "snell" inbound: every connection is a Snell
// session keyed by the pre-shared key (versions 1 to 6), optionally behind
// a simple-obfs disguise; inside it the client sends ping, connect, connect
// with reuse or a UDP session. Flows go to the tunnel directly with
// metadata built here. Listening and the camouflage layers are the
// protocol server shell's.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"

namespace zarvo::sing_snell {

// The error reply of a connect flow that ends before the destination sent
// anything.
inline constexpr uint8_t kRemoteEOFCode = 101;
inline constexpr std::string_view kRemoteEOF = "Remote EOF";

// The server record, fields in the order the record's text lists them.
struct SnellServer {
  std::string Listen;
  std::string Psk;
  int Version = 0;
  std::string Mode;
  bool UDP = false;
  std::string ObfsMode;
  std::string ObfsHost;  // kept with the record; the server does not use it
  sing::ShadowTLS ShadowTLS;
  sing::ResTLS ResTLS;
  sing::JLSConfig JLSConfig;
  std::string String() const;
};

// Starts the server on every address of cfg.Listen (trimmed, empty parts
// skipped). On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions,
                                       const SnellServer& cfg);

namespace detail {
// Serves one accepted connection as a server of cfg (already checked by New)
// would; for the fuzz target of the request parser.
async::Task<void> ServeConn(net::ConnPtr c, constant::TunnelPtr tunnel, SnellServer cfg);
}  // namespace detail

}  // namespace zarvo::sing_snell
