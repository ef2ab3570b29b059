/*
 * Carries the stream and datagram operations that both versions build on. SendDatagram and
 * OpenStream hop to the connection's executor before touching the connection, and SendOnUniStream
 * adds the write and the finish to an opened stream. StreamConn forwards to one QUIC stream, and
 * its Close, also run by the destructor, takes effect once.
 */
#include "engine/transport/tuic/types/types.h"

#include "engine/common/async/hop.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic::types {

using async::Task;

const Error& ErrClientClosed() {
  static const Error e("tuic: client closed");
  return e;
}
const Error& ErrTooManyOpenStreams() {
  static const Error e("tuic: too many open streams");
  return e;
}

Error ErrDatagramTooLarge(size_t max) {
  return Error::WithPayload(fmt::format("DATAGRAM frame too large (max {} bytes)", max), DatagramTooLarge{max});
}

namespace {
Task<Result<void>> SendHere(QuicConnPtr conn, std::vector<uint8_t> d) {
  // Asked for on the connection's executor right before sending, since the largest payload can
  // change while the connection lives.
  const size_t max = conn->MaxDatagramPayload();
  if (d.size() > max) co_return Fail(ErrDatagramTooLarge(max));
  co_return conn->SendDatagram(d);
}
Task<Result<std::shared_ptr<quicio::Stream>>> OpenHere(QuicConnPtr conn, bool bidi) {
  co_return conn->OpenStream(bidi);
}
Task<void> FinishWrite(std::shared_ptr<quicio::Stream> s) {
  auto w = s->CloseWrite();
  co_await std::move(w);
}
}  // namespace

Task<Result<void>> SendDatagram(QuicConnPtr conn, std::vector<uint8_t> datagram) {
  // Fetched in its own statement: as arguments of one call, the move of conn could be evaluated
  // before GetExecutor() and leave it null.
  auto ex = conn->GetExecutor();
  auto op = async::On(ex, SendHere(std::move(conn), std::move(datagram)));
  co_return co_await std::move(op);
}

Task<Result<std::shared_ptr<quicio::Stream>>> OpenStream(QuicConnPtr conn, bool bidi) {
  auto ex = conn->GetExecutor();
  auto op = async::On(ex, OpenHere(std::move(conn), bidi));
  co_return co_await std::move(op);
}

Task<Result<void>> SendOnUniStream(QuicConnPtr conn, std::vector<uint8_t> data) {
  auto s = co_await OpenStream(conn, false);
  if (!s) co_return Fail(s.error());
  auto w = (*s)->Write(data);
  // A failed write resets the stream instead of finishing it, so the peer does not take a cut-off
  // command for a complete one.
  if (auto r = co_await std::move(w); !r) {
    (*s)->CancelWrite(0);
    co_return Fail(r.error());
  }
  auto fin = (*s)->CloseWrite();
  co_return co_await std::move(fin);
}

Task<Result<std::vector<uint8_t>>> ReadAll(std::shared_ptr<quicio::Stream> s, size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    if (*n == 0) continue;
    // Checked before appending, so out never grows past limit: with limit 10 and 8 bytes held, a
    // read of 2 passes and a read of 3 fails.
    if (out.size() + *n > limit) co_return Fail(Error("tuic: stream too long"));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

StreamConn::StreamConn(std::shared_ptr<quicio::Stream> s, std::function<void()> onClose, std::shared_ptr<void> keep)
    : s_(std::move(s)), onClose_(std::move(onClose)), keep_(std::move(keep)) {}

StreamConn::~StreamConn() { Close(); }

Task<Result<size_t>> StreamConn::Read(net::Bytes buf) {
  // The local copy lives in the coroutine's frame and keeps the stream alive if this object is
  // destroyed while the read is suspended.
  auto s = s_;
  co_return co_await s->Read(buf);
}

Task<Result<size_t>> StreamConn::Write(net::ConstBytes buf) {
  if (closed_.load()) co_return Fail(errs::Closed());
  auto s = s_;
  co_return co_await s->Write(buf);
}

Task<Result<void>> StreamConn::CloseWrite() {
  auto s = s_;
  co_return co_await s->CloseWrite();
}

void StreamConn::Close() {
  if (closed_.exchange(true)) return;
  s_->CancelRead(0);
  // Close cannot await, so the finish runs as a task of its own that shares ownership of the
  // stream and may outlive this object.
  async::Spawn(s_->GetExecutor(), FinishWrite(s_));
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock and called after it, so the hook runs without mu_ held and what it
    // captured is let go when Close returns.
    hook = std::move(onClose_);
  }
  if (hook) hook();
}

netip::AddrPort StreamConn::LocalAddr() const { return s_->LocalAddr(); }
netip::AddrPort StreamConn::RemoteAddr() const { return s_->RemoteAddr(); }
Result<void> StreamConn::SetReadDeadline(net::Deadline d) { return s_->SetReadDeadline(d); }
Result<void> StreamConn::SetWriteDeadline(net::Deadline d) { return s_->SetWriteDeadline(d); }
net::Executor StreamConn::GetExecutor() const { return s_->GetExecutor(); }

}  // namespace zarvo::tuic::types
