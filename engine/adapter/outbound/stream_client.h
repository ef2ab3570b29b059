// What the HTTP, SOCKS5 and SSH outbounds share: the base record of a
// proxy reached at server:port, and standard TLS without ALPN whose
// certificate settings are checked when the outbound is made.
#pragma once

#include <optional>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::outbound {

// The certificate keys these outbounds decode the same way.
struct PlainTLSKeys {
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
};

// Nothing when on is false; else the settings for server name host, or the
// error of the pin, the name check or the client key pair.
Result<std::optional<vmess::TLSConfig>> PlainTLSSettings(bool on, std::string host, const PlainTLSKeys& keys);

// Name, "server:port" (brackets for an IPv6 server), type, UDP flag and
// the dial settings of basic; XUDP off.
BaseOption ServerBase(const std::string& name, const std::string& server, int port,
                      constant::AdapterType type, bool udp, const BasicOption& basic);

}  // namespace zarvo::outbound
