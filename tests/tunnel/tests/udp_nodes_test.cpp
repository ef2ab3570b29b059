// UDP associations through nodes, end to end: a client socket, the engine's
// port-forward listener, the tunnel, a node (our own Shadowsocks, Trojan
// and VMess servers, the test ShadowsocksR server) behind a relay that can
// spoil one reply on its way back, and a UDP echo on loopback. Checked: a
// reply that does not decode is lost alone where the carrier stays in step,
// and ends the association where it does not; datagrams far above 16 KiB
// pass whole, DIRECT and through a node.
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
#include "tests/support/dirs.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/pipeline/inbound.h"
#include "tests/support/ssr_peer.h"
#include "tests/support/trojan_peer.h"
#include "tests/tunnel/tests/nodes.h"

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

// Between a node and its server: passes both ways and, once armed, spoils
// the last byte of the next thing the server sends (one datagram, or one
// read of a stream), so that reply fails its check at the client.
class Spoiler {
 public:
  std::atomic<bool> armed{false};
  virtual ~Spoiler() = default;
  virtual uint16_t Port() const = 0;

 protected:
  void Spoil(uint8_t* b, size_t n) {
    if (n > 0 && armed.exchange(false)) b[n - 1] ^= 0x5a;
  }
};

class UdpSpoiler final : public Spoiler {
 public:
  explicit UdpSpoiler(uint16_t server) : front_(Bound(SOCK_DGRAM)), back_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in s = Loopback(server);
    (void)connect(back_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    poller_.Start({front_, back_}, [this](int fd) {
      std::vector<uint8_t> b(65536);
      if (fd == front_) {
        socklen_t n = sizeof client_;
        ssize_t got = recvfrom(front_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client_), &n);
        if (got >= 0) (void)send(back_, b.data(), size_t(got), 0);
      } else {
        ssize_t got = recv(back_, b.data(), b.size(), 0);
        if (got < 0) return true;
        Spoil(b.data(), size_t(got));
        (void)sendto(front_, b.data(), size_t(got), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
      }
      return true;
    });
  }
  ~UdpSpoiler() override {
    poller_.Stop();
    close(front_);
    close(back_);
  }
  uint16_t Port() const override { return PortOf(front_); }

 private:
  int front_, back_;
  sockaddr_in client_{};
  Poller poller_;
};

// One pair of streams per accepted connection.
class TcpSpoiler final : public Spoiler {
 public:
  explicit TcpSpoiler(uint16_t server) : server_(server), ln_(Bound(SOCK_STREAM)) {
    listen(ln_, 16);
    acceptor_.Start({ln_}, [this](int) {
      int c = accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return true;
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(server_);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(c);
        close(s);
        return true;
      }
      auto p = std::make_unique<Poller>();
      p->Start({c, s}, [this, c, s](int fd) {
        std::vector<uint8_t> b(65536);
        ssize_t got = read(fd, b.data(), b.size());
        if (got <= 0) {
          // Either end gone: both go.
          shutdown(c, SHUT_RDWR);
          shutdown(s, SHUT_RDWR);
          return false;
        }
        if (fd == s) Spoil(b.data(), size_t(got));
        const int to = fd == c ? s : c;
        for (ssize_t off = 0; off < got;) {
          ssize_t w = write(to, b.data() + off, size_t(got - off));
          if (w <= 0) return false;
          off += w;
        }
        return true;
      });
      std::lock_guard lk(mu_);
      pumps_.push_back({c, s, std::move(p)});
      return true;
    });
  }
  ~TcpSpoiler() override {
    acceptor_.Stop();
    std::lock_guard lk(mu_);
    for (auto& p : pumps_) {
      p.poller->Stop();
      close(p.c);
      close(p.s);
    }
    close(ln_);
  }
  uint16_t Port() const override { return PortOf(ln_); }

 private:
  struct Pump {
    int c, s;
    std::unique_ptr<Poller> poller;
  };
  uint16_t server_;
  int ln_;
  std::mutex mu_;
  std::vector<Pump> pumps_;
  Poller acceptor_;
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
    auto in = ltunnel::PacketConn::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(echo_.Port()), "",
                                       nullptr, t_, {});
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
  uint16_t ServerPort(size_t i, bool udp = false) const {
    return listeners_.at(i)->AddrList().at(udp ? 1 : 0).port();
  }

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

// One reply spoiled between two good ones. Where every datagram is checked
// on its own (Shadowsocks and ShadowsocksR over UDP) the spoiled one is lost
// and the association carries the next; where datagrams ride one stream
// (UDP over TCP, VMess, Trojan) the stream is out of step, the association
// ends, and the next datagram opens a new one.
TEST_F(UdpNodes, ASpoiledReplyIsLostAloneUnlessItsStreamIsOutOfStep) {
  struct Row {
    std::string name;
    bool udp;  // the node's carrier: datagrams, or one stream
    bool continues;
  };
  const std::vector<Row> rows = {
      {"ShadowsocksR", true, true}, {"Shadowsocks", true, true}, {"Shadowsocks UDP over TCP", false, false},
      {"VMess", false, false},      {"Trojan", false, false},
  };
  zarvo::testing::TempDir logs;
  uint16_t ssrPort = 0;
  std::unique_ptr<zarvo::testing::Peer> ssr;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint16_t server = 0;
    if (row.name == "ShadowsocksR") {
      ZARVO_REQUIRE_PROGRAM("python3");
      auto p = zarvo::testing::StartSsrServer(
          std::string(zarvo::testing::TestDataDir()) + "/../../..", logs.path(),
          {"pw", "aes-128-cfb", "plain", "", "auth_aes128_md5", "", true}, &ssrPort);
      ASSERT_TRUE(p);
      ssr = std::make_unique<zarvo::testing::Peer>(std::move(*p));
      server = ssrPort;
    } else if (row.name.starts_with("Shadowsocks")) {
      server = ServerPort(0, row.udp);
    } else if (row.name == "Trojan") {
      server = ServerPort(1);
    } else {
      server = ServerPort(2);
    }
    std::unique_ptr<Spoiler> relay;
    if (row.udp) {
      relay = std::make_unique<UdpSpoiler>(server);
    } else {
      relay = std::make_unique<TcpSpoiler>(server);
    }
    const std::string at = "server: 127.0.0.1, port: " + std::to_string(relay->Port()) + ", udp: true, ";
    const std::map<std::string, std::string> yaml = {
        {"ShadowsocksR",
         "type: ssr, " + at + "cipher: aes-128-cfb, password: pw, obfs: plain, protocol: auth_aes128_md5"},
        {"Shadowsocks", "type: ss, " + at + "cipher: aes-128-gcm, password: pw"},
        {"Shadowsocks UDP over TCP",
         "type: ss, " + at +
             "cipher: aes-128-gcm, password: pw, udp-over-tcp: true, udp-over-tcp-version: 2"},
        {"VMess", "type: vmess, " + at + "uuid: " + kUUID + ", alterId: 0, cipher: aes-128-gcm"},
        {"Trojan", "type: trojan, " + at + "password: pw, sni: localhost, skip-cert-verify: true"},
    };
    Route(yaml.at(row.name));
    const size_t from = LogTap::Get().Mark();
    Client app(in_->Addr().port());
    app.Send("one");
    ASSERT_EQ(app.Next(), "one");
    relay->armed = true;
    app.Send("two");
    if (row.continues) {
      app.Send("three");
      EXPECT_EQ(app.Next(), "three");
      EXPECT_EQ(Associations(from), 1u);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return manager_.Size() == 0; }));
      app.Send("three");
      EXPECT_EQ(app.Next(), "three");
      EXPECT_EQ(Associations(from), 2u);
    }
    EXPECT_FALSE(relay->armed.load()) << "nothing came back to spoil";
    CloseAll();
  }
}

// A datagram far above 16 KiB, both ways: whole, DIRECT and through a node.
TEST_F(UdpNodes, ALargeDatagramPassesWhole) {
  std::string big(40000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7) % 26);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"DIRECT", ""},
      {"Shadowsocks", "type: ss, server: 127.0.0.1, port: " + std::to_string(ServerPort(0, true)) +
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
