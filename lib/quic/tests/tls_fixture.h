// TLS settings for QUIC tests and fuzz targets (no test framework needed).
#pragma once

#include <string>
#include <vector>

#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

namespace zarvo::quic::testutil {

// TLS settings of a test client and server that agree on ALPN "test" and
// an Ed25519 certificate the client does not verify.
inline tlsengine::Config TestClientTls() {
  tlsengine::Config c;
  c.server_name = "quic.test";
  c.alpn = std::vector<std::string>{"test"};
  c.insecure_skip_verify = true;
  c.extra_signature_schemes = {0x0807};
  return c;
}

inline tlsengine::ServerConfig TestServerTls() {
  tlsengine::ServerConfig s;
  static auto cert = tlsengine::fixtures::MakeSelfSigned("ED25519").ServerCert();
  s.certificates = {cert};
  s.extra_signature_schemes = {0x0807};
  s.alpn = {"test"};
  return s;
}

}  // namespace zarvo::quic::testutil
