// The JLS security mode of the protocol servers: the JLS server settings
// made once from a record's "jls-config", and listeners that run the JLS
// server on every accepted connection and hand out only the authenticated
// inner connections.
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/jls/jls.h"

namespace zarvo::servershell {

class JLSBuilder {
 public:
  // The fallback site is reached through the tunnel as the engine's own
  // flows (with the option's proxy when one is named). Settings errors pass
  // unchanged.
  static Result<JLSBuilder> New(constant::TunnelPtr tunnel, const sing::JLSConfig& options);

  // inner's connections after the JLS handshake; a client that does not
  // authenticate is relayed to the fallback site by the handshake and
  // never handed out.
  std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner) const;

  const jls::ServerConfigPtr& Config() const { return config_; }

 private:
  jls::ServerConfigPtr config_;
};

}  // namespace zarvo::servershell
