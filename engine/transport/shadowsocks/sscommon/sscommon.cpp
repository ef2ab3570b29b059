#include "engine/transport/shadowsocks/sscommon/sscommon.h"

#include <fmt/core.h>

#include <cstring>

#include "engine/common/pool/pool.h"

namespace zarvo::sscommon {

Error NewKeySizeError(size_t size) {
  return Error::WithPayload(fmt::format("key size error: need {} bytes", size), KeySizeError{size});
}

const Error& ErrShortPacket() {
  static const Error e("short packet");
  return e;
}

Task<Result<void>> Prefix::Fill(net::ConnPtr c) {
  while (!Full()) {
    const net::Bytes rest = net::Bytes(bytes_).subspan(got_);
    auto r = co_await c->Read(rest);
    if (!r) {
      if (got_ > 0 && Is(r.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(r.error());
    }
    got_ += *r;
  }
  co_return Result<void>{};
}

Task<Result<size_t>> SealedPacketConn::WriteTo(ConstBytes p, netip::Destination to) {
  pool::Block buf(kPacketBufferSize);
  auto pkt = Seal(buf, p);
  if (!pkt) co_return Fail(pkt.error());
  const ConstBytes out = *pkt;
  auto w = co_await pc_->WriteTo(out, std::move(to));
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

Task<Result<net::Datagram>> SealedPacketConn::ReadFrom(Bytes b) {
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return Fail(d.error());
  auto plain = Open(b.first(d->size));
  if (!plain) co_return Fail(net::BadDatagram(plain.error()));
  std::memmove(b.data(), plain->data(), plain->size());
  d->size = plain->size();
  co_return *d;
}

Task<Result<net::packet::PooledDatagram>> SealedPacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto plain = Open(d->data);
  if (!plain) {
    d->release();
    co_return Fail(net::BadDatagram(plain.error()));
  }
  d->data = *plain;
  co_return std::move(*d);
}

}  // namespace zarvo::sscommon
