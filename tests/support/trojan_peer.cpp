/*
 * Makes throw-away certificates with openssl and runs trojan on a freshly picked port, starting
 * over with another port when the first does not come up.
 */
#include "tests/support/trojan_peer.h"

#include <cstdio>
#include <cstdlib>

namespace zarvo::testing {

bool MakeTestCertificate(const std::string& dir, const std::string& name) {
  // The cd comes first so that the relative .key and .crt names land in dir; if it fails, openssl
  // is not run and the result is false.
  const std::string cmd =
      "cd '" + dir +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + name +
      " -addext subjectAltName=DNS:" + name + ",IP:127.0.0.1 -keyout " + name + ".key -out " + name +
      ".crt >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::optional<Peer> StartTrojan(const std::string& dir,
                                const std::function<std::string(uint16_t port)>& make_config,
                                uint16_t* port) {
  const std::string conf_path = dir + "/trojan.json", log_path = dir + "/trojan.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeTcpUdpPort();
    std::FILE* f = std::fopen(conf_path.c_str(), "w");
    if (!f) return std::nullopt;
    const std::string conf = make_config(*port);
    std::fwrite(conf.data(), 1, conf.size(), f);
    // Closed before the start, since buffered text may reach the file only now.
    std::fclose(f);
    auto peer = Peer::Start({"trojan", "-c", conf_path}, log_path);
    if (!peer) return std::nullopt;
    // An answering port is not enough: another process may have taken it, in which case trojan
    // should have exited.
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

}  // namespace zarvo::testing
