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

// Waits (briefly, a safety net) until f holds.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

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

// A tunnel that sends every flow DIRECT, with a recorder in front.
struct Pipeline {
  tunnel::testing::HostsScope hosts{{{"site.test", {tunnel::testing::IP("127.0.0.1")}}}};
  statistic::Manager manager;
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
    Eventually([this] { return manager.Size() == 0; }, 30s);
  }
};

}  // namespace zarvo::listenertest
