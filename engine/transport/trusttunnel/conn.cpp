/*
 * Carries a tunnelled flow whose outgoing side works before its incoming side is known. Writes go
 * straight to the writer in parts_, while reads first pass through Body, which parks on changed_
 * until Setup or CloseConn has settled the outcome under mu_. The packet connections sit on one
 * TcpConn and reach their framing through two function pointers, so both ends share one read path
 * and one write path. ReadFrom and WaitReadPacket both go through ReadPacket, where a datagram put
 * back by Unread comes out first.
 */
#include "engine/transport/trusttunnel/conn.h"

#include "engine/transport/trusttunnel/wire/wire.h"

namespace zarvo::trusttunnel {

// ---- HttpConn ----

HttpConn::HttpConn(net::Executor ex, HttpConnParts parts) : ex_(std::move(ex)), parts_(std::move(parts)) {}

void HttpConn::Setup(http::BodyReaderPtr body, std::optional<Error> err) {
  bool release = false;
  {
    std::lock_guard lk(mu_);
    if (!created_) {
      created_ = true;
      createErr_ = std::move(err);
      // A body with an error is not kept: it is released below.
      if (!createErr_) body_ = body;
    }
    // This tests the stored error, not err: a body that arrives without an error of its own is
    // still released when an earlier call failed the set-up.
    release = createErr_.has_value() && body != nullptr;
  }
  // Notified after mu_ is released, so a woken Body can take the lock at once, and after created_
  // is set, so it finds the outcome.
  changed_.Notify();
  if (release) body->Close();
}

std::optional<Error> HttpConn::CloseConn() {
  // Comes first so that a read parked in Body ends. On a flow that is already set up, created_
  // makes this call change nothing.
  Setup(nullptr, errs::Closed());
  std::vector<Error> errs;
  if (parts_.writer) {
    if (auto e = parts_.writer->Close()) errs.push_back(std::move(*e));
  }
  http::BodyReaderPtr body;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock and closed outside it, so that mu_ is not held during a call into the
    // body.
    body = body_;
  }
  // A body reader's close cannot fail.
  if (body) body->Close();
  if (parts_.cancelFn) parts_.cancelFn();
  // exchange returns false to one caller only, so closeFn runs once even when two tasks close
  // together. cancelFn above has no such guard and runs on each call.
  if (parts_.closeFn && !closeHookRan_.exchange(true)) parts_.closeFn();
  timer_.Stop();
  return Join(std::move(errs));
}

net::Task<Result<size_t>> HttpConn::WriteFlush(net::ConstBytes b) {
  auto write = parts_.writer->Write(b);
  auto n = co_await std::move(write);
  // A failed write skips the flush, and a failed flush replaces the byte count with its error.
  if (n && parts_.flusher) {
    auto flush = parts_.flusher();
    auto f = co_await std::move(flush);
    if (!f) co_return Fail(f.error());
  }
  co_return n;
}

net::Task<Result<http::BodyReaderPtr>> HttpConn::Body() {
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      if (created_) {
        if (body_) co_return body_;
        co_return Fail(createErr_.value_or(errs::Closed()));
      }
      // Taken under the lock that Setup needs to set created_. A notification that falls between
      // the unlock and the Wait therefore belongs to a later generation and is not missed.
      gen = changed_.Generation();
    }
    if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

Result<void> HttpConn::SetTimer(net::Deadline d) {
  // The timer is a member of this connection, so its callback holds only a weak pointer; a strong
  // one would keep a dropped flow alive until the deadline.
  timer_.Set(ex_, d, [weak = weak_from_this()] {
    if (auto c = weak.lock()) (void)c->CloseConn();
  });
  return {};
}

netip::AddrPort HttpConn::LocalAddrOf() const {
  return parts_.addr ? parts_.addr->LocalAddr().value_or(netip::AddrPort()) : netip::AddrPort();
}
netip::AddrPort HttpConn::RemoteAddrOf() const {
  return parts_.addr ? parts_.addr->RemoteAddr().value_or(netip::AddrPort()) : netip::AddrPort();
}

// ---- TcpConn ----

net::Task<Result<size_t>> TcpConn::Read(net::Bytes b) {
  auto wait = Body();
  auto body = co_await std::move(wait);
  if (!body) co_return Fail(body.error());
  auto read = (*body)->Read(b);
  co_return co_await std::move(read);
}

// ---- packet connections ----

net::Task<Result<net::Datagram>> PacketConn::ReadFrom(net::Bytes buf) {
  auto b = buf::With(buf);
  auto read = ReadPacket(&b);
  auto from = co_await std::move(read);
  if (!from) co_return Fail(from.error());
  co_return net::Datagram{b.Len(), *from};
}

net::Task<Result<size_t>> PacketConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  // The front_ bytes in front of the payload leave room for the header. The count returned below
  // is the payload's size without that header.
  auto b = buf::Buffer::NewWithHeadroom(front_, buf.size(), 0);
  (void)b.Write(buf);
  auto write = WritePacket(std::move(b), std::move(to));
  auto w = co_await std::move(write);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

net::packet::PacketReadWaiterPtr PacketConn::CreateReadWaiter() { return shared_from_this(); }

bool PacketConn::InitializeReadWaiter(const net::packet::ReadWaitOptions& options) {
  wait_ = options;
  return false;
}

net::Task<Result<net::packet::PacketBuffer>> PacketConn::WaitReadPacket() {
  auto b = wait_.NewBuffer(net::packet::kPacketBlock);
  auto read = ReadPacket(&b);
  auto from = co_await std::move(read);
  if (!from) co_return Fail(from.error());
  // The rear room is handed back only after the payload has been read: with 40 bytes in front, an
  // mtu of 1500 and 16 behind, the capacity ends at 1556.
  b.OverCap(wait_.rear_headroom);
  co_return net::packet::PacketBuffer{std::move(b), *from};
}

void PacketConn::Unread(buf::Buffer datagram, netip::Destination addr) {
  unread_.emplace(std::move(datagram), std::move(addr));
}

net::Task<Result<netip::Destination>> PacketConn::ReadPacket(buf::Buffer* b) {
  if (unread_) {
    auto pending = std::move(*unread_);
    // The slot is emptied before the copy, so a datagram that does not fit the caller's buffer is
    // dropped rather than offered again.
    unread_.reset();
    auto w = b->Write(pending.first.Bytes());
    if (!w) co_return Fail(w.error());
    co_return pending.second;
  }
  auto read = read_(stream_, b);
  auto addr = co_await std::move(read);
  if (!addr) co_return Fail(addr.error());
  co_return netip::Destination(*addr);
}

net::Task<Result<void>> PacketConn::WritePacket(buf::Buffer b, netip::Destination to) {
  auto write = write_(stream_, std::move(b), std::move(to));
  co_return co_await std::move(write);
}

ClientPacketConn::ClientPacketConn(std::shared_ptr<TcpConn> stream)
    : PacketConn(std::move(stream), wire::kClientFrontHeadroom, wire::ReadPacketFromServer,
                 wire::WritePacketToServer) {}

std::shared_ptr<ClientPacketConn> ClientPacketConn::New(std::shared_ptr<TcpConn> stream) {
  return std::shared_ptr<ClientPacketConn>(new ClientPacketConn(std::move(stream)));
}

ServerPacketConn::ServerPacketConn(std::shared_ptr<TcpConn> stream)
    : PacketConn(std::move(stream), wire::kServerFrontHeadroom, wire::ReadPacketFromClient,
                 wire::WritePacketToClient) {}

std::shared_ptr<ServerPacketConn> ServerPacketConn::New(std::shared_ptr<TcpConn> stream) {
  return std::shared_ptr<ServerPacketConn>(new ServerPacketConn(std::move(stream)));
}

}  // namespace zarvo::trusttunnel
