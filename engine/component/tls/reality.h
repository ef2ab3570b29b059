// The REALITY client: a TLS 1.3 handshake addressed to a real site whose
// session id carries a sealed token for the REALITY server, and a check that
// the server proved it holds the matching key. A server without that proof
// is taken for the real site: the client visits it like a browser for a few
// seconds (on its own task) and reports the failure.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "lib/tls/ssl/x509.h"
#include "engine/component/tls/uclient.h"
#include "engine/constant/clock.h"

namespace zarvo::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's static X25519 key
  std::array<uint8_t, 8> ShortID{};
  // When false the hybrid group X25519MLKEM768 leaves the ClientHello.
  bool SupportX25519MLKEM768 = false;
  // The clock of the session id's time stamp and of the fallback
  // certificate check; the engine clock (the NTP-corrected one) when none
  // is given.
  constant::ClockPtr Clock;
};

// Runs the REALITY client handshake over conn. Fails with "REALITY
// authentication failed" (after handing conn to the browser-like visit)
// when the server shows no proof of the key.
net::Task<Result<UConnPtr>> GetRealityConn(async::Context ctx, net::ConnPtr conn, std::string serverName,
                                          RealityConfig config, ClientHelloID id);

namespace detail {
// The 16 plaintext bytes of the session id for a Unix time and short id.
std::array<uint8_t, 16> RealitySessionIdPlaintext(uint64_t unixSeconds, const std::array<uint8_t, 8>& shortId);
// The X25519 private key REALITY keys from: the classic ECDHE share's, else
// the X25519 half of a hybrid share. Nothing when there is neither; an error
// when the classic share is of another curve.
Result<const std::vector<uint8_t>*> RealityECDHEKey(const std::vector<tlsengine::hello::KeyShareKey>& keys);
// Tests: the roots that stand in for the operating system's, and a fixed,
// shorter stay of the browser-like visit.
void SetRealityRootsForTesting(ssl::CertPoolPtr roots);
void SetFallbackStayForTesting(std::chrono::milliseconds stay);
}  // namespace detail

}  // namespace zarvo::tls
