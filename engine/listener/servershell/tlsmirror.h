// The TLS mirror security mode of the VMess server: listeners that mirror
// every accepted connection to the carrier site and hand out the hidden
// connections, and the tunnel wrapper that answers enrolment control
// connections arriving as proxied streams.
#pragma once

#include <memory>
#include <string>

#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/transport/tlsmirror/config.h"

namespace zarvo::tlsmirror {
class EnrollmentRegistry;
}

namespace zarvo::servershell {

struct TLSMirrorSettings {
  tlsmirror::Config config;  // no traffic generator on this side
  std::string dest;          // carrier site host:port
  std::string proxy;         // special proxy of the carrier flows ("" : rules)
};

class TLSMirrorBuilder {
 public:
  TLSMirrorBuilder(TLSMirrorSettings settings, constant::TunnelPtr tunnel);

  // inner's connections served as mirror carriers (the carrier opened
  // through the tunnel given here as an engine-internal flow); only hidden
  // connections are handed out.
  std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner) const;

  // With enrolment on and a decodable key: a tunnel that serves TCP flows
  // to the control host (any letter case) on port 80 itself and passes
  // everything else on. Otherwise the tunnel unchanged.
  constant::TunnelPtr WrapTunnel(constant::TunnelPtr tunnel) const;

 private:
  std::shared_ptr<const TLSMirrorSettings> settings_;
  constant::TunnelPtr tunnel_;
  std::shared_ptr<tlsmirror::EnrollmentRegistry> registry_;
};

}  // namespace zarvo::servershell
