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
  // Engine-buffer reads and writes. ReadBuffer appends to b's payload (its
  // end advances); it may use all of b's free space as scratch, and when b
  // is empty it may also move b's start forward (a layer that strips its
  // header in place leaves it in the headroom). A buffer without free space
  // fails with buf::ErrShortBuffer(). WriteBuffer writes b's payload and
  // releases b; it may write its own header into b's headroom and a trailer
  // into b's reserved rear (see FrontHeadroom). The defaults go through Read
  // and Write, so a wrapper that changes those stays correct without
  // overriding these.
  virtual Task<Result<size_t>> ReadBuffer(buf::Buffer* b);
  virtual Task<Result<void>> WriteBuffer(buf::Buffer b);
  // Ends the write direction (TCP FIN, TLS close_notify, ...) and keeps the
  // read direction open. Connections that cannot half-close report an error.
  virtual Task<Result<void>> CloseWrite();
  // Ends the connection. Pending reads and writes fail with errs::Closed().
  virtual void Close() = 0;
  // Ends the connection so that its far end learns why: where the far end
  // is in this process (an in-memory pair), its reads and writes fail with
  // err. True when err went that way; false, with nothing done, where it
  // cannot (the default asks the connection below, as a wrapper passes it
  // on; a socket cannot).
  virtual bool CloseWithError(const Error& err);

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
  // may go to the wrapped connection directly. Transparency is opt-in: a
  // layer that says nothing is never bypassed.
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
  // A transparent wrapper that must know the traffic past it (a counter)
  // answers WatchesRelay: a copy loop that goes past it then calls
  // OnRelayed for every chunk it moves below it, kRead for bytes read from
  // the connection it wraps, kWritten for bytes written to it (on the splice
  // path too). Its own byte operations report the same when it is used
  // directly, so every byte is told exactly once. OnRelayed runs on the
  // copy's executor: keep it to atomic counting.
  enum class Moved { kRead, kWritten };
  virtual bool WatchesRelay() const { return false; }
  virtual void OnRelayed(Moved way, uint64_t n) {
    (void)way;
    (void)n;
  }

  // Capabilities. Generic code asks them through this interface only, so a
  // layer answers by overriding them. The two queries default to the answer
  // of the connection below (Upstream); the headroom defaults to none.
  //
  // The handshake of this connection, or of one below it, is still to be
  // made by its first write (a Fast Open dial not made yet, a request whose
  // early data is not sent yet).
  virtual bool NeedHandshake() const;
  // Read deadlines set now would not be enforced (there is nothing to set
  // them on yet): a caller that relies on them adds an emulated deadline.
  virtual bool NeedAdditionalReadDeadline() const;
  // Room WriteBuffer can use in place, for this layer and every layer below
  // it that its WriteBuffer reaches: bytes in front of the payload (headers)
  // and behind it (tags). A writer that is handed a buffer with this much
  // headroom and reserved rear frames it without copying the payload.
  virtual size_t FrontHeadroom() const { return 0; }
  virtual size_t RearHeadroom() const { return 0; }
  // The most payload one WriteBuffer frames in place (a framing's chunk
  // limit, as above); 0 for no limit. A longer payload is split, by copying.
  virtual size_t PayloadLimit() const { return 0; }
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
  // As for Conn: read deadlines set now would not be enforced; the default
  // asks the connection below.
  virtual bool NeedAdditionalReadDeadline() const;
};

using PacketConnPtr = std::shared_ptr<PacketConn>;

// A read that met one datagram it could not decode (a wrong tag, a bad
// header, too short) fails with an error that Is ErrBadDatagram: the
// connection is still in step, so a reader drops that datagram and reads
// on. An error of the carrier (closed, reset, a stream out of step) is
// never marked so, and ends the connection's use.
const Error& ErrBadDatagram();  // "bad datagram"
// err marked as the error of one bad datagram; its text is unchanged.
Error BadDatagram(Error err);

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Task<Result<ConnPtr>> Accept() = 0;
  virtual void Close() = 0;
  virtual netip::AddrPort Addr() const = 0;
  // Where Accept runs without a thread switch (an empty executor when the
  // listener has no such place): an accept loop started there pays no hop
  // per connection.
  virtual Executor AcceptExecutor() const { return Executor(); }
};

// The capability queries for a connection that may be absent (false then).
bool NeedHandshake(const Conn* c);
bool NeedAdditionalReadDeadline(const Conn* c);
bool NeedAdditionalReadDeadline(const PacketConn* c);

namespace detail {
// Debug builds: aborts when the calling thread is not running c's executor
// (a connection's reads and writes belong to it). Release builds: nothing.
// Executors of kinds it cannot ask are not checked.
#ifdef NDEBUG
inline void CheckExecutor(const Conn&) {}
#else
void CheckExecutor(const Conn& c);
#endif
}  // namespace detail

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
