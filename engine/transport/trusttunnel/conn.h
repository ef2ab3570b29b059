// The connections over one TrustTunnel CONNECT exchange, on either side:
// HttpConn holds what both share (where bytes go, where they come from once
// the exchange is set up, the close steps and the one deadline timer);
// TcpConn is the byte stream, ClientPacketConn and ServerPacketConn the UDP
// session of "_udp2" with its framing (wire/README.md).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/httputils/httputils.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/packet/packet.h"
#include "engine/component/http/roundtrip.h"

namespace zarvo::trusttunnel {

// Where a flow's outgoing bytes go: the writing end of the request-body pipe
// (client) or the response writer (server). Close ends the body the peer
// reads; a writer that cannot be closed returns nothing.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual net::Task<Result<size_t>> Write(net::ConstBytes b) = 0;
  virtual std::optional<Error> Close() = 0;
};
using WriterPtr = std::shared_ptr<Writer>;

// Sends what was written so far (the server's response writer).
using Flusher = std::function<net::Task<Result<void>>()>;

struct HttpConnParts {
  WriterPtr writer;
  Flusher flusher;                 // none on the client
  std::function<void()> cancelFn;  // aborts the exchange (client)
  std::function<void()> closeFn;   // runs once on close (counts the flow off its client)
  std::shared_ptr<httputils::NetAddr> addr;
};

class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(net::Executor ex, HttpConnParts parts);
  virtual ~HttpConn() = default;

  // The first call stores body and err and wakes the readers; a body that
  // comes with (or after) an error is closed at once, so a response that
  // arrives after the flow was closed is released unread.
  void Setup(http::BodyReaderPtr body, std::optional<Error> err);
  // Fails a pending set-up with the closed-connection error, closes the
  // writer and the body, aborts the exchange and runs the close hook (once).
  // The errors of closing the writer and the body, joined.
  std::optional<Error> CloseConn();
  // Writes to the writer, then flushes when there is a flusher.
  net::Task<Result<size_t>> WriteFlush(net::ConstBytes b);
  // Waits for the set-up; its body, or the set-up error.
  net::Task<Result<http::BodyReaderPtr>> Body();
  // Read and write deadlines are one timer that closes the whole
  // connection: a time in the past closes it now, nothing stops the timer.
  Result<void> SetTimer(net::Deadline d);

  netip::AddrPort LocalAddrOf() const;
  netip::AddrPort RemoteAddrOf() const;
  const net::Executor& Ex() const { return ex_; }

 private:
  net::Executor ex_;
  HttpConnParts parts_;
  std::mutex mu_;
  bool created_ = false;
  http::BodyReaderPtr body_;
  std::optional<Error> createErr_;
  async::Notifier changed_;
  std::atomic<bool> closeHookRan_{false};
  net::deadline::CloseTimer timer_;
};

// One tunnelled TCP flow.
class TcpConn : public net::Conn, public HttpConn {
 public:
  TcpConn(net::Executor ex, HttpConnParts parts) : HttpConn(std::move(ex), std::move(parts)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override;
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return WriteFlush(b); }
  void Close() override { (void)CloseConn(); }
  netip::AddrPort LocalAddr() const override { return LocalAddrOf(); }
  netip::AddrPort RemoteAddr() const override { return RemoteAddrOf(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return SetTimer(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return SetTimer(d); }
  net::Executor GetExecutor() const override { return Ex(); }
};

// An "_icmp" tunnel as an ICMP handler gets it: the exchange's bytes both
// ways, their format the handler's own.
class IcmpConn final : public TcpConn {
 public:
  using TcpConn::TcpConn;
};

// A UDP session. Writers frame in place when the caller left FrontHeadroom
// in front of the payload; a read that meets a malformed datagram ends the
// session (the stream is out of step). The two ends differ only in their
// framing: ClientPacketConn writes to destinations and reads sources,
// ServerPacketConn reads the destinations the client wants and writes the
// sources of the answers.
class PacketConn : public net::PacketConn,
                   public net::packet::SingPacketConn,
                   public net::packet::PacketReadWaiter,
                   public std::enable_shared_from_this<PacketConn> {
 public:
  using ReadFn = net::Task<Result<netip::AddrPort>> (*)(net::ConnPtr, buf::Buffer*);
  using WriteFn = net::Task<Result<void>> (*)(net::ConnPtr, buf::Buffer, netip::Destination);

  // FrontHeadroom of the writer side's header.
  size_t FrontHeadroom() const { return front_; }
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override { stream_->Close(); }
  netip::AddrPort LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetTimer(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetTimer(d); }
  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }

  net::Task<Result<netip::Destination>> ReadPacket(buf::Buffer* b) override;
  net::Task<Result<void>> WritePacket(buf::Buffer b, netip::Destination to) override;
  net::packet::PacketReadWaiterPtr CreateReadWaiter() override;
  bool InitializeReadWaiter(const net::packet::ReadWaitOptions& options) override;
  net::Task<Result<net::packet::PacketBuffer>> WaitReadPacket() override;

  const std::shared_ptr<TcpConn>& Stream() const { return stream_; }
  // The next read returns this datagram before anything from the stream
  // (the server reads a session's first datagram before its handler runs).
  void Unread(buf::Buffer datagram, netip::Destination addr);

 protected:
  PacketConn(std::shared_ptr<TcpConn> stream, size_t front, ReadFn read, WriteFn write)
      : stream_(std::move(stream)), front_(front), read_(read), write_(write) {}

 private:
  std::shared_ptr<TcpConn> stream_;
  size_t front_;
  ReadFn read_;
  WriteFn write_;
  net::packet::ReadWaitOptions wait_;
  std::optional<std::pair<buf::Buffer, netip::Destination>> unread_;
};

class ClientPacketConn final : public PacketConn {
 public:
  static std::shared_ptr<ClientPacketConn> New(std::shared_ptr<TcpConn> stream);

 private:
  explicit ClientPacketConn(std::shared_ptr<TcpConn> stream);
};

class ServerPacketConn final : public PacketConn {
 public:
  static std::shared_ptr<ServerPacketConn> New(std::shared_ptr<TcpConn> stream);

 private:
  explicit ServerPacketConn(std::shared_ptr<TcpConn> stream);
};

}  // namespace zarvo::trusttunnel
