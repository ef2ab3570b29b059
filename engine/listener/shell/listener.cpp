#include "engine/listener/shell/listener.h"

#include <atomic>
#include <future>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp_group.h"

namespace zarvo::shell {

using async::Task;

struct Listener::State {
  std::shared_ptr<net::Listener> socket;
  ConnHandler handle;
  std::string rawAddress;
  std::string config;
  std::function<void()> afterClose;
  std::atomic<bool> closed{false};
};

namespace {

Task<void> AcceptLoop(std::shared_ptr<Listener::State> st) {
  inbound::LoopBackoff backoff("accept " + st->socket->Addr().ToString());
  for (;;) {
    auto c = co_await st->socket->Accept();
    if (!c) {
      if (st->closed.load()) co_return;
      co_await inbound::Pause(backoff.Failed(c.error()));
      continue;
    }
    backoff.Succeeded();
    auto conn = *c;
    auto ex = conn->GetExecutor();
    async::Spawn(ex, st->handle(std::move(conn)));
  }
}

template <class T>
Task<void> Deliver(Task<T> t, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(t));
}

// Runs a socket factory's call from a plain thread and waits for it.
template <class T>
T WaitFor(Task<T> task) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  async::Spawn(async::Runtime::Default().NextExecutor(), Deliver(std::move(task), p));
  return f.get();
}

}  // namespace

ListenerPtr Listener::Start(Spec spec) {
  auto st = std::make_shared<State>();
  st->socket = std::move(spec.socket);
  st->handle = std::move(spec.handle);
  st->rawAddress = std::move(spec.rawAddress);
  st->config = std::move(spec.config);
  st->afterClose = std::move(spec.afterClose);
  // The loop runs where the socket accepts, when it says where: no thread
  // switch per connection on the way in. A socket group has a loop on each
  // of its executors.
  auto group = net::AcceptExecutorsOf(*st->socket);
  for (auto& ex : group) async::Spawn(ex, AcceptLoop(st));
  net::Executor where = st->socket->AcceptExecutor();
  if (group.empty()) async::Spawn(where ? where : async::Runtime::Default().NextExecutor(), AcceptLoop(st));
  return ListenerPtr(new Listener(std::move(st)));
}

Listener::~Listener() = default;

netip::AddrPort Listener::Addr() const { return st_->socket->Addr(); }
std::string Listener::Address() const { return Addr().ToString(); }
const std::string& Listener::RawAddress() const { return st_->rawAddress; }
const std::string& Listener::Config() const { return st_->config; }

Result<void> Listener::Close() {
  st_->closed.store(true);
  st_->socket->Close();
  if (st_->afterClose) st_->afterClose();
  return {};
}

Result<std::shared_ptr<net::Listener>> Listen(std::shared_ptr<constant::InboundListenConfig> lc,
                                              std::string address, bool spread) {
  if (!lc) lc = std::make_shared<inbound::ListenConfig>();
  if (auto* own = dynamic_cast<inbound::ListenConfig*>(lc.get()))
    return own->ListenNow("tcp", address, spread);
  return WaitFor(lc->Listen(async::Context::Background(), "tcp", std::move(address)));
}

Result<net::PacketConnPtr> ListenPacket(std::shared_ptr<constant::InboundListenConfig> lc,
                                        std::string address) {
  if (!lc) lc = std::make_shared<inbound::ListenConfig>();
  if (auto* own = dynamic_cast<inbound::ListenConfig*>(lc.get())) return own->ListenPacketNow("udp", address);
  return WaitFor(lc->ListenPacket(async::Context::Background(), "udp", std::move(address)));
}

std::shared_ptr<net::AuthHold> NewAuthHold(const std::shared_ptr<constant::InboundListenConfig>& lc) {
  return net::AuthHold::New(lc ? lc->AuthHold() : net::AuthHoldOptions{});
}

}  // namespace zarvo::shell
