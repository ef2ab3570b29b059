// The VMess client: from a user id, a security name, an alter id and
// options it puts VMess requests on streams the caller opened. TCP flows,
// UDP flows (one datagram per chunk, all to the request's destination) and
// multiplexed sessions (command 3, for Mux.Cool and XUDP), each in two
// forms: the request written at once, or with the first write (an empty
// first write sends it alone).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "engine/common/net/conn.h"
#include "engine/transport/vmess/protocol/body.h"

namespace zarvo::vmessproto {

using async::Task;

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct ClientOptions {
  bool global_padding = false;
  bool authenticated_length = false;
  // Every clock read goes through it; the system clock when empty.
  Clock now;
  // Keys, nonces, paddings; the system's secure source when empty.
  RandomSource random;
};

// The security a name stands for ("auto", "none", "zero", "aes-128-cfb",
// "aes-128-gcm", "chacha20-poly1305", exact); "auto" gives AES-128-GCM when
// the processor has AES instructions, else ChaCha20-Poly1305.
// "vmess: unsupported security type: <name>" otherwise (the error wraps
// ErrUnsupportedSecurity()).
Result<Security> ParseSecurity(std::string_view name);

class Client;
using ClientPtr = std::shared_ptr<const Client>;

class Client {
 public:
  // user_id: a UUID text, or any text (mapped to a name-based UUID).
  // alter_id above 0 selects the legacy request header.
  static Result<ClientPtr> New(std::string_view user_id, std::string_view security, int alter_id,
                               ClientOptions options = {});

  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, netip::Destination dst) const;
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const;
  // UDP to dst: each write is one datagram, each read returns one.
  Task<Result<net::ConnPtr>> DialPacketConn(net::ConnPtr c, netip::Destination dst) const;
  net::ConnPtr DialEarlyPacketConn(net::ConnPtr c, const netip::Destination& dst) const;
  // A multiplexed session (the stream Mux.Cool and XUDP frames ride in).
  Task<Result<net::ConnPtr>> DialMuxConn(net::ConnPtr c) const;
  net::ConnPtr DialEarlyMuxConn(net::ConnPtr c) const;

  Security security() const { return security_; }
  bool Legacy() const { return !alter_ids_.empty(); }

  Client(const Key16& id, Security security, bool zero, int alter_id, ClientOptions o);

 private:
  Task<Result<net::ConnPtr>> DialNow(net::ConnPtr c, uint8_t command, netip::Destination dst) const;
  net::ConnPtr NewConn(net::ConnPtr c, uint8_t command, const netip::Destination& dst) const;

  Key16 id_;
  Key16 cmd_key_;
  Security security_;
  bool zero_;
  std::vector<Key16> alter_ids_;
  ClientOptions options_;
};

// What the read side reports for a response whose check byte differs.
const Error& ErrResponseMismatch();  // "vmess: unexpected response header"

}  // namespace zarvo::vmessproto
