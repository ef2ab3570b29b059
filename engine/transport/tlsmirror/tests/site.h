// nginx as the mirrored site: a TLS 1.3 server with h2 (ports[0]), a TLS
// 1.2 server with ECDHE-ECDSA-AES128-GCM-SHA256 (ports[1], explicit-nonce
// suite 0xC02B) and one with ECDHE-ECDSA-CHACHA20-POLY1305 (ports[2]), all
// "cover.test" with a certificate from a test CA.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::tlsmirror::testutil {

inline constexpr const char* kSite = "cover.test";

class Site {
 public:
  static std::unique_ptr<Site> Start() {
    auto s = std::unique_ptr<Site>(new Site());
    const auto& d = s->dir_.path();
    using tlsengine::fixtures::Sh;
    if (!tlsengine::fixtures::MakeTestPki(d, "Zarvo-Mirror-CA",
                                          {{"cover", tlsengine::fixtures::kKeyP256, kSite}}))
      return nullptr;
    if (Sh("mkdir -p " + d + "/www") != 0) return nullptr;
    std::ofstream(s->dir_.File("www/index.txt")) << "the mirrored site\n";
    for (int attempt = 0; attempt < 3; ++attempt) {
      for (auto& p : s->ports) p = zarvo::testing::FreeTcpPort();
      std::string common = fmt::format(R"(
    ssl_certificate {0}/cover.pem;
    ssl_certificate_key {0}/cover.key;
    root {0}/www;
    location / {{ try_files /index.txt =404; }})",
                                       d);
      std::ofstream(s->dir_.File("nginx.conf"))
          << zarvo::testing::NginxConfig(d, fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl http2;
    ssl_protocols TLSv1.3;{3}
  }}
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_protocols TLSv1.2;
    ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256;{3}
  }}
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_protocols TLSv1.2;
    ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305;{3}
  }})",
                                                        s->ports[0], s->ports[1], s->ports[2], common));
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
          s->dir_.File("nginx.out"));
      bool up = p.has_value();
      for (auto port : s->ports) up = up && zarvo::testing::WaitForTcpPort(port, std::chrono::seconds(5));
      if (up && p->Running()) {
        s->nginx_.emplace(std::move(*p));
        return s;
      }
    }
    return nullptr;
  }
  uint16_t ports[3] = {};

 private:
  Site() = default;
  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> nginx_;
};

}  // namespace zarvo::tlsmirror::testutil
