// The ShadowTLS security mode of the protocol servers: the server settings
// made from a record's "shadow-tls" options, and listeners that run the
// ShadowTLS server on every accepted connection and hand out only the
// authenticated inner connections.
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/shadowtls/shadowtls.h"

namespace zarvo::servershell {

class ShadowTLSBuilder {
 public:
  // Handshake servers are reached through the tunnel as the engine's own
  // flows (with the option's proxy when one is named). Settings errors
  // pass unchanged.
  static Result<ShadowTLSBuilder> New(constant::TunnelPtr tunnel, const sing::ShadowTLS& options);

  // inner's connections after the ShadowTLS handshake; a connection whose
  // handshake fails (a prober relayed to the cover site included) is
  // closed and never handed out.
  std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner) const;

  const std::shared_ptr<const shadowtls::ServerConfig>& Config() const { return config_; }

 private:
  std::shared_ptr<const shadowtls::ServerConfig> config_;
};

}  // namespace zarvo::servershell
