// gtlsserver as a DNS-over-HTTP/3 server: it serves the file "dns-query"
// of its document root (a packed answer with id 0) for /dns-query?dns=...
#pragma once

#include <fstream>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "lib/dnsmsg/msg.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::dns::testutil {

inline std::string GtlsFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline bool GtlsUdpListening(uint16_t port) {
  return GtlsFileText("/proc/net/udp").find(fmt::format("0100007F:{:04X}", port)) != std::string::npos;
}

// Writes key.pem/cert.pem (for 127.0.0.1) and htdocs/dns-query (answer
// packed with id 0) into dir; false when openssl or packing failed.
inline bool PrepareGtlsDoh(const zarvo::testing::TempDir& dir, dnsmsg::Msg answer) {
  if (std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                   "-subj /CN=doh.test -addext subjectAltName=IP:127.0.0.1 -keyout " +
                   dir.File("key.pem") + " -out " + dir.File("cert.pem") + " 2>/dev/null")
                      .c_str()) != 0 ||
      std::system(("mkdir -p " + dir.File("htdocs")).c_str()) != 0)
    return false;
  answer.id = 0;
  answer.response = true;
  auto packed = dnsmsg::Pack(answer);
  if (!packed) return false;
  std::ofstream(dir.File("htdocs/dns-query"), std::ios::binary)
      .write(reinterpret_cast<const char*>(packed->data()), static_cast<std::streamsize>(packed->size()));
  return true;
}

// gtlsserver on 127.0.0.1:port serving dir/htdocs, its output in
// dir/gtls.log (line-buffered; verbose keeps the debug log).
inline std::unique_ptr<zarvo::testing::Peer> StartGtlsDoh(const zarvo::testing::TempDir& dir, uint16_t port,
                                                          bool verbose = false) {
  std::vector<std::string> argv = {"stdbuf", "-oL", "-eL", "gtlsserver"};
  if (!verbose) argv.push_back("-q");
  for (const auto& a : {std::string("-d"), dir.File("htdocs"), std::string("127.0.0.1"), std::to_string(port),
                        dir.File("key.pem"), dir.File("cert.pem")})
    argv.push_back(a);
  auto p = zarvo::testing::Peer::Start(argv, dir.File("gtls.log"));
  if (!p) return nullptr;
  auto peer = std::make_unique<zarvo::testing::Peer>(std::move(*p));
  if (!zarvo::testing::WaitUntil([&] { return GtlsUdpListening(port) || !peer->Running(); }) ||
      !peer->Running())
    return nullptr;
  return peer;
}

}  // namespace zarvo::dns::testutil
