#include "tests/support/kcptun_peer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/wait.h"

namespace zarvo::testing {

namespace {

// True once something holds the UDP port on 127.0.0.1.
bool UdpPortTaken(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

}  // namespace

std::optional<Peer> StartKcptunServer(uint16_t target_port, const std::vector<std::string>& extra,
                                      uint16_t* port, const std::string& log_file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeUdpPort();
    std::vector<std::string> argv{"kcptun-server", "-t", "127.0.0.1:" + std::to_string(target_port), "-l",
                                  "127.0.0.1:" + std::to_string(*port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = Peer::Start(argv, log_file);
    if (!peer) return std::nullopt;
    const uint16_t p = *port;
    if (WaitUntil([&] { return UdpPortTaken(p) || !peer->Running(); }, std::chrono::seconds(10)) &&
        peer->Running()) {
      return peer;
    }
  }
  return std::nullopt;
}

std::optional<Peer> StartKcptunClient(uint16_t server_port, const std::vector<std::string>& extra,
                                      uint16_t* local_port, const std::string& log_file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *local_port = FreeTcpPort();
    std::vector<std::string> argv{"kcptun-client", "-l", "127.0.0.1:" + std::to_string(*local_port), "-r",
                                  "127.0.0.1:" + std::to_string(server_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto peer = Peer::Start(argv, log_file);
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*local_port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

}  // namespace zarvo::testing
