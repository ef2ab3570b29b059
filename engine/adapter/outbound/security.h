// The security layers a stream outbound may put under its protocol: its
// option records parsed in one fixed order, and the rule that at most one
// camouflage layer (the outbound's security mode) is on.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound/ech.h"
#include "engine/adapter/outbound/jls.h"
#include "engine/adapter/outbound/reality.h"
#include "engine/adapter/outbound/restls.h"
#include "engine/adapter/outbound/shadowtls.h"
#include "engine/adapter/outbound/tlsmirror.h"

namespace zarvo::outbound {

// The records an outbound offers; a null pointer is a record the outbound
// does not offer (its layer stays off).
struct SecurityOptions {
  const ECHOptions* ECH = nullptr;
  const ShadowTLSOptions* ShadowTLS = nullptr;
  const RestlsOptions* Restls = nullptr;
  const JLSOptions* JLS = nullptr;
  const RealityOptions* Reality = nullptr;
  // Handed to the Restls settings: the outbound's TLS server name and its
  // `client-fingerprint`.
  std::string ServerName;
  std::string ClientFingerprint;
  // Where ECH without a fixed list looks the list up (the resolver for
  // proxy server names when none is given).
  resolver::ResolverSlot* ECHResolver = nullptr;
};

// What the outbound keeps and hands to the TLS layer; absent = off.
struct SecuritySettings {
  std::shared_ptr<const ech::Config> ECH;
  std::shared_ptr<const vmess::shadowtls::Config> ShadowTLS;
  std::shared_ptr<const vmess::restls::Config> Restls;
  std::shared_ptr<const vmess::jls::Config> JLS;
  std::shared_ptr<const tls::RealityConfig> Reality;
};

// Parses ECH, ShadowTLS, Restls, JLS and REALITY in this order and stops at
// the first error, which comes back unchanged.
Result<SecuritySettings> ParseSecurityOptions(const SecurityOptions& o);

// The outbound's security mode: "" for none, else one of "ShadowTLS",
// "Restls", "JLS", "REALITY", "TLSMirror". Two or more layers on fail with
// "security modes are mutually exclusive: " and their names; a mode on an
// outbound whose optional TLS is off (tlsOptionalAndOff) fails with
// "<mode> requires TLS". ECH is no mode. tlsMirror: the VMess outbound's
// `primary-key` is not empty.
Result<std::string> SecurityMode(const SecuritySettings& s, bool tlsMirror, bool tlsOptionalAndOff);

}  // namespace zarvo::outbound
