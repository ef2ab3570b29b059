// Stand-ins for the client factory and the batch exchange in the tests of
// the system and DHCP clients: a real plain-UDP client of one server, a
// recording fake, and a batch that asks the clients in turn.
#pragma once

#include <atomic>
#include <mutex>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/udp.h"
#include "engine/dns/system_client.h"
#include "lib/dnsmsg/conn_io.h"
#include "tests/support/wait.h"

#include <fstream>
#include <sstream>

namespace zarvo::dns::testutil {

// Plain DNS over UDP to "ip:port".
class UdpClient final : public Client {
 public:
  explicit UdpClient(std::string addr) : addr_(std::move(addr)) {}
  std::string Address() const override { return "udp://" + addr_; }
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg q) override {
    auto server = netip::ParseAddrPort(addr_);
    if (!server) co_return Fail(server.error());
    auto ex = async::Runtime::Default().NextExecutor();
    auto bind = netip::AddrPort(server->addr().Is4() ? netip::Addr::V4Unspecified() : netip::Addr::V6Unspecified(), 0);
    auto conn = net::UdpConn::Listen(ex, bind);
    if (!conn) co_return Fail(conn.error());
    net::PacketConnPtr pc = *conn;
    auto op = dnsmsg::ExchangePacket(pc, std::move(q), *server);
    auto r = co_await async::Bind(ctx, std::move(op));
    pc->Close();
    co_return r;
  }

 private:
  std::string addr_;
};

// Answers with an empty success naming nothing; counts its queries.
class FakeClient final : public Client {
 public:
  explicit FakeClient(std::string addr) : addr_(std::move(addr)) {}
  std::string Address() const override { return "udp://" + addr_; }
  Task<Result<Msg>> ExchangeContext(Context, Msg q) override {
    ++queries;
    Msg a;
    dnsmsg::SetReply(a, q);
    co_return a;
  }
  std::atomic<int> queries{0};

 private:
  std::string addr_;
};

// A factory stand-in that remembers what it made (address, proxy name).
struct Maker {
  struct Made {
    std::string addr, proxy;
    std::shared_ptr<Client> client;
  };
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<Made>> made = std::make_shared<std::vector<Made>>();
  bool real = false;

  UdpClientMaker Fn() const {
    return [mu = mu, made = made, real = real](std::string addr, std::string proxy) -> ClientPtr {
      ClientPtr c = real ? ClientPtr(std::make_shared<UdpClient>(addr)) : ClientPtr(std::make_shared<FakeClient>(addr));
      std::lock_guard lk(*mu);
      made->push_back({addr, proxy, c});
      return c;
    };
  }
  size_t Count() const {
    std::lock_guard lk(*mu);
    return made->size();
  }
};

// The clients in turn; the first answer wins; none: "all DNS requests failed".
inline Task<Result<Msg>> AskInTurn(Context ctx, Msg q, std::vector<ClientPtr> clients) {
  std::optional<Error> last;
  for (auto& c : clients) {
    auto r = co_await c->ExchangeContext(ctx, q);
    if (r) co_return r;
    last = r.error();
  }
  if (last) co_return Fail(*last);
  co_return Fail(Error("all DNS requests failed"));
}

// Waits (bounded) until process pid has a UDP socket on port (its
// /proc view), i.e. a DNS server it runs is ready.
inline bool WaitUdpPort(int pid, uint16_t port) {
  char needle[16];
  std::snprintf(needle, sizeof needle, ":%04X ", port);
  const std::string table = "/proc/" + std::to_string(pid) + "/net/udp";
  return static_cast<bool>(zarvo::testing::WaitUntil([&] {
    std::ifstream f(table);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str().find(needle) != std::string::npos;
  }, std::chrono::seconds(10)));
}

}  // namespace zarvo::dns::testutil
