#include <cstring>

#include "engine/common/buf/buf.h"
#include "engine/common/pool/pool.h"
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"
#include "lib/crypto/random.h"

namespace zarvo::shadowstream {

// ---- stream ----

Result<std::vector<uint8_t>> Conn::ObtainWriteIV() {
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<uint8_t> iv(cipher_->IVSize());
  if (auto r = crypto::RandomFill(iv); !r) return Fail(r.error());
  write_iv_ = std::move(iv);
  return write_iv_;
}

Task<Result<std::vector<uint8_t>>> Conn::ObtainReadIV() {
  if (auto r = co_await read_iv_.Fill(conn_); !r) co_return Fail(r.error());
  const ConstBytes iv = read_iv_.View();
  co_return std::vector<uint8_t>(iv.begin(), iv.end());
}

Task<Result<void>> Conn::InitReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return Fail(iv.error());
  auto s = cipher_->Decrypter(*iv);
  if (!s) co_return Fail(s.error());
  r_ = std::move(*s);
  co_return Result<void>{};
}

Task<Result<void>> Conn::InitWriter() {
  auto iv = ObtainWriteIV();
  if (!iv) co_return Fail(iv.error());
  auto s = cipher_->Encrypter(*iv);
  if (!s) co_return Fail(s.error());
  const ConstBytes out(write_iv_);
  if (auto w = co_await conn_->Write(out); !w) co_return Fail(w.error());
  w_ = std::move(*s);
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Read(Bytes p) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  auto n = co_await conn_->Read(p);
  if (!n) co_return Fail(n.error());
  r_->XorKeyStream(p.first(*n), p.first(*n));
  co_return *n;
}

Task<Result<void>> Conn::WritePortions(ConstBytes p) {
  for (size_t off = 0; off < p.size();) {
    const size_t n = std::min(kBufferSize, p.size() - off);
    w_->XorKeyStream(Bytes(wbuf_.data(), n), p.subspan(off, n));
    auto w = co_await conn_->Write(ConstBytes(wbuf_.data(), n));
    if (!w) co_return Fail(w.error());
    off += n;
  }
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Write(ConstBytes p) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  if (auto w = co_await WritePortions(p); !w) co_return Fail(w.error());
  co_return p.size();
}

Task<Result<uint64_t>> Conn::ReadFrom(net::ConnPtr src) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  std::array<uint8_t, kBufferSize> in;
  uint64_t total = 0;
  for (;;) {
    auto r = co_await src->Read(in);
    if (!r) {
      if (Is(r.error(), errs::EOF_())) co_return total;
      co_return Fail(r.error());
    }
    if (auto w = co_await WritePortions(ConstBytes(in.data(), *r)); !w) co_return Fail(w.error());
    total += *r;
  }
}

Task<Result<uint64_t>> Conn::WriteTo(net::ConnPtr dst) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  std::array<uint8_t, kBufferSize> buf;
  uint64_t total = 0;
  for (;;) {
    auto n = co_await conn_->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return total;
      co_return Fail(n.error());
    }
    r_->XorKeyStream(Bytes(buf.data(), *n), ConstBytes(buf.data(), *n));
    if (auto w = co_await dst->Write(ConstBytes(buf.data(), *n)); !w) co_return Fail(w.error());
    total += *n;
  }
}

// ---- packets ----

Result<Bytes> Pack(Bytes dst, ConstBytes plaintext, const Cipher& cipher) {
  const size_t iv = cipher.IVSize();
  if (dst.size() < iv + plaintext.size()) return Fail(buf::ErrShortBuffer());
  if (auto r = crypto::RandomFill(dst.first(iv)); !r) return Fail(r.error());
  auto s = cipher.Encrypter(dst.first(iv));
  if (!s) return Fail(s.error());
  (*s)->XorKeyStream(dst.subspan(iv, plaintext.size()), plaintext);
  return dst.first(iv + plaintext.size());
}

Result<Bytes> UnpackInplace(Bytes pkt, const Cipher& cipher) {
  const size_t iv = cipher.IVSize();
  if (pkt.size() < iv) return Fail(ErrShortPacket());
  auto s = cipher.Decrypter(pkt.first(iv));
  if (!s) return Fail(s.error());
  const Bytes body = pkt.subspan(iv);
  (*s)->XorKeyStream(body, body);
  return body;
}

}  // namespace zarvo::shadowstream
