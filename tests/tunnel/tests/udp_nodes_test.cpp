// UDP associations through nodes, end to end: a client socket, the engine's
// port-forward listener, the tunnel, a node (our own Shadowsocks, Trojan
// and VMess servers) and a UDP echo on loopback. Checked: datagrams far
// above 16 KiB pass whole, DIRECT and through a node.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/listener/sing_trojan/sing_trojan.h"
#include "engine/listener/sing_vmess/sing_vmess.h"
#include "engine/listener/tunnel/tunnel.h"
#include "engine/tunnel/tests/helpers.h"
#include "tests/tunnel/tests/nodes.h"
#include "tests/support/dirs.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/ssr_peer.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::tunneltest {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::LogTap;
using zarvo::testing::WaitUntil;

constexpr const char* kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// A safety net only: every wait below ends on its event.
constexpr int kWaitMs = 10000;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

int Bound(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A thread serving fds with poll until the object goes; `step` runs for a
// readable fd and returns false to give it up.
class Poller {
 public:
  ~Poller() { Stop(); }
  void Start(std::vector<int> fds, std::function<bool(int)> step) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    th_ = std::thread([this, fds = std::move(fds), step = std::move(step)]() mutable {
      for (;;) {
        std::vector<pollfd> p{{wake_[0], POLLIN, 0}};
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        if (poll(p.data(), p.size(), -1) < 0) continue;
        if (p[0].revents) return;
        for (size_t i = 1; i < p.size(); ++i)
          if (p[i].revents && !step(p[i].fd)) return;
      }
    });
  }
  void Stop() {
    if (!th_.joinable()) return;
    (void)!write(wake_[1], "x", 1);
    th_.join();
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  int wake_[2] = {-1, -1};
  std::thread th_;
};

// Answers every datagram with itself.
class UdpEcho {
 public:
  UdpEcho() : fd_(Bound(SOCK_DGRAM)) {
    poller_.Start({fd_}, [this](int fd) {
      std::vector<uint8_t> b(65536);
      sockaddr_in from{};
      socklen_t n = sizeof from;
      ssize_t got = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got >= 0) (void)sendto(fd, b.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
      return true;
    });
  }
  ~UdpEcho() {
    poller_.Stop();
    close(fd_);
  }
  uint16_t Port() const { return PortOf(fd_); }

 private:
  int fd_;
  Poller poller_;
};

// The application: one socket sending to the listener.
class Client {
 public:
  explicit Client(uint16_t to) : fd_(Bound(SOCK_DGRAM)), to_(Loopback(to)) {}
  ~Client() { close(fd_); }
  void Send(const std::string& s) {
    (void)sendto(fd_, s.data(), s.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  // The next datagram, or "(none)" once the safety net runs out.
  std::string Next() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) != 1) return "(none)";
    std::string b(65536, '\0');
    ssize_t got = recv(fd_, b.data(), b.size(), 0);
    if (got < 0) return "(error)";
    b.resize(size_t(got));
    return b;
  }

 private:
  int fd_;
  sockaddr_in to_;
};

class UdpNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir_.path(), "localhost"));
    LogTap::Get();

    listeners_.push_back(StartShadowsocks(servers_, true));
    listeners_.push_back(StartTrojan(dir_.path(), servers_));
    sing_vmess::VmessServer vm;
    vm.Enable = true;
    vm.Listen = "127.0.0.1:0";
    vm.Users = {{"u", kUUID, 0}};
    auto vml = sing_vmess::New(vm, nullptr, servers_, {});
    ASSERT_TRUE(vml) << vml.error().Text();
    listeners_.push_back(*vml);
    for (const auto& l : listeners_) ASSERT_TRUE(l);

    t_->SetStatus(tunnel::TunnelStatus::Running);
    auto in = ltunnel::PacketConn::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(echo_.Port()), "", nullptr, t_,
                                       {});
    ASSERT_TRUE(in) << in.error().Text();
    in_ = *in;
  }

  void TearDown() override {
    if (in_) (void)in_->Close();
    CloseAll();
    for (auto& l : listeners_) (void)l->Close();
  }

  // Ends every association, as the core's close-all does.
  void CloseAll() {
    manager_.Range([](const statistic::TrackerPtr& t) {
      t->Close();
      return true;
    });
    EXPECT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
  }

  // A server's TCP port, or its UDP one (bound apart from the TCP one).
  uint16_t ServerPort(size_t i, bool udp = false) const { return listeners_.at(i)->AddrList().at(udp ? 1 : 0).port(); }

  // The only route: every flow through `yaml`'s node (or DIRECT).
  void Route(const std::string& yaml) {
    constant::ProxyPtr p = yaml.empty() ? pipeline::NewDirect() : Node("{name: node, " + yaml + "}");
    ASSERT_TRUE(p);
    t_->UpdateProxiesBlocking(tunnel::testing::Table({p}));
    t_->UpdateRulesBlocking({tunnel::testing::MatchAll(p->Name())}, {});
  }

  // The associations the tunnel has opened since `from`.
  size_t Associations(size_t from) { return LogTap::Get().Lines(from, " using node").size(); }

  zarvo::testing::TempDir dir_;
  std::shared_ptr<zarvo::testing::FlowRecorder> servers_ = std::make_shared<zarvo::testing::FlowRecorder>();
  std::vector<sing::MultiAddrListenerPtr> listeners_;  // Shadowsocks, Trojan, VMess
  UdpEcho echo_;
  statistic::Manager manager_;
  tunnel::TunnelPtr t_ = std::make_shared<tunnel::Tunnel>(&manager_);
  ltunnel::PacketConnPtr in_;
};

// A datagram far above 16 KiB, both ways: whole, DIRECT and through a node.
TEST_F(UdpNodes, ALargeDatagramPassesWhole) {
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7) % 26);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"DIRECT", ""},
      {"Shadowsocks",
       "type: ss, server: 127.0.0.1, port: " + std::to_string(ServerPort(0, true)) +
           ", udp: true, cipher: aes-128-gcm, password: pw"},
  };
  for (const auto& [name, yaml] : rows) {
    SCOPED_TRACE(name);
    Route(yaml);
    Client app(in_->Addr().port());
    app.Send(big);
    const std::string got = app.Next();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    CloseAll();
  }
}

}  // namespace
}  // namespace zarvo::tunneltest
