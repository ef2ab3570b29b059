#include "engine/common/net/conn.h"

#include "engine/common/buf/buf.h"

namespace zarvo::net {

const Error& ErrBadDatagram() {
  static const Error e("bad datagram");
  return e;
}

Error BadDatagram(Error err) {
  if (Is(err, ErrBadDatagram())) return err;
  std::string text = err.Text();
  return Error::Wrapping(std::move(text), {std::move(err), ErrBadDatagram()});
}

const Error& ErrCloseWriteUnsupported() {
  static const Error e("close write is not supported");
  return e;
}

Task<Result<void>> Conn::CloseWrite() { co_return Fail(ErrCloseWriteUnsupported()); }

Task<Result<size_t>> Conn::ReadBuffer(buf::Buffer* b) {
  if (b->FreeLen() == 0) co_return Fail(buf::ErrShortBuffer());
  auto n = co_await Read(b->FreeBytes());
  if (!n) co_return Fail(n.error());
  b->Extend(*n);
  co_return *n;
}

Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  auto w = co_await Write(b.Bytes());
  b.Release();
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

std::string Conn::LocalAddrString() const {
  auto a = LocalAddr();
  if (!a.IsValid())
    if (const Conn* u = Upstream()) return u->LocalAddrString();
  return a.ToString();
}

std::string Conn::RemoteAddrString() const {
  auto a = RemoteAddr();
  if (!a.IsValid())
    if (const Conn* u = Upstream()) return u->RemoteAddrString();
  return a.ToString();
}

bool Conn::CloseWithError(const Error& err) {
  Conn* up = Upstream();
  return up && up->CloseWithError(err);
}

bool Conn::NeedHandshake() const {
  const Conn* up = Upstream();
  return up && up->NeedHandshake();
}

bool Conn::NeedAdditionalReadDeadline() const {
  const Conn* up = Upstream();
  return up && up->NeedAdditionalReadDeadline();
}

bool PacketConn::NeedAdditionalReadDeadline() const {
  const PacketConn* up = Upstream();
  return up && up->NeedAdditionalReadDeadline();
}

bool NeedHandshake(const Conn* c) { return c && c->NeedHandshake(); }
bool NeedAdditionalReadDeadline(const Conn* c) { return c && c->NeedAdditionalReadDeadline(); }
bool NeedAdditionalReadDeadline(const PacketConn* c) { return c && c->NeedAdditionalReadDeadline(); }

Result<void> Conn::SetDeadline(Deadline d) {
  if (auto r = SetReadDeadline(d); !r) return r;
  return SetWriteDeadline(d);
}

Result<void> PacketConn::SetDeadline(Deadline d) {
  if (auto r = SetReadDeadline(d); !r) return r;
  return SetWriteDeadline(d);
}

Task<Result<void>> ReadFull(ConnPtr c, Bytes buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto r = co_await c->Read(buf.subspan(got));
    if (!r) {
      if (got > 0 && Is(r.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(r.error());
    }
    got += *r;
  }
  co_return Result<void>{};
}

}  // namespace zarvo::net
