#include "tests/support/pipeline/inbound.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

#include "engine/transport/socks5/socks5.h"
#include "tests/support/pipeline/dial.h"
#include "tests/support/pipeline/packet_inbound.h"

namespace zarvo::pipeline {

struct TestInbound::State {
  std::shared_ptr<constant::Tunnel> tunnel;
  constant::Type type;
  std::optional<netip::AddrPort> forward;
  std::shared_ptr<net::TcpListener> listener;
  std::mutex mu;
  std::vector<std::string> sources;
  size_t ended = 0;  // flows whose HandleTCPConn has returned
  std::unique_ptr<TestPacketInbound> udp;  // SOCKS mode: the UDP relay
};

namespace {

using async::Task;
using StatePtr = std::shared_ptr<TestInbound::State>;

Task<void> Serve(StatePtr st, net::ConnPtr c) {
  std::string target;
  if (st->forward) {
    target = st->forward->ToString();
  } else {
    auto r = co_await socks5::ServerHandshake(c, nullptr);
    if (!r.err && r.command == socks5::kCmdUDPAssociate) {
      // The association lives as long as its control connection.
      std::array<uint8_t, 64> sink{};
      while (co_await c->Read(sink)) {
      }
      c->Close();
      co_return;
    }
    if (r.err || r.command != socks5::kCmdConnect) {
      c->Close();
      co_return;
    }
    target = r.target.String();
  }
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = st->type;
  m->SrcIP = c->RemoteAddr().addr();
  m->SrcPort = c->RemoteAddr().port();
  m->InIP = c->LocalAddr().addr();
  m->InPort = c->LocalAddr().port();
  if (auto set = m->SetRemoteAddress(target); !set) {
    c->Close();
    co_return;
  }
  {
    std::lock_guard lk(st->mu);
    st->sources.push_back(c->RemoteAddr().ToString());
  }
  co_await st->tunnel->HandleTCPConn(c, m);
  std::lock_guard lk(st->mu);
  ++st->ended;
}

// The accept loop owns the listener; the flows do not. A flow's frame can
// outlive the listener's loop when the runtime ends (its loop is destroyed
// later), and the listener must not go with it after its own loop's services.
Task<void> Accept(StatePtr st, std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), Serve(st, *c));
  }
}

}  // namespace

TestInbound::TestInbound(async::Runtime& rt, std::shared_ptr<constant::Tunnel> t, constant::Type type,
                         std::optional<netip::AddrPort> forward)
    : st_(std::make_shared<State>()) {
  st_->tunnel = std::move(t);
  st_->type = type;
  st_->forward = forward;
  auto l = net::TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!l) return;
  st_->listener = std::move(*l);
  st_->listener->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  if (!forward) st_->udp = std::make_unique<TestPacketInbound>(rt, st_->tunnel, type, "", Port());
  async::Spawn(rt.ExecutorAt(0), Accept(st_, st_->listener));
}

TestInbound::~TestInbound() {
  st_->udp.reset();
  if (st_->listener) st_->listener->Close();
  st_->listener.reset();
}

uint16_t TestInbound::Port() const { return st_->listener ? st_->listener->Addr().port() : 0; }

uint16_t TestInbound::UDPPort() const { return st_->udp ? st_->udp->Port() : 0; }

std::string TestInbound::Addr() const { return st_->listener ? st_->listener->Addr().ToString() : ""; }

std::vector<std::string> TestInbound::Sources() {
  std::lock_guard lk(st_->mu);
  return st_->sources;
}

size_t TestInbound::Ended() {
  std::lock_guard lk(st_->mu);
  return st_->ended;
}

std::string TestInbound::LastSource() {
  auto all = Sources();
  return all.empty() ? "" : all.back();
}

Run Shell(const std::string& cmd) {
  Run r;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int status = pclose(p);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return r;
}

Run Curl(const std::vector<std::string>& args) {
  // From the test clients' address: DIRECT refuses sources that are its own.
  std::string cmd = "curl -s -m 10 --interface " + ClientIP().ToString();
  for (const auto& a : args) cmd += " '" + a + "'";
  return Shell(cmd);
}

}  // namespace zarvo::pipeline
