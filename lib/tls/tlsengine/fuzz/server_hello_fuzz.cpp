// Feeds arbitrary ClientHellos to the server's handshake machine: the first
// byte picks the server's settings, the rest is one ClientHello message and,
// when bytes remain after it, a second one (answering a retry).
#include <cstdlib>

#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

namespace {

using namespace zarvo::tlsengine;

ServerCertificatePtr MakeCertificate() {
  auto c = fixtures::MakeSelfSigned("ED25519").ServerCert();
  if (!c) std::abort();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ServerCertificatePtr cert = MakeCertificate();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  ConstBytes rest(data + 1, size - 1);

  ServerConfig cfg;
  cfg.certificates = {cert};
  cfg.extra_signature_schemes = {0x0807};
  cfg.alpn = {"h2", "http/1.1"};
  // Groups that force retries, or the full list.
  if (flags & 1) cfg.groups = {hello::kSecp256r1};
  if (flags & 2) cfg.groups = {hello::kX25519MLKEM768};
  if (flags & 4) {
    cfg.client_auth = ClientAuth::Require;
    cfg.verify_client = [](const std::vector<Der>&) -> zarvo::Result<void> { return {}; };
  }
  if (flags & 8) cfg.ticket_key = std::array<uint8_t, 32>{1};
  if (flags & 16) cfg.cipher_suites = {0x1303, 0x1302};

  ServerHandshake hs(std::move(cfg));
  for (int i = 0; i < 2 && rest.size() >= 4; ++i) {
    size_t len = size_t{rest[1]} << 16 | size_t{rest[2]} << 8 | rest[3];
    size_t n = std::min(rest.size(), 4 + len);
    auto r = hs.HandleMessage(Level::Initial, rest.first(n));
    (void)hs.TakeEvents();
    if (!r) {
      (void)ServerAlertFor(r.error());
      break;
    }
    rest = rest.subspan(n);
  }
  return 0;
}
