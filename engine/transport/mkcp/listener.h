// The server side: one datagram socket, one connection per (peer address,
// conversation), new connections handed out by Accept.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/notifier.h"
#include "engine/transport/mkcp/conn.h"

namespace zarvo::mkcp {

class Listener final : public net::Listener, public std::enable_shared_from_this<Listener> {
 public:
  // Starts reading pc. Fails for refused settings or the protection's
  // set-up; nothing is started then. Cancelling ctx closes the listener.
  static Result<std::shared_ptr<Listener>> Listen(async::Context ctx, net::PacketConnPtr pc, Config cfg);
  ~Listener() override;

  // The next new connection; the closed-connection error once closed.
  Task<Result<net::ConnPtr>> Accept() override;
  // Closes the socket and ends every connection. Runs once.
  void Close() override;
  netip::AddrPort Addr() const override { return pc_->LocalAddr(); }

  // Sessions in the table; for tests.
  size_t Sessions() const;

  static constexpr size_t kAcceptQueue = 1024;
  // Datagrams taken from a UDP socket before other tasks get their turn.
  static constexpr int kBurst = 64;

 private:
  using Key = std::pair<std::string, uint16_t>;
  class SessionSink;

  Listener(net::PacketConnPtr pc, Config cfg, std::shared_ptr<Security> sec);
  static Task<void> ReadLoop(std::shared_ptr<Listener> self);
  Task<void> OnReceive(net::ConstBytes datagram, netip::AddrPort from);
  void Remove(const Key& key, const Conn* conn);

  net::PacketConnPtr pc_;
  Config cfg_;
  std::shared_ptr<Security> security_;
  PacketReader reader_;
  mutable std::mutex mu_;
  std::optional<std::map<Key, std::shared_ptr<Conn>>> sessions_;
  std::deque<std::shared_ptr<Conn>> accept_;
  net::Notifier accept_notify_;  // a connection queued, one taken, or the close
  std::atomic<bool> closed_{false};
  std::once_flag close_once_;
  async::Context::Registration ctx_watch_;
};

}  // namespace zarvo::mkcp
