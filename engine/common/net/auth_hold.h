// Connections a protocol server accepted whose client has not authenticated
// yet. A prober must learn nothing from when a server gives up: silence, a
// short first flight, a wrong key, a replay and a trickle all end the same
// way, at one deadline counted from the accept, with a close and no byte
// written. The bound keeps anyone who can reach the port from holding
// descriptors for free: beyond it the oldest held connection is closed.
//
// A server admits each accepted connection and keeps the ticket while it
// reads the first flight. The ticket passes once the client has
// authenticated (the flow is handed on); a refused client is discarded
// until the hold closes it. Protocol libraries that decide inside their own
// calls find the ticket in the connection's context (kAuthTicketKey).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::net {

struct AuthHoldOptions {
  // From the accept to the close of a client that has not authenticated.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60);
  // Connections held at once; admitting one more closes the oldest.
  size_t limit = 1024;
};

class AuthTicket;
using AuthTicketPtr = std::shared_ptr<AuthTicket>;

// One per listener, shared by its connections; safe from any thread.
class AuthHold : public std::enable_shared_from_this<AuthHold> {
 public:
  static std::shared_ptr<AuthHold> New(AuthHoldOptions o = {});
  ~AuthHold();

  // Holds c from now on: c is closed at the deadline, or earlier when the
  // bound pushes it out, unless the ticket passes first. Dropping the
  // ticket lets go of c without closing it.
  AuthTicketPtr Admit(ConnPtr c);
  // How many connections are held now.
  size_t Held() const;
  const AuthHoldOptions& Options() const { return o_; }

  struct State;

 private:
  AuthHold(AuthHoldOptions o);
  AuthHoldOptions o_;
  std::shared_ptr<State> st_;
};

class AuthTicket {
 public:
  struct Entry;
  explicit AuthTicket(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
  ~AuthTicket();
  AuthTicket(const AuthTicket&) = delete;
  AuthTicket& operator=(const AuthTicket&) = delete;

  // The client authenticated: the hold lets go of its connection. False
  // when the hold has closed it already (the flow must not go on). Passing
  // again answers the same.
  bool Pass();
  // A refused client: reads and discards from c (the admitted connection
  // or a layer over it) until the hold closes it, then closes c. Nothing
  // is written. c's read deadline is moved to the hold's deadline, so an
  // earlier one of the server's own (a handshake time-out) cannot end it
  // sooner.
  async::Task<void> Discard(ConnPtr c);
  std::chrono::steady_clock::time_point Deadline() const;

 private:
  std::shared_ptr<Entry> e_;
};

// The ticket of a connection, for the protocol library serving it.
inline const async::ContextKey<AuthTicketPtr> kAuthTicketKey{"auth-ticket"};

// Passes the ticket in ctx; true when there is none.
bool PassAuth(const async::Context& ctx);

// A protocol library's answer to a refused client: with a ticket in ctx it
// is discarded until the hold's deadline; without one it is drained until
// it stays idle for `idle` (Drain).
async::Task<void> Refuse(async::Context ctx, ConnPtr c, std::chrono::steady_clock::duration idle);

}  // namespace zarvo::net
