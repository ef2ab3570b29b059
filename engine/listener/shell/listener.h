// The listener shell: the accept loop and the close that every accept
// listener of the engine shares (the local HTTP, SOCKS and mixed proxies,
// redirect, transparent proxy, port forwards, and the protocol servers).
// A listener kind fills in only what is its own:
//
//   socket      the listening socket, open and bound. Listen() below opens
//               one through an inbound socket factory.
//   handle      the per-connection handler. The accept task calls it for
//               each accepted connection and spawns the task it returns on
//               the connection's executor; that task owns the connection
//               (closes it or hands it on). Refusing a connection is the
//               handler's job too: it closes it. BindHandler below makes
//               the usual one.
//   rawAddress  the address as configured ("127.0.0.1:7890", ":0"), which
//               the listener manager compares to decide keep or restart.
//   config      the record text of the server's settings, reported as is
//               (empty for kinds without a record).
//   afterClose  an optional step Close runs once the socket is closed (a
//               kind that owns its socket waits there until the address
//               is free).
//
// Accept: a failed accept that belongs to one connection (the peer reset
// it before it was taken) is retried at once. A shortage of descriptors,
// buffers or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) pauses the loop, 5 ms
// doubling to 1 s, reset by the next success, with one warning
// "accept <bound address>: <error>; retrying with back-off" per episode.
// A failed accept after Close ends the accept task.
//
// Close stops accepting: the socket closes, the accept task ends, and
// connections already accepted go on. It always succeeds. Dropping the
// last reference without Close leaves the accept task running.
//
// Threading: every member may be called from any thread; Close, and
// Listen with a factory other than the engine's own, block briefly, so call
// them from plain threads (the configuration apply), never an I/O thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/common/net/conn.h"
#include "engine/constant/listener.h"

namespace zarvo::shell {

// Makes the task that serves one accepted connection; the task owns conn.
using ConnHandler = std::function<async::Task<void>(net::ConnPtr conn)>;

// The usual handler: handle(shared, conn), where shared is what every
// connection of one listener reads (its tunnel, additions, settings).
template <class S>
ConnHandler BindHandler(async::Task<void> (*handle)(std::shared_ptr<const S>, net::ConnPtr),
                        std::type_identity_t<std::shared_ptr<const S>> shared) {
  return [handle, shared = std::move(shared)](net::ConnPtr conn) { return handle(shared, std::move(conn)); };
}

class Listener;
using ListenerPtr = std::shared_ptr<Listener>;

class Listener {
 public:
  // What a listener kind fills in (see the file comment).
  struct Spec {
    std::shared_ptr<net::Listener> socket;
    ConnHandler handle;
    std::string rawAddress;
    std::string config;
    std::function<void()> afterClose;
  };

  // Starts accepting on spec.socket (a task on the default runtime; one on
  // each executor of a socket group, net::AcceptExecutorsOf).
  static ListenerPtr Start(Spec spec);
  ~Listener();

  // The bound address ("127.0.0.1:7890", the real port for port 0).
  std::string Address() const;
  netip::AddrPort Addr() const;
  // The address as configured.
  const std::string& RawAddress() const;
  // The record text of the server's settings.
  const std::string& Config() const;
  // Stops accepting; connections already accepted go on.
  Result<void> Close();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Opens the socket of a listener (network "tcp") or of a datagram server
// (network "udp") on address through lc; a null lc is the engine's own
// factory with no routing mark. The engine's own factory opens it at once;
// any other runs on the default runtime while the caller waits. With spread
// (for a socket only Listener::Start accepts on), the engine's own factory
// opens one socket per runtime thread on the port, so that each connection
// is served on the thread that accepted it.
Result<std::shared_ptr<net::Listener>> Listen(std::shared_ptr<constant::InboundListenConfig> lc,
                                              std::string address, bool spread = false);
Result<net::PacketConnPtr> ListenPacket(std::shared_ptr<constant::InboundListenConfig> lc,
                                        std::string address);

// The hold of a protocol server's clients that have not authenticated, with
// lc's settings (null lc: the defaults).
std::shared_ptr<net::AuthHold> NewAuthHold(const std::shared_ptr<constant::InboundListenConfig>& lc);

}  // namespace zarvo::shell
