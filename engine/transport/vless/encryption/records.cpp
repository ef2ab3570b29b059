#include <algorithm>
#include <cstring>

#include "engine/common/text/format.h"
#include "engine/transport/vless/encryption/encryption.h"

namespace zarvo::encryption {

namespace {

constexpr size_t kMaxPlain = 8192;
constexpr size_t kRecordTag = 16;
// The read-ahead: room for a few records of kMaxPlain and a largest one.
constexpr size_t kReadAhead = 32 * 1024;

std::string DecimalList(ConstBytes b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

void PutHeader(uint8_t* h, size_t bodyLen) {
  h[0] = 0x17;
  h[1] = 0x03;
  h[2] = 0x03;
  h[3] = static_cast<uint8_t>(bodyLen >> 8);
  h[4] = static_cast<uint8_t>(bodyLen);
}

}  // namespace

const Error& ErrInvalidHeader() {
  static const Error e("invalid header");
  return e;
}

Result<size_t> DecodeHeader(ConstBytes h) {
  size_t l = 0;
  if (h.size() >= 5 && h[0] == 0x17 && h[1] == 0x03 && h[2] == 0x03) l = size_t{h[3]} << 8 | h[4];
  if (l < 17 || l > 17000) return Fail(text::Errorf("%w: %s", ErrInvalidHeader(), DecimalList(h.first(5))));
  return l;
}

// ---- XorConn ----

XorConn::XorConn(net::ConnPtr c, std::unique_ptr<crypto::Stream> ctr, std::unique_ptr<crypto::Stream> peerCtr,
                 size_t outSkip, size_t inSkip)
    : conn_(std::move(c)) {
  out_.ctr = std::move(ctr);
  out_.skip = outSkip;
  in_.ctr = std::move(peerCtr);
  in_.skip = inSkip;
}

void XorConn::Walk(Side& s, Bytes b, bool incoming) {
  size_t i = 0;
  while (i < b.size()) {
    const size_t pass = std::min(s.skip, b.size() - i);
    i += pass;
    s.skip -= pass;
    if (i >= b.size()) break;
    // One header byte: the plain byte is what the header decoder sees.
    uint8_t& byte = b[i];
    uint8_t plain = byte;
    s.ctr->XorKeyStream(Bytes(&byte, 1), ConstBytes(&byte, 1));
    if (incoming) plain = byte;
    s.header[s.got++] = plain;
    if (s.got == 5) {
      auto l = DecodeHeader(s.header);
      s.skip = l ? *l : 0;
      s.got = 0;
    }
    ++i;
  }
}

Task<Result<size_t>> XorConn::Write(ConstBytes buf) {
  std::vector<uint8_t> out(buf.begin(), buf.end());
  Walk(out_, out, false);
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<size_t>> XorConn::Read(Bytes buf) {
  auto n = co_await conn_->Read(buf);
  if (!n) co_return Fail(n.error());
  Walk(in_, buf.first(*n), true);
  co_return *n;
}

// ---- CommonConn ----

Result<void> CommonConn::WrapXor(uint32_t xorMode, ConstBytes outIV, ConstBytes inIV, size_t outSkip,
                                 size_t inSkip) {
  if (xorMode != 2) return {};
  auto ctr = NewCTR(unitedKey_, outIV);
  if (!ctr) return Fail(ctr.error());
  std::unique_ptr<crypto::Stream> peer;
  if (!inIV.empty()) {
    auto p = NewCTR(unitedKey_, inIV);
    if (!p) return Fail(p.error());
    peer = std::move(*p);
  }
  auto x = std::make_shared<XorConn>(conn_, std::move(*ctr), std::move(peer), outSkip, inSkip);
  xor_ = x.get();
  conn_ = std::move(x);
  return {};
}

std::vector<uint8_t> CommonConn::TakeInput() {
  std::vector<uint8_t> out(input_.begin() + static_cast<long>(inputAt_), input_.end());
  input_.clear();
  inputAt_ = 0;
  return out;
}

std::vector<uint8_t> CommonConn::TakeRawInput() {
  std::vector<uint8_t> out(raw_.begin() + static_cast<long>(rawAt_),
                           raw_.begin() + static_cast<long>(rawEnd_));
  raw_.clear();
  rawAt_ = rawEnd_ = 0;
  return out;
}

Task<Result<void>> CommonConn::Fill(size_t n) {
  if (rawEnd_ - rawAt_ >= n) co_return Result<void>{};
  if (raw_.size() < std::max(n, kReadAhead)) raw_.resize(std::max(n, kReadAhead));
  if (raw_.size() - rawAt_ < n) {
    std::memmove(raw_.data(), raw_.data() + rawAt_, rawEnd_ - rawAt_);
    rawEnd_ -= rawAt_;
    rawAt_ = 0;
  }
  while (rawEnd_ - rawAt_ < n) {
    auto r = co_await conn_->Read(Bytes(raw_).subspan(rawEnd_));
    if (!r) {
      if (rawEnd_ > rawAt_ && Is(r.error(), errs::EOF_())) co_return Fail(errs::UnexpectedEOF());
      co_return Fail(r.error());
    }
    rawEnd_ += *r;
  }
  co_return Result<void>{};
}

Task<Result<size_t>> CommonConn::Write(ConstBytes buf) {
  if (buf.empty()) co_return size_t{0};
  std::vector<uint8_t> rec;
  for (size_t at = 0; at < buf.size();) {
    const size_t n = std::min(kMaxPlain, buf.size() - at);
    rec.assign(5 + n + kRecordTag, 0);
    PutHeader(rec.data(), n + kRecordTag);
    const bool rekey = aead_->AtMaxNonce();
    aead_->SealAD(Bytes(rec).subspan(5), buf.subspan(at, n), ConstBytes(rec).first(5));
    if (rekey) {
      auto a = AEAD::New(rec, unitedKey_, useAES_);
      if (!a) co_return Fail(a.error());
      aead_ = std::move(*a);
    }
    if (!preWrite_.empty()) {
      // The hello or the server random leaves with the first record.
      std::vector<uint8_t> joined = std::move(preWrite_);
      preWrite_.clear();
      joined.insert(joined.end(), rec.begin(), rec.end());
      rec = std::move(joined);
    }
    auto w = co_await conn_->Write(rec);
    if (!w) co_return Fail(w.error());
    at += n;
  }
  co_return buf.size();
}

Task<Result<size_t>> CommonConn::Read(Bytes buf) {
  if (buf.empty()) co_return size_t{0};
  if (!peerAead_) {
    // A 0-RTT client: the server random comes first.
    // Read exactly, not ahead: the mask of mode "random" on what follows
    // is keyed by it.
    std::array<uint8_t, 16> random{};
    if (auto r = co_await net::ReadFull(conn_, random); !r) co_return Fail(r.error());
    auto a = AEAD::New(random, unitedKey_, useAES_);
    if (!a) co_return Fail(a.error());
    peerAead_ = std::move(*a);
    if (xor_) {
      auto ctr = NewCTR(unitedKey_, random);
      if (!ctr) co_return Fail(ctr.error());
      xor_->SetPeerCTR(std::move(*ctr));
    }
  }
  if (peerPadding_) {
    if (auto r = co_await Fill(*peerPadding_); !r) co_return Fail(r.error());
    Bytes pad = Bytes(raw_).subspan(rawAt_, *peerPadding_);
    rawAt_ += pad.size();
    if (pad.size() < kRecordTag) co_return Fail(crypto::ErrOpen());
    if (auto o = peerAead_->Open(Bytes(pad).first(pad.size() - kRecordTag), pad); !o)
      co_return Fail(o.error());
    peerPadding_.reset();
  }
  if (inputAt_ < input_.size()) {
    const size_t n = std::min(buf.size(), input_.size() - inputAt_);
    std::memcpy(buf.data(), input_.data() + inputAt_, n);
    inputAt_ += n;
    if (inputAt_ == input_.size()) {
      input_.clear();
      inputAt_ = 0;
    }
    co_return n;
  }
  if (auto r = co_await Fill(5); !r) co_return Fail(r.error());
  std::array<uint8_t, 5> h{};
  std::memcpy(h.data(), raw_.data() + rawAt_, 5);
  rawAt_ += 5;
  auto l = DecodeHeader(h);
  if (!l) {
    if (client_ && Is(l.error(), ErrInvalidHeader())) {
      {
        std::unique_lock lk(client_->mu_);
        if (std::equal(client_->pfsKey_.begin(), client_->pfsKey_.end(), unitedKey_.begin()))
          client_->expire_ = client_->now();
      }
      co_return Fail(Error("new handshake needed"));
    }
    co_return Fail(l.error());
  }
  client_.reset();
  if (auto r = co_await Fill(*l); !r) co_return Fail(r.error());
  Bytes body = Bytes(raw_).subspan(rawAt_, *l);
  rawAt_ += *l;
  const size_t plain = *l - kRecordTag;
  const bool fits = plain <= buf.size();
  Bytes out = fits ? buf.first(plain) : body.first(plain);
  std::unique_ptr<AEAD> next;
  if (peerAead_->AtMaxNonce()) {
    std::vector<uint8_t> record(h.begin(), h.end());
    record.insert(record.end(), body.begin(), body.end());
    auto a = AEAD::New(record, unitedKey_, useAES_);
    if (!a) co_return Fail(a.error());
    next = std::move(*a);
  }
  auto o = peerAead_->Open(out, body, nullptr, h);
  if (next) peerAead_ = std::move(next);
  if (!o) co_return Fail(o.error());
  if (fits) co_return plain;
  std::memcpy(buf.data(), out.data(), buf.size());
  input_.assign(out.begin() + static_cast<long>(buf.size()), out.end());
  inputAt_ = 0;
  co_return buf.size();
}

}  // namespace zarvo::encryption
