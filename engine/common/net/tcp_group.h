// A TCP listener made of several sockets on one port, one per executor, so
// that a connection is served on the thread that accepted it.
#pragma once

#include <memory>
#include <vector>

#include "engine/common/net/tcp.h"

namespace zarvo::net {

// A listener that accepts on several executors at once. Whoever accepts
// must run an accept loop on each executor of AcceptExecutors(); Accept
// awaited there returns that socket's connections on that executor. A
// socket without its loop leaves its share of connections waiting.
class AcceptGroup {
 public:
  virtual ~AcceptGroup() = default;
  virtual std::vector<Executor> AcceptExecutors() const = 0;
};

// The executors of l when it is a group (an accept loop on each), empty when
// one loop on AcceptExecutor() serves it.
std::vector<Executor> AcceptExecutorsOf(const Listener& l);

// Listening sockets sharing one port (SO_REUSEPORT: the system spreads new
// connections over them), one per executor of the group. The first socket
// binds alone, so that an address another socket holds fails as it does
// for TcpListener, and is shared only once it is ours.
class TcpListenerGroup final : public Listener, public AcceptGroup {
 public:
  // Where the system will not share the port (or group has one executor)
  // the group is one socket and AcceptExecutors() is empty.
  static Result<std::unique_ptr<TcpListenerGroup>> Listen(const std::vector<Executor>& group,
                                                          netip::AddrPort addr,
                                                          TcpListener::BeforeBind control, int backlog = 1024,
                                                          bool multipath = false);
  // As TcpListener's, for every socket. Set before accepting.
  void SetListenKeepAlive(platform::KeepAliveSettings ka);

  // On one of the group's executors: that socket's next connection, kept
  // on that executor. Elsewhere: the first socket's, on its executor.
  Task<Result<ConnPtr>> Accept() override;
  void Close() override;
  netip::AddrPort Addr() const override { return members_.front()->Addr(); }
  Executor AcceptExecutor() const override { return members_.front()->AcceptExecutor(); }
  std::vector<Executor> AcceptExecutors() const override;

 private:
  explicit TcpListenerGroup(std::vector<std::unique_ptr<TcpListener>> m) : members_(std::move(m)) {}
  std::vector<std::unique_ptr<TcpListener>> members_;
};

}  // namespace zarvo::net
