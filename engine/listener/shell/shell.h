// The listener shell of the local HTTP, SOCKS and mixed proxies: one TCP
// socket for one address, optionally TLS in front, an accept task that
// applies the LAN filter and the skip-auth prefixes and runs the
// protocol's handler in a task of its own for each connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/constant/listener.h"
#include "engine/listener/config/config.h"

namespace zarvo::shell {

using async::Task;

// A protocol's per-connection handler; it owns the connection.
using Handler = std::function<Task<void>(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                                         inbound::Additions additions)>;

// Time from accept until a connection is handed to the tunnel or has sent
// its first request head. Generous: browsers open connections ahead of use.
inline constexpr std::chrono::seconds kHandshakeLimit{60};
// Tests shorten it.
void SetHandshakeLimitForTesting(std::chrono::milliseconds limit);
// Arms the limit on a connection / lifts it at hand-over.
void ArmHandshakeLimit(net::Conn& c);
void LiftHandshakeLimit(net::Conn& c);

// The settings of a listener started by address only: the engine-wide
// user store, nothing else.
lconfig::AuthServer DefaultServer(std::string addr);

class Listener {
 public:
  // Opens the socket (network "tcp", cfg.Listen) through lc and starts
  // accepting. Empty additions make a default listener: [in-name
  // defaultName, special rules ""], LAN filter and skip-auth always on.
  static Result<std::shared_ptr<Listener>> New(std::shared_ptr<constant::InboundListenConfig> lc,
                                               constant::TunnelPtr tunnel, inbound::Additions additions,
                                               lconfig::AuthServer cfg, std::string defaultName, Handler handler);
  ~Listener();

  // The bound address ("127.0.0.1:7890", the real port for port 0).
  std::string Address() const;
  netip::AddrPort Addr() const;
  // The address as requested.
  const std::string& RawAddress() const { return addr_; }
  // Stops accepting; connections already accepted go on.
  Result<void> Close();

  struct State;

 private:
  Listener() = default;
  std::shared_ptr<State> st_;
  std::string addr_;
};
using ListenerPtr = std::shared_ptr<Listener>;

// The TLS settings of a server record: nothing when it has no certificate
// pair; errors for bad key pairs, authorities, and the REALITY and ECH
// settings this build cannot serve. Exposed for tests.
struct TlsSetup;
Result<std::shared_ptr<TlsSetup>> PrepareTls(const lconfig::AuthServer& cfg);

namespace detail {
template <class T>
Task<void> Deliver(Task<T> t, std::shared_ptr<std::promise<T>> p) {
  p->set_value(co_await std::move(t));
}
template <class T>
T WaitForImpl(Task<T> t) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  async::Spawn(async::Runtime::Default().NextExecutor(), Deliver(std::move(t), p));
  return f.get();
}
}  // namespace detail

// Runs a socket factory's call from a plain thread (the configuration
// apply) and waits for it. Never call it on an I/O thread.
template <class T>
T WaitFor(Task<T> task) {
  return detail::WaitForImpl(std::move(task));
}

}  // namespace zarvo::shell
