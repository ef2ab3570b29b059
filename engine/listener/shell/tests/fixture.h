// What the listener tests share: a tunnel built in code (MATCH,DIRECT)
// behind a recorder of every flow's metadata, nginx on loopback, and curl
// run from the test client address.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/dial.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/wait.h"

namespace zarvo::listenertest {

using namespace std::chrono_literals;

// Records each flow's metadata, then hands it on (or drops UDP, keeping it).
class RecordingTunnel final : public constant::Tunnel {
 public:
  explicit RecordingTunnel(constant::TunnelPtr inner) : inner_(std::move(inner)) {}
  async::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    {
      std::lock_guard lk(mu_);
      tcp_.push_back(*m);
    }
    if (!inner_) {
      conn->Close();
      co_return;
    }
    auto t = inner_;
    co_await t->HandleTCPConn(conn, m);
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    udp_.push_back({p, *m});
  }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::vector<constant::Metadata> Tcp() {
    std::lock_guard lk(mu_);
    return tcp_;
  }
  struct Datagram {
    constant::UDPPacketPtr packet;
    constant::Metadata m;
  };
  std::vector<Datagram> Udp() {
    std::lock_guard lk(mu_);
    return udp_;
  }
  size_t TcpCount() {
    std::lock_guard lk(mu_);
    return tcp_.size();
  }
  size_t UdpCount() {
    std::lock_guard lk(mu_);
    return udp_.size();
  }
  void Clear() {
    std::lock_guard lk(mu_);
    tcp_.clear();
    for (auto& d : udp_) d.packet->Drop();
    udp_.clear();
  }

 private:
  constant::TunnelPtr inner_;
  std::mutex mu_;
  std::vector<constant::Metadata> tcp_;
  std::vector<Datagram> udp_;
};

using zarvo::testing::WaitUntil;

// nginx serving kBody on a port of its own, started once per test binary.
inline constexpr const char* kBody = "zarvo inbound\n";

struct Nginx {
  zarvo::testing::TempDir dir;
  std::optional<zarvo::testing::Peer> peer;
  uint16_t port = 0;

  bool Start(const std::string& extraServers = "") {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = zarvo::testing::FreeTcpPort();
      std::ofstream(dir.File("nginx.conf")) << zarvo::testing::NginxConfig(
          dir.path(), "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                          ";\n    location / { return 200 \"zarvo inbound\\n\"; }\n"
                          "    location /big { alias " + dir.path() + "/big; }\n"
                          "    location /redirect { return 302 /elsewhere; }\n"
                          "    location /echo { proxy_pass http://127.0.0.1:" + std::to_string(port) +
                          "/; }\n  }\n" + extraServers);
      peer.reset();
      if (auto started = zarvo::testing::Peer::Start(
              {"nginx", "-p", dir.path() + "/", "-c", dir.File("nginx.conf"), "-e", dir.File("error.log")},
              dir.File("nginx.out")))
        peer.emplace(std::move(*started));
      if (peer && zarvo::testing::WaitForTcpPort(port, 5s) && peer->Running()) return true;
    }
    return false;
  }
  std::string Url(const std::string& host = "127.0.0.1", const std::string& path = "/") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }
};

// The statistic manager of every pipeline: a flow's tracker can still be
// inside Leave on a relay thread when the manager's size already reads 0, so
// the manager is never destroyed (as the engine's own lives for the process).
inline statistic::Manager& PipelineManager() {
  static auto* m = new statistic::Manager;
  return *m;
}

// A tunnel that sends every flow DIRECT, with a recorder in front.
struct Pipeline {
  tunnel::testing::HostsScope hosts{{{"site.test", {tunnel::testing::IP("127.0.0.1")}}}};
  statistic::Manager& manager = PipelineManager();
  tunnel::TunnelPtr t = std::make_shared<tunnel::Tunnel>(&manager);
  std::shared_ptr<RecordingTunnel> rec = std::make_shared<RecordingTunnel>(t);
  constant::ProxyPtr direct = pipeline::NewDirect();

  Pipeline() {
    t->SetStatus(tunnel::TunnelStatus::Running);
    t->UpdateRulesBlocking({tunnel::testing::MatchAll("DIRECT")}, {});
    t->UpdateProxiesBlocking(tunnel::testing::Table({direct}));
    // Every peer passes the LAN filter.
    inbound::SetAllowedIPs({*netip::ParsePrefix("0.0.0.0/0"), *netip::ParsePrefix("::/0")});
    inbound::SetDisAllowedIPs({});
    inbound::SetSkipAuthPrefixes({});
  }
  ~Pipeline() {
    (void)WaitUntil([this] { return manager.Size() == 0; });
  }
};

}  // namespace zarvo::listenertest

// ---- plain blocking clients for byte-exact exchanges ----

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvo::listenertest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One TCP connection from the test client address to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(uint16_t port, const char* from = "127.0.0.2") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  bool ok() const { return ok_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void Send(std::string_view s) { Send(B(s)); }
  // Reads exactly n bytes (fewer when the stream ends or 10 s pass).
  Bytes Read(size_t n) {
    Bytes out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      uint8_t buf[4096];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Everything until the peer closes (10 s at most).
  Bytes ReadAll() { return Read(SIZE_MAX); }
  // Reads up to the end of an HTTP head ("\r\n\r\n").
  std::string ReadHead() {
    std::string s;
    while (s.find("\r\n\r\n") == std::string::npos) {
      auto b = Read(1);
      if (b.empty()) break;
      s.push_back(static_cast<char>(b[0]));
    }
    return s;
  }
  // True when the peer closed (end of stream) within 10 s.
  bool ClosedByPeer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return false;
    uint8_t b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  uint16_t LocalPort() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A UDP socket on 127.0.0.2 (or the given address).
class RawUdp {
 public:
  explicit RawUdp(const char* at = "127.0.0.2") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, at, &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawUdp() { ::close(fd_); }
  void SendTo(uint16_t port, const Bytes& b) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    (void)::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or nothing after 10 s.
  std::optional<Bytes> Recv() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
    uint8_t buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0) return std::nullopt;
    return Bytes(buf, buf + r);
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
};

}  // namespace zarvo::listenertest
