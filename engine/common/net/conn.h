// The connection interfaces every layer of the engine speaks. A TCP socket,
// a TLS session, a WebSocket, a Shadowsocks stream: each is a Conn, and each
// wrapper holds the Conn it wraps, so protocols stack in any order.
//
// Threading: a connection belongs to the executor it was made on; its reads,
// writes and deadline changes run there. Close() and the deadline setters may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/destination.h"
#include "engine/common/netip/netip.h"

namespace zarvo::buf {
class Buffer;
}

namespace zarvo::net {

using async::Executor;
using async::Task;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;
using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte (unless buf is empty). A clean end of the stream
  // is errs::EOF_(); a passed read deadline is errs::DeadlineExceeded(); a
  // read on a closed connection is errs::Closed().
  virtual Task<Result<size_t>> Read(Bytes buf) = 0;
  // Writes all of buf, or fails.
  virtual Task<Result<size_t>> Write(ConstBytes buf) = 0;
  // Engine-buffer reads and writes. ReadBuffer reads into b's free space
  // (its end advances); a buffer without free space fails with
  // buf::ErrShortBuffer(). WriteBuffer writes b's payload and releases b.
  // The defaults go through Read and Write, so a wrapper that changes those
  // stays correct without overriding these.
  virtual Task<Result<size_t>> ReadBuffer(buf::Buffer* b);
  virtual Task<Result<void>> WriteBuffer(buf::Buffer b);
  // Ends the write direction (TCP FIN, TLS close_notify, ...) and keeps the
  // read direction open. Connections that cannot half-close report an error.
  virtual Task<Result<void>> CloseWrite();
  // Ends the connection. Pending reads and writes fail with errs::Closed().
  virtual void Close() = 0;

  virtual netip::AddrPort LocalAddr() const = 0;
  virtual netip::AddrPort RemoteAddr() const = 0;
  // The ends as text, for logs and the connection list: the IP endpoint
  // ("127.0.0.1:80"), or the name of an end that has none (a pipe says
  // "pipe"). A wrapper without an IP end of its own answers for the
  // connection it wraps.
  virtual std::string LocalAddrString() const;
  virtual std::string RemoteAddrString() const;

  // A deadline of nothing clears it. A deadline in the past makes pending
  // and later operations fail at once.
  virtual Result<void> SetReadDeadline(Deadline d) = 0;
  virtual Result<void> SetWriteDeadline(Deadline d) = 0;
  Result<void> SetDeadline(Deadline d);

  virtual Executor GetExecutor() const = 0;

  // Wrapper contract: the connection this one wraps (nothing for a socket),
  // and whether reads or writes now pass through unchanged, so a copy loop
  // may go to the wrapped connection directly.
  virtual Conn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // A reader that is not replaceable yet but may become so (a response
  // still to be read): a copy loop asks again after a read.
  virtual bool ReaderPossiblyReplaceable() const { return false; }
  // Hands out the bytes this wrapper holds back (read earlier from below)
  // and forgets them; empty when it holds none. The view stays valid until
  // the next read of this connection.
  virtual ConstBytes ReadCached() { return {}; }
};

using ConnPtr = std::shared_ptr<Conn>;

struct Datagram {
  size_t size = 0;
  // The sender: an IP endpoint for a socket; a name and port where a
  // protocol reports one.
  netip::Destination from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Reads one datagram into buf (truncated when it does not fit).
  virtual Task<Result<Datagram>> ReadFrom(Bytes buf) = 0;
  // Sends buf as one datagram. A connection that can only reach IP
  // endpoints (a plain UDP socket) fails for a name.
  virtual Task<Result<size_t>> WriteTo(ConstBytes buf, netip::Destination to) = 0;
  virtual void Close() = 0;
  virtual netip::AddrPort LocalAddr() const = 0;
  virtual Result<void> SetReadDeadline(Deadline d) = 0;
  virtual Result<void> SetWriteDeadline(Deadline d) = 0;
  Result<void> SetDeadline(Deadline d);
  virtual Executor GetExecutor() const = 0;

  // Wrapper contract, as for Conn: the wrapped connection, and whether
  // reads or writes now pass through unchanged (opt-in).
  virtual PacketConn* Upstream() const { return nullptr; }
  virtual bool ReaderReplaceable() const { return false; }
  virtual bool WriterReplaceable() const { return false; }
  // Whether read deadlines need emulating over this connection; false when
  // its own deadlines hold.
  virtual bool NeedAdditionalReadDeadline() const { return false; }
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
  virtual netip::AddrPort Addr() const = 0;
};

// A connection whose handshake is still to be completed by its first
// write (a client that sends its request together with the handshake).
class EarlyHandshake {
 public:
  virtual ~EarlyHandshake() = default;
  virtual bool NeedHandshake() const = 0;
};

// The answer of the first connection down the wrapper chain that can tell
// whether its handshake is pending; false when none can.
bool NeedHandshake(const Conn* c);

// An address label that keeps the real address: inbounds name a UDP peer
// with their type and a composed text, pipes call themselves "pipe".
class CustomAddr {
 public:
  CustomAddr(std::string network, std::string text, netip::AddrPort raw = {})
      : network_(std::move(network)), text_(std::move(text)), raw_(raw) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  const netip::AddrPort& RawAddr() const { return raw_; }

 private:
  std::string network_, text_;
  netip::AddrPort raw_;
};

// CloseWrite of a connection that cannot half-close.
const Error& ErrCloseWriteUnsupported();

// Reads exactly buf.size() bytes (io.ReadFull): errs::EOF_() when nothing was
// read, errs::UnexpectedEOF() when the stream ended part way. The caller
// keeps buf alive until the read ends.
Task<Result<void>> ReadFull(ConnPtr c, Bytes buf);

}  // namespace zarvo::net
