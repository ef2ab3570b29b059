#include "engine/transport/tlsmirror/record.h"

#include <algorithm>
#include <cstring>

namespace zarvo::tlsmirror {

const Error& ErrRecordTooLarge() {
  static const Error e("tlsmirror: tls record is too large");
  return e;
}

PeekResult PeekFirstHandshakeRecord(net::ConstBytes held) {
  static const Error badType("tlsmirror: unexpected first tls record type");
  static const Error badVersion("tlsmirror: unexpected first tls record version");
  if (held.size() < 5) return size_t{5};
  if (held[0] != kTypeHandshake) return badType;
  uint8_t major = held[1], minor = held[2];
  if (major == 0 || major > 3 || (major == 3 && minor > 3)) return badVersion;
  size_t len = (size_t(held[3]) << 8) | held[4];
  if (len > kMaxFragment) return ErrRecordTooLarge();
  if (held.size() < 5 + len) return 5 + len;
  Peeked p;
  p.record.recordType = held[0];
  p.record.version = {major, minor};
  p.record.fragment.assign(held.begin() + 5, held.begin() + 5 + len);
  p.total = 5 + len;
  return p;
}

Task<Result<size_t>> ByteReader::Read(net::Bytes out) {
  if (out.empty()) co_return size_t{0};
  if (pos_ < held_.size()) {
    size_t n = std::min(out.size(), held_.size() - pos_);
    std::memcpy(out.data(), held_.data() + pos_, n);
    pos_ += n;
    if (pos_ == held_.size()) {
      held_.clear();
      held_.shrink_to_fit();
      pos_ = 0;
    }
    co_return n;
  }
  co_return co_await src_->Read(out);
}

Task<Result<void>> ByteReader::ReadFull(net::Bytes out, size_t* got) {
  *got = 0;
  while (*got < out.size()) {
    auto r = co_await Read(out.subspan(*got));
    if (!r) co_return Fail(r.error());
    *got += *r;
  }
  co_return Result<void>{};
}

Task<ReadResult> ReadRecord(std::shared_ptr<ByteReader> r) {
  ReadResult out;
  uint8_t hdr[5];
  size_t got = 0;
  auto h = co_await r->ReadFull(hdr, &got);
  out.raw.assign(hdr, hdr + got);
  if (!h) {
    // A stream that ends between records ends cleanly; one cut inside a
    // header does not.
    out.error = got > 0 && Is(h.error(), errs::EOF_()) ? errs::UnexpectedEOF() : h.error();
    co_return out;
  }
  size_t len = (size_t(hdr[3]) << 8) | hdr[4];
  if (len > kMaxFragment) {
    out.error = ErrRecordTooLarge();
    co_return out;
  }
  std::vector<uint8_t> frag(len);
  auto b = co_await r->ReadFull(frag, &got);
  out.raw.insert(out.raw.end(), frag.begin(), frag.begin() + got);
  if (!b) {
    out.error = Is(b.error(), errs::EOF_()) ? errs::UnexpectedEOF() : b.error();
    co_return out;
  }
  Record rec;
  rec.recordType = hdr[0];
  rec.version = {hdr[1], hdr[2]};
  rec.fragment = std::move(frag);
  out.record = std::move(rec);
  co_return out;
}

Task<Result<void>> WriteRecord(net::ConnPtr dst, Record rec) {
  if (rec.fragment.size() > kMaxFragment) co_return Fail(ErrRecordTooLarge());
  std::vector<uint8_t> b(5 + rec.fragment.size());
  b[0] = rec.recordType;
  b[1] = rec.version[0];
  b[2] = rec.version[1];
  b[3] = uint8_t(rec.fragment.size() >> 8);
  b[4] = uint8_t(rec.fragment.size());
  if (!rec.fragment.empty()) std::memcpy(b.data() + 5, rec.fragment.data(), rec.fragment.size());
  auto w = co_await dst->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> WriteRaw(net::ConnPtr dst, std::vector<uint8_t> raw) {
  if (raw.empty()) co_return Result<void>{};
  auto w = co_await dst->Write(raw);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<void>> CopyFlush(net::ConnPtr dst, std::shared_ptr<ByteReader> r) {
  std::vector<uint8_t> b(32768);
  for (;;) {
    auto n = co_await r->Read(b);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return Result<void>{};
      co_return Fail(n.error());
    }
    auto w = co_await dst->Write(net::ConstBytes(b.data(), *n));
    if (!w) co_return Fail(w.error());
  }
}

std::optional<std::array<uint8_t, 32>> ParseClientRandom(const Record& r) {
  const auto& f = r.fragment;
  if (f.size() < 38 || f[0] != 1) return std::nullopt;
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), f.data() + 6, 32);
  return out;
}

std::optional<ServerHello> ParseServerHello(const Record& r) {
  const auto& f = r.fragment;
  if (f.size() < 41 || f[0] != 2) return std::nullopt;
  size_t s = f[38];
  if (f.size() < 41 + s) return std::nullopt;
  ServerHello h;
  std::memcpy(h.random.data(), f.data() + 6, 32);
  h.cipherSuite = uint16_t((f[39 + s] << 8) | f[40 + s]);
  return h;
}

}  // namespace zarvo::tlsmirror
