// The Restls security mode of the protocol servers: the server settings made
// once from a record's "res-tls" options, and listeners that run the Restls
// server on every accepted connection and hand out only the taken-over
// inner connections.
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/listener/sing/sing.h"
#include "lib/tls/restls/restls.h"

namespace zarvo::servershell {

class RestlsBuilder {
 public:
  // The real site ("dest") is reached through the tunnel as the engine's
  // own flows (with the option's proxy when one is named); "rate-limit"
  // bounds that stream in bits per second. A password left empty or a
  // script that does not parse fails the start.
  static Result<RestlsBuilder> New(constant::TunnelPtr tunnel, const sing::ResTLS& options);

  // inner's connections after the Restls handshake; a client that does not
  // authenticate is relayed to the real site and never handed out.
  std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner) const;

  const tlsengine::restls::ServerConfigPtr& Config() const { return config_; }

 private:
  tlsengine::restls::ServerConfigPtr config_;
};

}  // namespace zarvo::servershell
