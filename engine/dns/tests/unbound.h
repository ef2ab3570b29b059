// unbound on loopback answering only its local zone "test." (multi-record
// and oversized TXT answers), on a plain port and a TLS port, with a
// self-signed certificate for dns.test made here with openssl.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::dns::testutil {

class Unbound {
 public:
  // False when it did not come up.
  bool Start() {
    const std::string cert = dir_.File("cert.pem"), key = dir_.File("key.pem");
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                      "-subj /CN=dns.test -addext subjectAltName=DNS:dns.test -keyout " +
                      key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
      plain_ = zarvo::testing::FreeTcpUdpPort();
      tls_ = zarvo::testing::FreeTcpPort();
      if (plain_ == tls_) continue;
      WriteConfig();
      if (Launch()) return true;
    }
    return false;
  }
  // Stops and starts it again on the same ports (connections to it die).
  bool Restart() {
    peer_.reset();
    return Launch();
  }

  std::string Plain() const { return "127.0.0.1:" + std::to_string(plain_); }
  std::string Tls() const { return "127.0.0.1:" + std::to_string(tls_); }
  std::string CertPEM() const {
    std::ifstream f(dir_.File("cert.pem"));
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The TXT record of big.test: 12 strings of 200 bytes.
  static constexpr size_t kBigStrings = 12;

 private:
  bool Launch() {
    peer_.reset();
    auto p = zarvo::testing::Peer::Start({"unbound", "-d", "-c", dir_.File("unbound.conf")}, dir_.File("log"));
    if (p) peer_.emplace(std::move(*p));
    return peer_ && zarvo::testing::WaitForTcpPort(tls_) && zarvo::testing::WaitForTcpPort(plain_) &&
           peer_->Running();
  }

  void WriteConfig() {
    std::ofstream c(dir_.File("unbound.conf"));
    c << "server:\n"
      << "  interface: 127.0.0.1@" << plain_ << "\n"
      << "  interface: 127.0.0.1@" << tls_ << "\n"
      << "  tls-port: " << tls_ << "\n"
      << "  tls-service-key: \"" << dir_.File("key.pem") << "\"\n"
      << "  tls-service-pem: \"" << dir_.File("cert.pem") << "\"\n"
      << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"" << dir_.path() << "\"\n"
      << "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  num-threads: 1\n"
      << "  so-reuseport: no\n  rrset-roundrobin: no\n  incoming-num-tcp: 100\n  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
      << "  local-zone: \"test.\" static\n"
      << "  local-data: \"multi.test. 60 IN A 192.0.2.1\"\n"
      << "  local-data: \"multi.test. 60 IN A 192.0.2.2\"\n"
      << "  local-data: \"multi.test. 60 IN A 192.0.2.3\"\n"
      << "  local-data: 'big.test. 60 IN TXT";
    for (size_t i = 0; i < kBigStrings; ++i) c << " \"" << std::string(200, char('a' + i)) << "\"";
    c << "'\n"
      << "remote-control:\n  control-enable: no\n";
  }

  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> peer_;
  uint16_t plain_ = 0, tls_ = 0;
};

}  // namespace zarvo::dns::testutil
