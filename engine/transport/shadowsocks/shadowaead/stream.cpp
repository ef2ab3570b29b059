/*
 * Turns a byte stream into sealed chunks and back. Conn creates its Writer or Reader on first use,
 * once the salt has been sent or received, and then passes calls on to it. Writer and Reader each
 * count their own nonce, one step per seal or open, so chunks must be handled strictly in wire
 * order. Each also keeps in err_ the error that broke its stream, since a lost or half-sent chunk
 * puts the two ends out of step.
 */
#include <cstring>
#include <vector>

#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "lib/crypto/random.h"

namespace zarvo::shadowaead {

const Error& ErrZeroChunk() {
  static const Error e("zero chunk");
  return e;
}

void Increment(Bytes nonce) {
  // The carry moves on only while a byte wraps to 0: ff 00 00 becomes 00 01 00, and all ff wraps
  // to all zero.
  for (auto& b : nonce)
    if (++b != 0) return;
}

// ---- Writer ----

Writer::Writer(net::ConnPtr conn, std::unique_ptr<crypto::Aead> aead)
    : conn_(std::move(conn)), aead_(std::move(aead)) {}

size_t Writer::Seal(uint8_t* buf, ConstBytes p) {
  const size_t tag = aead_->Overhead();
  // This is a view of nonce_, so the Increment between the two seals also changes what the second
  // one uses.
  const ConstBytes nonce(nonce_.data(), aead_->NonceSize());
  const uint8_t len[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  aead_->Seal({buf, 2 + tag}, nonce, len, {});
  Increment({nonce_.data(), nonce.size()});
  // ReadFrom has already put its payload at this spot, so p and the output may start at the same
  // address.
  aead_->Seal({buf + 2 + tag, p.size() + tag}, nonce, p, {});
  Increment({nonce_.data(), nonce.size()});
  return 2 + tag + p.size() + tag;
}

Task<Result<size_t>> Writer::Write(ConstBytes p) {
  if (err_) co_return Fail(*err_);
  pool::Block buf(kChunkBufferSize);
  if (p.empty()) {
    // A zero-length chunk is the sealed length alone: one nonce step.
    const size_t n = 2 + aead_->Overhead();
    const uint8_t zero[2] = {0, 0};
    aead_->Seal({buf.data(), n}, {nonce_.data(), aead_->NonceSize()}, zero, {});
    Increment({nonce_.data(), aead_->NonceSize()});
    auto w = co_await conn_->Write(ConstBytes(buf.data(), n));
    if (!w) {
      err_ = w.error();
      co_return Fail(w.error());
    }
    co_return 0;
  }
  size_t done = 0;
  while (done < p.size()) {
    // A 40000-byte p goes out as chunks of 16383, 16383 and 7234 bytes.
    const ConstBytes part = p.subspan(done, std::min(kPayloadSizeMask, p.size() - done));
    const size_t n = Seal(buf.data(), part);
    auto w = co_await conn_->Write(ConstBytes(buf.data(), n));
    if (!w) {
      err_ = w.error();
      co_return Fail(w.error());
    }
    done += part.size();
  }
  co_return done;
}

Task<Result<uint64_t>> Writer::ReadFrom(net::ConnPtr src) {
  if (err_) co_return Fail(*err_);
  pool::Block buf(kChunkBufferSize);
  const size_t tag = aead_->Overhead();
  uint64_t total = 0;
  for (;;) {
    // Read straight behind the length's place and seal in place.
    auto r = co_await src->Read(Bytes(buf.data() + 2 + tag, kPayloadSizeMask));
    if (!r) {
      // The end of the source sends nothing: a zero-length chunk there would
      // read as an error (and leave its payload tag unread) at the peer.
      if (Is(r.error(), errs::EOF_())) co_return total;
      // A failed source leaves err_ unset: nothing was sealed for it, so nonce and wire still
      // agree and writing may go on.
      co_return Fail(r.error());
    }
    if (*r == 0) continue;
    const size_t n = Seal(buf.data(), ConstBytes(buf.data() + 2 + tag, *r));
    auto w = co_await conn_->Write(ConstBytes(buf.data(), n));
    if (!w) {
      err_ = w.error();
      co_return Fail(w.error());
    }
    total += *r;
  }
}

// ---- Reader ----

Reader::Reader(net::ConnPtr conn, std::unique_ptr<crypto::Aead> aead)
    : conn_(std::move(conn)), aead_(std::move(aead)) {}

Task<Result<void>> Reader::Fill(Bytes b, bool started) {
  size_t got = 0;
  while (got < b.size()) {
    auto r = co_await conn_->Read(b.subspan(got));
    if (!r) {
      // Nothing of the chunk has been taken and no nonce used, so err_ stays empty and a later
      // call can start here again.
      if (!started && got == 0) co_return Fail(r.error());
      // Part of a chunk is gone: the stream cannot be resumed.
      err_ = Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error();
      co_return Fail(*err_);
    }
    got += *r;
  }
  co_return Result<void>{};
}

Result<void> Reader::Open(Bytes b) {
  const size_t ns = aead_->NonceSize();
  auto ok = aead_->Open(b.first(b.size() - aead_->Overhead()), {nonce_.data(), ns}, b, {});
  Increment({nonce_.data(), ns});  // the step is taken also when opening fails
  if (!ok) err_ = ok.error();
  return ok;
}

Task<Result<size_t>> Reader::ReadChunk(Bytes b) {
  if (err_) co_return Fail(*err_);
  const size_t tag = aead_->Overhead();
  const Bytes head = b.first(2 + tag);
  if (auto f = co_await Fill(head, false); !f) co_return Fail(f.error());
  if (auto o = Open(head); !o) co_return Fail(o.error());
  // The mask drops the top two bits, so c0 06 means 6, and keeps size + tag within the room b must
  // have. The length has to be read here because body overlays head in b.
  const size_t size = ((size_t{head[0]} << 8) | head[1]) & kPayloadSizeMask;
  // err_ is not set: the nonce has moved past this length, and the next call carries on with the
  // chunk after it.
  if (size == 0) co_return Fail(ErrZeroChunk());
  const Bytes body = b.first(size + tag);
  if (auto f = co_await Fill(body, true); !f) co_return Fail(f.error());
  if (auto o = Open(body); !o) co_return Fail(o.error());
  co_return size;
}

Task<Result<size_t>> Reader::Read(Bytes p) {
  if (off_ < end_) {
    const size_t n = std::min(p.size(), end_ - off_);
    std::memcpy(p.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == end_) buf_.Reset();
    co_return n;
  }
  if (p.empty()) co_return 0;
  // A buffer that holds a whole chunk takes it directly.
  if (p.size() >= kPayloadSizeMask + aead_->Overhead()) co_return co_await ReadChunk(p);
  buf_ = pool::Block(kChunkBufferSize);
  auto size = co_await ReadChunk(Bytes(buf_.data(), kPayloadSizeMask + aead_->Overhead()));
  if (!size) {
    buf_.Reset();
    co_return Fail(size.error());
  }
  const size_t n = std::min(p.size(), *size);
  std::memcpy(p.data(), buf_.data(), n);
  off_ = n;
  end_ = *size;
  if (off_ == end_) buf_.Reset();
  co_return n;
}

Task<Result<uint64_t>> Reader::WriteTo(net::ConnPtr dst) {
  uint64_t total = 0;
  // Bytes left over from an earlier Read come first in the stream, so they go out before a new
  // chunk is read.
  if (off_ < end_) {
    auto w = co_await dst->Write(ConstBytes(buf_.data() + off_, end_ - off_));
    if (!w) co_return Fail(w.error());
    total += end_ - off_;
    off_ = end_;
  }
  pool::Block buf(kChunkBufferSize);
  for (;;) {
    auto size = co_await ReadChunk(Bytes(buf.data(), kPayloadSizeMask + aead_->Overhead()));
    if (!size) {
      // EOF gets through only at a chunk boundary; Fill turns one inside a chunk into
      // UnexpectedEOF, which is returned as a failure.
      if (Is(size.error(), errs::EOF_())) co_return total;
      co_return Fail(size.error());
    }
    auto w = co_await dst->Write(ConstBytes(buf.data(), *size));
    if (!w) co_return Fail(w.error());
    total += *size;
  }
}

// ---- Conn ----

Task<Result<void>> Conn::InitReader() {
  if (auto r = co_await salt_.Fill(conn_); !r) co_return Fail(r.error());
  auto aead = cipher_->Decrypter(salt_.View());
  if (!aead) co_return Fail(aead.error());
  // r_ is set last, so any failure above leaves it null and the next call runs the set-up again.
  r_ = std::make_unique<Reader>(conn_, std::move(*aead));
  co_return Result<void>{};
}

Task<Result<void>> Conn::InitWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  const Bytes s(salt);
  if (auto r = crypto::RandomFill(s); !r) co_return Fail(r.error());
  auto aead = cipher_->Encrypter(s);
  if (!aead) co_return Fail(aead.error());
  // The AEAD is made first so that a cipher failure sends nothing; the salt must go out before any
  // chunk because the peer derives its key from it.
  if (auto w = co_await conn_->Write(s); !w) co_return Fail(w.error());
  w_ = std::make_unique<Writer>(conn_, std::move(*aead));
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Read(Bytes p) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->Read(p);
}

Task<Result<size_t>> Conn::Write(ConstBytes p) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->Write(p);
}

Task<Result<uint64_t>> Conn::WriteTo(net::ConnPtr dst) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->WriteTo(std::move(dst));
}

Task<Result<uint64_t>> Conn::ReadFrom(net::ConnPtr src) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->ReadFrom(std::move(src));
}

}  // namespace zarvo::shadowaead
