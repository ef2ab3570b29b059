// The engine's TLS client helpers: the table of `client-fingerprint` names,
// the one-time choice behind `random`, and the conversion of standard TLS
// settings into the fingerprinting client's settings.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "engine/common/net/conn.h"
#include "engine/component/tls/config.h"

namespace zarvo::tls {

// The ClientHello ID for a fingerprint name and whether one is to be used.
// Empty or "none": (empty, false) silently; unknown names log a warning.
std::pair<ClientHelloID, bool> GetFingerprint(std::string_view name);

// The fingerprint table (made once; never changed after).
const std::map<std::string, ClientHelloID, std::less<>>& Fingerprints();

// The fingerprinting client's settings made from standard settings; the
// source is not changed.
UConfigPtr UConfig(const Config& config);
Certificate UCertificate(const Certificate& cert);

// The connection state of a TLS connection of either stack; the empty
// record for anything else.
ConnectionState GetTLSConnectionState(net::Conn& conn);

// The display names of a negotiated version ("SSLv3", "TLS 1.0" to
// "TLS 1.3") and cipher suite (its IANA name); "0x%04X" for any other value.
std::string VersionName(uint16_t version);
std::string CipherSuiteName(uint16_t id);

}  // namespace zarvo::tls
