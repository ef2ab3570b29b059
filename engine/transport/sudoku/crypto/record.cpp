#include "engine/transport/sudoku/crypto/record.h"

#include <algorithm>
#include <cstring>

#include "engine/common/text/encoding.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"

namespace zarvo::sudokucrypto {

namespace {

constexpr size_t kHeader = 12;

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

Result<void> CheckKey(const std::vector<uint8_t>& k, const char* which) {
  if (k.size() >= 32) return {};
  return Fail(Errorf("invalid {} base key: {}", which, Errorf("need at least 32 bytes, got {}", k.size())));
}

struct Counters {
  uint32_t epoch;
  uint64_t seq;
};

Result<uint32_t> RandomEpoch() {
  for (;;) {
    uint8_t b[4];
    if (auto r = crypto::RandomFill(b); !r) return Fail(r.error());
    auto v = static_cast<uint32_t>(GetBE(b, 4));
    if (v != 0 && v != 0xFFFFFFFFu) return v;
  }
}

Result<uint64_t> RandomSeq() {
  for (;;) {
    uint8_t b[8];
    if (auto r = crypto::RandomFill(b); !r) return Fail(r.error());
    uint64_t v = GetBE(b, 8);
    if (v != 0 && v != ~uint64_t{0}) return v;
  }
}

}  // namespace

RecordConn::RecordConn(net::ConnPtr c, std::string method)
    : ConnWrapper(std::move(c)), method_(std::move(method)) {}

Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr c, std::string method,
                                                    std::vector<uint8_t> send_key,
                                                    std::vector<uint8_t> recv_key) {
  if (!c) return Fail(Error("nil conn"));
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto r = CheckKey(send_key, "send"); !r) return Fail(r.error());
    if (auto r = CheckKey(recv_key, "recv"); !r) return Fail(r.error());
  }
  auto rc = std::make_shared<RecordConn>(std::move(c), std::move(method));
  rc->base_send_ = std::move(send_key);
  rc->base_recv_ = std::move(recv_key);
  if (auto r = rc->ResetTrafficState(); !r) return Fail(r.error());
  return rc;
}

Result<void> RecordConn::ResetTrafficState() {
  auto e = RandomEpoch();
  if (!e) return Fail(Errorf("initialize record counters: {}", e.error()));
  auto s = RandomSeq();
  if (!s) return Fail(Errorf("initialize record counters: {}", s.error()));
  send_epoch_ = *e;
  send_seq_ = *s;
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  recv_initialized_ = false;
  return {};
}

Result<std::unique_ptr<crypto::Aead>> RecordConn::NewAEADFor(const std::vector<uint8_t>& base,
                                                             uint32_t epoch) const {
  if (method_ != "aes-128-gcm" && method_ != "chacha20-poly1305")
    return Fail(Errorf("unsupported cipher: {}", method_));
  std::string msg = "sudoku-record:" + method_;
  uint8_t e[4];
  PutU32(e, epoch);
  msg.append(reinterpret_cast<const char*>(e), 4);
  auto key =
      crypto::Hmac(crypto::Digest::SHA256, base, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  if (method_ == "aes-128-gcm") return crypto::NewAesGcm(crypto::ConstBytes(key).first(16));
  return crypto::NewChaCha20Poly1305(key);
}

Result<void> RecordConn::MaybeBumpSendEpoch(size_t n) {
  send_bytes_ += static_cast<int64_t>(n);
  if (send_bytes_ < kEpochBytes * (static_cast<int64_t>(send_epoch_updates_) + 1)) return {};
  send_epoch_ += 1;
  send_epoch_updates_ += 1;
  auto s = RandomSeq();
  if (!s) return Fail(Errorf("rotate record seq: {}", s.error()));
  send_seq_ = *s;
  return {};
}

// Epochs are compared by their distance modulo 2^32, so that a sender whose
// epoch wraps past 0xFFFFFFFF stays accepted; a plain comparison would take
// the wrapped epoch for a replay and kill a healthy connection.
Result<void> RecordConn::ValidateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recv_initialized_) return {};
  uint32_t d = epoch - recv_epoch_;
  if (d == 0) {
    if (seq != recv_seq_) return Fail(Errorf("out of order: epoch={} got={} want={}", epoch, seq, recv_seq_));
    return {};
  }
  if (d <= kMaxEpochJump) return {};
  if (d < 0x80000000u) return Fail(Errorf("epoch jump too large: got={} want<={}", d, kMaxEpochJump));
  return Fail(Errorf("replayed epoch: got {} want >={}", epoch, recv_epoch_));
}

Task<Result<size_t>> RecordConn::Write(net::ConstBytes p) {
  if (!conn_) co_return Fail(errs::Closed());
  if (method_ == "none") co_return co_await conn_->Write(p);
  if (p.empty()) co_return 0;
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  size_t done = 0;
  while (done < p.size()) {
    if (!send_aead_ || send_aead_epoch_ != send_epoch_) {
      auto a = NewAEADFor(base_send_, send_epoch_);
      if (!a) co_return Fail(a.error());
      send_aead_ = std::move(*a);
      send_aead_epoch_ = send_epoch_;
    }
    const size_t tag = send_aead_->Overhead();
    size_t chunk = std::min(p.size() - done, kMaxRecord - kHeader - tag);
    pool::Block frame(chunk + tag + 2 + kHeader);
    uint8_t* f = frame.data();
    size_t l = chunk + tag + kHeader;
    f[0] = static_cast<uint8_t>(l >> 8);
    f[1] = static_cast<uint8_t>(l);
    PutU32(f + 2, send_epoch_);
    PutU64(f + 6, send_seq_);
    send_seq_ += 1;
    net::ConstBytes hdr{f + 2, kHeader};
    send_aead_->Seal({f + 2 + kHeader, chunk + tag}, hdr, p.subspan(done, chunk), hdr);
    auto w = co_await conn_->Write(frame.span());
    if (!w) co_return Fail(w.error());
    done += chunk;
    if (auto r = MaybeBumpSendEpoch(chunk); !r) co_return Fail(r.error());
  }
  co_return done;
}

size_t RecordConn::DrainPlain(net::Bytes p) {
  size_t n = std::min(p.size(), read_plain_.size() - read_off_);
  std::memcpy(p.data(), read_plain_.data() + read_off_, n);
  read_off_ += n;
  if (read_off_ >= read_plain_.size()) ReleaseReadFrame();
  return n;
}

void RecordConn::ReleaseReadFrame() {
  read_frame_.Reset();
  read_plain_ = {};
  read_off_ = 0;
}

Task<Result<size_t>> RecordConn::Read(net::Bytes p) {
  if (!conn_) co_return Fail(errs::Closed());
  if (method_ == "none") co_return co_await conn_->Read(p);
  auto hold = co_await read_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (read_off_ < read_plain_.size()) co_return DrainPlain(p);
  if (p.empty()) co_return 0;
  uint8_t lb[2];
  if (auto r = co_await net::ReadFull(conn_, lb); !r) co_return Fail(r.error());
  size_t l = (size_t{lb[0]} << 8) | lb[1];
  if (l < kHeader) co_return Fail(Error("frame too short"));
  pool::Block frame(l);
  if (auto r = co_await net::ReadFull(conn_, frame.span()); !r) co_return Fail(r.error());
  const uint8_t* f = frame.data();
  auto epoch = static_cast<uint32_t>(GetBE(f, 4));
  uint64_t seq = GetBE(f + 4, 8);
  if (auto r = ValidateRecvPosition(epoch, seq); !r) co_return Fail(r.error());
  if (!recv_aead_ || recv_aead_epoch_ != epoch) {
    auto a = NewAEADFor(base_recv_, epoch);
    if (!a) co_return Fail(a.error());
    recv_aead_ = std::move(*a);
    recv_aead_epoch_ = epoch;
  }
  const size_t tag = recv_aead_->Overhead();
  net::ConstBytes hdr{f, kHeader};
  net::ConstBytes sealed{f + kHeader, l - kHeader};
  auto fail = [&](const Error& e) {
    return Fail(Errorf("decryption failed: epoch={} seq={}: {}", epoch, seq, e));
  };
  if (l - kHeader < tag) co_return fail(crypto::ErrOpen());
  size_t plain = l - kHeader - tag;
  if (p.size() >= plain) {
    if (auto r = recv_aead_->Open(p.first(plain), hdr, sealed, hdr); !r) co_return fail(r.error());
    recv_epoch_ = epoch;
    recv_seq_ = seq + 1;
    recv_initialized_ = true;
    co_return plain;
  }
  net::Bytes out{frame.data() + kHeader, plain};
  if (auto r = recv_aead_->Open(out, hdr, sealed, hdr); !r) co_return fail(r.error());
  recv_epoch_ = epoch;
  recv_seq_ = seq + 1;
  recv_initialized_ = true;
  read_frame_ = std::move(frame);
  read_plain_ = out;
  read_off_ = 0;
  co_return DrainPlain(p);
}

Task<Result<void>> RecordConn::CloseWrite() {
  auto r = co_await conn_->CloseWrite();
  if (!r && Is(r.error(), net::ErrCloseWriteUnsupported())) co_return Result<void>{};
  co_return r;
}

Task<Result<void>> RecordConn::Rekey(std::vector<uint8_t> send_key, std::vector<uint8_t> recv_key) {
  if (method_ != "none") {
    if (auto r = CheckKey(send_key, "send"); !r) co_return Fail(r.error());
    if (auto r = CheckKey(recv_key, "recv"); !r) co_return Fail(r.error());
  }
  auto wh = co_await write_mu_.Hold();
  if (!wh) co_return Fail(errs::Canceled());
  auto rh = co_await read_mu_.Hold();
  if (!rh) co_return Fail(errs::Canceled());
  base_send_ = std::move(send_key);
  base_recv_ = std::move(recv_key);
  if (auto r = ResetTrafficState(); !r) co_return Fail(r.error());
  ReleaseReadFrame();
  send_aead_.reset();
  recv_aead_.reset();
  send_aead_epoch_ = recv_aead_epoch_ = 0;
  co_return Result<void>{};
}

Result<edwards25519::Point> RecoverPublicKey(std::string_view hex_text) {
  auto raw = text::HexDecode(hex_text);
  if (!raw) return Fail(Errorf("invalid hex: {}", raw.error()));
  auto scalar = [&](size_t off) {
    std::array<uint8_t, 32> s{};
    std::memcpy(s.data(), raw->data() + off, 32);
    return s;
  };
  if (raw->size() == 32) {
    auto k = scalar(0);
    if (!edwards25519::IsCanonicalScalar(k))
      return Fail(Errorf("invalid scalar: {}", Error("invalid scalar encoding")));
    return edwards25519::Point::ScalarBaseMult(k);
  }
  if (raw->size() == 64) {
    auto r = scalar(0), k = scalar(32);
    if (!edwards25519::IsCanonicalScalar(r))
      return Fail(Errorf("invalid scalar r: {}", Error("invalid scalar encoding")));
    if (!edwards25519::IsCanonicalScalar(k))
      return Fail(Errorf("invalid scalar k: {}", Error("invalid scalar encoding")));
    auto sum = edwards25519::ScalarAdd(r, k);
    return edwards25519::Point::ScalarBaseMult(sum);
  }
  return Fail(Error("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)"));
}

std::string EncodePoint(const edwards25519::Point& p) {
  auto e = p.Encode();
  return text::HexEncode(std::span<const uint8_t>(e));
}

}  // namespace zarvo::sudokucrypto
