// Test fixtures of the updater: a publisher key made by openssl with
// envelopes signed by `openssl pkeyutl -sign -rawin`, and nginx over TLS
// (a certificate from a test CA) serving manifests, packages, redirects, a
// 403 path and a slow body. Used by the package's tests and the core's.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "engine/common/text/encoding.h"
#include "engine/common/text/time.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::updater::testing {

using nlohmann::json;

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void Spit(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string Sha256Hex(const std::string& path) {
  std::string out = zarvo::testing::ShellOutput("sha256sum '" + path + "'");
  return out.substr(0, 64);
}

class Publisher {
 public:
  Publisher() {
    zarvo::testing::ShellOutput("openssl genpkey -algorithm ed25519 -out " + dir_.File("key.pem") + " 2>&1");
    zarvo::testing::ShellOutput("openssl pkey -in " + dir_.File("key.pem") + " -pubout -outform DER -out " +
                                dir_.File("pub.der"));
    std::string der = Slurp(dir_.File("pub.der"));
    if (der.size() >= 32) pub_ = der.substr(der.size() - 32);
  }
  const std::string& publicKey() const { return pub_; }

  std::string Sign(const std::string& payload) {
    Spit(dir_.File("payload"), payload);
    zarvo::testing::ShellOutput("openssl pkeyutl -sign -rawin -inkey " + dir_.File("key.pem") + " -in " +
                                dir_.File("payload") + " -out " + dir_.File("sig"));
    return Slurp(dir_.File("sig"));
  }
  std::string Envelope(const std::string& payload, const std::string& keyId = "k1") {
    return json{{"keyId", keyId},
                {"payload", text::StdEncoding.EncodeToString(payload)},
                {"signature", text::StdEncoding.EncodeToString(Sign(payload))}}
        .dump();
  }
  // The trust configuration of a build that trusts this key as "k1" and
  // takes its manifest from manifestURL.
  std::string Trust(const std::string& manifestURL) const {
    return text::StdEncoding.EncodeToString(
        json{{"manifestUrl", manifestURL}, {"publicKeys", {{"k1", text::StdEncoding.EncodeToString(pub_)}}}}
            .dump());
  }

 private:
  zarvo::testing::TempDir dir_;
  std::string pub_;
};

inline std::string RFC3339(const text::Time& t) { return text::FormatRFC3339Nano(t.UTC()); }

// A manifest for this build's platform, valid from an hour ago for a week.
inline json Manifest(const std::string& packageURL, int64_t size, const std::string& sha256, int64_t build,
                     const std::string& arch = "amd64") {
  const text::Time now = text::Time::Now();
  return json{{"schemaVersion", 1},
              {"product", "zarvo"},
              {"channel", "stable"},
              {"platform", "linux"},
              {"arch", arch},
              {"version", "v2099.0101.000001"},
              {"build", build},
              {"publishedAt", RFC3339(now.Add(-std::chrono::hours(1)))},
              {"expiresAt", RFC3339(now.Add(std::chrono::hours(24 * 7)))},
              {"packageUrl", packageURL},
              {"size", size},
              {"sha256", sha256},
              {"publisherIdentity", "Zarvo Test"},
              {"packageId", "zarvo"},
              {"notes", "test notes"}};
}

// nginx with TLS on two ports: `port` serves www/ and the paths below; the
// second (`proxyPort`) answers 403 to everything, as a proxy that refuses.
//   /hop<n>/<file>  n redirects, then www/<file>
//   /tohttp/<file>  a redirect to http://
//   /forbidden      403
//   /slow/<file>    www/<file> at 64 KiB/s
// Requests are logged to access.log ("<uri> <status>").
class UpdateServer {
 public:
  UpdateServer() {
    const std::string d = dir_.path();
    ok_ = std::system(("cd '" + d +
                       "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                       "-subj /CN=zarvo-test-ca -keyout ca.key -out ca.crt >/dev/null 2>&1 && "
                       "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
                       "-keyout leaf.key -out leaf.csr >/dev/null 2>&1 && "
                       "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
                       "openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                       "-extfile ext.cnf -out leaf.crt >/dev/null 2>&1")
                          .c_str()) == 0;
    std::filesystem::create_directories(dir_.File("www"));
    if (!ok_) return;
    auto servers = [this, d](uint16_t port) {
      proxyPort_ = zarvo::testing::FreeTcpPort();
      const std::string tls =
          " ssl; ssl_certificate " + d + "/leaf.crt; ssl_certificate_key " + d + "/leaf.key;";
      std::string hops;
      for (int n = 1; n <= 8; ++n)
        hops += " location ~ ^/hop" + std::to_string(n) + "/(.*)$ { return 302 " +
                (n == 1 ? std::string("/$1") : "/hop" + std::to_string(n - 1) + "/$1") + "; }";
      return "log_format brief '$uri $status';\n"
             "server { listen 127.0.0.1:" +
             std::to_string(port) + tls + " access_log " + d + "/access.log brief; root " + d + "/www;" +
             hops + " location ~ ^/tohttp/(.*)$ { return 302 http://localhost:" + std::to_string(port) +
             "/$1; } location = /forbidden { return 403; }"
             " location ~ ^/slow/(.*)$ { limit_rate 64k; alias " +
             d + "/www/$1; } }\n" + "server { listen 127.0.0.1:" + std::to_string(proxyPort_) + tls +
             " access_log " + d + "/proxy-access.log brief; location / { return 403; } }\n";
    };
    auto p = zarvo::testing::StartNginxServers(d, servers, &port_);
    if (p && zarvo::testing::WaitForTcpPort(proxyPort_)) nginx_.emplace(std::move(*p));
  }
  bool Running() const { return ok_ && nginx_ && nginx_->Running(); }
  std::string CAFile() const { return dir_.File("ca.crt"); }
  uint16_t port() const { return port_; }
  uint16_t proxyPort() const { return proxyPort_; }
  std::string URL(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }
  std::string WWW(const std::string& name) const { return dir_.File("www/" + name); }
  void Put(const std::string& name, const std::string& bytes) const { Spit(WWW(name), bytes); }
  // Requests logged for a URI path ("/pkg.bin 200" lines) so far.
  int Count(const std::string& line, bool proxy = false) const {
    return CountIn(dir_.File(proxy ? "proxy-access.log" : "access.log"), line);
  }
  // nginx logs a request once it has ended: waits for the count to reach n
  // (the shared bounded wait), then returns what it is.
  int WaitCount(const std::string& line, int n, bool proxy = false) const {
    (void)zarvo::testing::WaitUntil([&] { return Count(line, proxy) >= n; });
    return Count(line, proxy);
  }
  static int CountIn(const std::string& file, const std::string& line) {
    std::string log = Slurp(file);
    int n = 0;
    for (size_t at = 0; (at = log.find(line + "\n", at)) != std::string::npos; at += line.size()) {
      if (at == 0 || log[at - 1] == '\n') ++n;
    }
    return n;
  }

 private:
  zarvo::testing::TempDir dir_;
  bool ok_ = false;
  uint16_t port_ = 0, proxyPort_ = 0;
  std::optional<zarvo::testing::Peer> nginx_;
};

}  // namespace zarvo::coreadapter::updater::testing
