#include "engine/transport/shadowtls/records.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/random.h"

namespace zarvo::shadowtls {

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void PutHeader(uint8_t* p, uint8_t type, size_t len) {
  p[0] = type;
  p[1] = 3;
  p[2] = 3;
  p[3] = static_cast<uint8_t>(len >> 8);
  p[4] = static_cast<uint8_t>(len);
}

Error UnexpectedType(int t) { return Errorf("shadow-tls: unexpected TLS record type: {}", t); }

}  // namespace

Task<Result<std::vector<uint8_t>>> ReadFrame(net::ConnPtr c) {
  std::vector<uint8_t> frame(kHeaderLen);
  auto h = co_await net::ReadFull(c, frame);
  if (!h) co_return Fail(h.error());
  size_t len = Be16(frame.data() + 3);
  frame.resize(kHeaderLen + len);
  if (len > 0) {
    auto b = co_await net::ReadFull(c, net::Bytes(frame).subspan(kHeaderLen));
    if (!b) co_return Fail(Is(b.error(), errs::EOF_()) ? errs::UnexpectedEOF() : b.error());
  }
  co_return frame;
}

Key Kdf(std::string_view password, std::span<const uint8_t> serverRandom) {
  Key k{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned n = 0;
  if (c && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1) {
    EVP_DigestUpdate(c, password.data(), password.size());
    EVP_DigestUpdate(c, serverRandom.data(), serverRandom.size());
    EVP_DigestFinal_ex(c, k.data(), &n);
  }
  EVP_MD_CTX_free(c);
  return k;
}

std::optional<std::vector<uint8_t>> AlertRecord() {
  std::vector<uint8_t> rec(kAlertLen);
  PutHeader(rec.data(), kAlert, kAlertLen - kHeaderLen);
  if (!crypto::RandomFill(net::Bytes(rec).subspan(kHeaderLen))) return std::nullopt;
  return rec;
}

Task<void> SendAlert(net::ConnPtr w) {
  auto rec = AlertRecord();
  if (!rec) co_return;
  auto r = co_await w->Write(*rec);
  (void)r;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyApplicationData(std::span<const uint8_t> record, Hmac& h, bool chain) {
  if (record.size() < kHeaderLen + kTagLen || record[0] != kApplicationData || record[1] != 3 ||
      record[2] != 3)
    return false;
  h.Write(record.subspan(kHeaderLen + kTagLen));
  auto sum = h.Value();
  if (chain) h.Write(std::span<const uint8_t>(sum.data(), kTagLen));
  return ConstantTimeEqual(std::span<const uint8_t>(sum.data(), kTagLen),
                           record.subspan(kHeaderLen, kTagLen));
}

bool IsServerHelloSupportTLS13(std::span<const uint8_t> r) {
  if (r.size() <= 43 || r[0] != kHandshake || r[5] != 2) return false;
  size_t s = r[43];
  if (r.size() < 49 + s) return false;
  size_t total = Be16(r.data() + 47 + s);
  size_t start = 49 + s;
  if (start + total > r.size()) return false;
  auto ext = r.subspan(start, total);
  while (ext.size() >= 4) {
    uint16_t type = Be16(ext.data());
    size_t len = Be16(ext.data() + 2);
    if (4 + len > ext.size()) break;
    if (type == 43) return len == 2 && ext[4] == 3 && ext[5] == 4;
    ext = ext.subspan(4 + len);
  }
  return false;
}

void HmacReset(Hmac& h, std::span<const uint8_t> serverRandom, uint8_t b) {
  h.Reset();
  h.Write(serverRandom);
  h.Write(b);
}

std::vector<uint8_t> DataRecord(std::span<const uint8_t> tag, std::span<const uint8_t> payload) {
  std::vector<uint8_t> rec(kHeaderLen + tag.size() + payload.size());
  PutHeader(rec.data(), kApplicationData, tag.size() + payload.size());
  if (!tag.empty()) std::memcpy(rec.data() + kHeaderLen, tag.data(), tag.size());
  if (!payload.empty()) std::memcpy(rec.data() + kHeaderLen + tag.size(), payload.data(), payload.size());
  return rec;
}

// ---------------------------------------------------------------------------
// Version 2

Task<Result<size_t>> HashReadConn::Read(net::Bytes buf) {
  auto n = co_await conn_->Read(buf);
  if (n && *n > 0) {
    std::lock_guard lk(mu_);
    hmac_.Write(buf.first(*n));
  }
  co_return n;
}

Hmac::Sum HashReadConn::Sum() const {
  std::lock_guard lk(mu_);
  return hmac_.Value();
}

Task<Result<size_t>> HashWriteConn::Write(net::ConstBytes buf) {
  async::LockHold hold = co_await writeMu_.Hold();
  auto n = co_await conn_->Write(buf);
  size_t written = n ? *n : 0;
  std::lock_guard lk(mu_);
  if (hmac_ && written > 0) {
    if (hasContent_) {
      auto v = hmac_->Value();
      std::copy_n(v.begin(), kHashLen, lastSum_.begin());
    }
    hmac_->Write(buf.first(written));
    hasContent_ = true;
  }
  co_return n;
}

HashWriteConn::Sums HashWriteConn::sums() const {
  std::lock_guard lk(mu_);
  Sums s;
  if (hmac_) {
    auto v = hmac_->Value();
    s.current.emplace();
    std::copy_n(v.begin(), kHashLen, s.current->begin());
  }
  s.last = lastSum_;
  s.hasContent = hasContent_;
  return s;
}

void HashWriteConn::Fallback() {
  std::lock_guard lk(mu_);
  hmac_.reset();
}

Task<Result<size_t>> ShadowConn::Read(net::Bytes buf) {
  if (buf.empty()) co_return 0;
  // An empty record carries nothing: a read goes on to the next one.
  while (readRemaining_ == 0) {
    while (readHeaderOffset_ < kHeaderLen) {
      auto n = co_await conn_->Read(net::Bytes(readHeader_).subspan(readHeaderOffset_));
      if (!n) co_return Fail(n.error());
      readHeaderOffset_ += *n;
    }
    readHeaderOffset_ = 0;
    if (readHeader_[0] != kApplicationData) co_return Fail(UnexpectedType(readHeader_[0]));
    readRemaining_ = Be16(readHeader_.data() + 3);
  }
  auto n = co_await conn_->Read(buf.first(std::min(readRemaining_, buf.size())));
  if (!n) co_return Fail(n.error());
  readRemaining_ -= *n;
  co_return *n;
}

Task<Result<size_t>> ShadowConn::WriteRecords(std::vector<uint8_t> data) {
  async::LockHold hold = co_await writeMu_.Hold();
  net::ConstBytes rest(data);
  size_t sent = 0;
  do {
    auto chunk = rest.first(std::min(rest.size(), kMaxPayload));
    auto rec = DataRecord({}, chunk);
    auto w = co_await conn_->Write(rec);
    if (!w) co_return Fail(w.error());
    sent += chunk.size();
    rest = rest.subspan(chunk.size());
  } while (!rest.empty());
  co_return sent;
}

Task<Result<size_t>> ShadowConn::Write(net::ConstBytes buf) {
  std::vector<uint8_t> data(buf.begin(), buf.end());
  co_return co_await WriteRecords(std::move(data));
}

Task<Result<size_t>> ClientConn::Write(net::ConstBytes buf) {
  async::LockHold hold = co_await mu_.Hold();
  if (!hash_) {
    std::vector<uint8_t> data(buf.begin(), buf.end());
    co_return co_await WriteRecords(std::move(data));
  }
  auto sum = hash_->Sum();
  hash_.reset();
  std::vector<uint8_t> data(sum.begin(), sum.begin() + kHashLen);
  data.insert(data.end(), buf.begin(), buf.end());
  auto w = co_await WriteRecords(std::move(data));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

// ---------------------------------------------------------------------------
// Version 3

Task<Result<size_t>> StreamWrapper::Read(net::Bytes buf) {
  if (pendingOff_ >= pending_.size()) {
    auto f = co_await ReadFrame(conn_);
    if (!f) co_return Fail(f.error());
    std::vector<uint8_t> rec = std::move(*f);
    if (rec[0] == kHandshake && rec.size() > 42 && rec[5] == 2 && !readHMAC_) {
      std::copy(rec.begin() + 11, rec.begin() + 43, serverRandom_.begin());
      readHMAC_.emplace(password_);
      readHMAC_->Write(serverRandom_);
      readHMACKey_ = Kdf(password_, serverRandom_);
      isTLS13_ = IsServerHelloSupportTLS13(rec);
      authorized_ = !isTLS13_;
    } else if (rec[0] == kApplicationData) {
      authorized_ = false;
      if (rec.size() > kHeaderLen + kTagLen && readHMAC_) {
        readHMAC_->Write(std::span<const uint8_t>(rec).subspan(kHeaderLen + kTagLen));
        auto sum = readHMAC_->Value();
        if (!ConstantTimeEqual(std::span<const uint8_t>(sum.data(), kTagLen),
                               std::span<const uint8_t>(rec).subspan(kHeaderLen, kTagLen)))
          co_return Fail(Error("shadow-tls v3: HMAC mismatch, possible data corruption"));
        for (size_t i = kHeaderLen + kTagLen; i < rec.size(); ++i)
          rec[i] ^= readHMACKey_[(i - kHeaderLen - kTagLen) % readHMACKey_.size()];
        size_t payload = rec.size() - kHeaderLen - kTagLen;
        std::memmove(rec.data() + kTagLen, rec.data(), kHeaderLen);
        rec[kTagLen + 3] = static_cast<uint8_t>(payload >> 8);
        rec[kTagLen + 4] = static_cast<uint8_t>(payload);
        rec.erase(rec.begin(), rec.begin() + kTagLen);
        authorized_ = true;
      }
    }
    pending_ = std::move(rec);
    pendingOff_ = 0;
  }
  size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
  std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
  pendingOff_ += n;
  co_return n;
}

namespace {
// Records of one write that leave in one carrier write, and the bytes a
// reader asks for at once (two full records).
constexpr size_t kWriteBatch = 4;
constexpr size_t kReadAhead = 2 * (kHeaderLen + kTagLen + kMaxPayload);
}  // namespace

Task<Result<size_t>> VerifiedConn::Write(net::ConstBytes buf) {
  async::LockHold hold = co_await writeMu_.Hold();
  size_t sent = 0;
  while (sent < buf.size()) {
    auto part = buf.subspan(sent, std::min(buf.size() - sent, kWriteBatch * kMaxPayload));
    const size_t records = (part.size() + kMaxPayload - 1) / kMaxPayload;
    const size_t total = part.size() + records * (kHeaderLen + kTagLen);
    auto out = std::make_unique_for_overwrite<uint8_t[]>(total);
    uint8_t* p = out.get();
    for (size_t off = 0; off < part.size(); off += kMaxPayload) {
      auto chunk = part.subspan(off, std::min(part.size() - off, kMaxPayload));
      hmacAdd_.Write(chunk);
      auto sum = hmacAdd_.Value();
      hmacAdd_.Write(std::span<const uint8_t>(sum.data(), kTagLen));
      PutHeader(p, kApplicationData, kTagLen + chunk.size());
      std::memcpy(p + kHeaderLen, sum.data(), kTagLen);
      std::memcpy(p + kHeaderLen + kTagLen, chunk.data(), chunk.size());
      p += kHeaderLen + kTagLen + chunk.size();
    }
    auto w = co_await conn_->Write(net::ConstBytes(out.get(), total));
    if (!w) co_return Fail(w.error());
    sent += part.size();
  }
  co_return sent;
}

Task<Result<std::span<uint8_t>>> VerifiedConn::ReadRecord() {
  if (!readBuffer_) {
    readCap_ = kReadAhead;
    readBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(readCap_);
  }
  if (readStart_ == readEnd_) readStart_ = readEnd_ = 0;
  for (;;) {
    const size_t have = readEnd_ - readStart_;
    size_t need = kHeaderLen;
    if (have >= kHeaderLen) {
      need += Be16(readBuffer_.get() + readStart_ + 3);
      if (have >= need) {
        std::span<uint8_t> rec(readBuffer_.get() + readStart_, need);
        readStart_ += need;
        co_return rec;
      }
    }
    if (readCap_ - readStart_ < need) {
      // The record does not fit behind the bytes taken already: move what
      // is buffered to the front, into a larger buffer for a long record.
      if (readCap_ < need) {
        auto bigger = std::make_unique_for_overwrite<uint8_t[]>(need);
        std::memcpy(bigger.get(), readBuffer_.get() + readStart_, have);
        readBuffer_ = std::move(bigger);
        readCap_ = need;
      } else {
        std::memmove(readBuffer_.get(), readBuffer_.get() + readStart_, have);
      }
      readStart_ = 0;
      readEnd_ = have;
    }
    auto n = co_await conn_->Read(net::Bytes(readBuffer_.get() + readEnd_, readCap_ - readEnd_));
    if (!n) co_return Fail(n.error());
    readEnd_ += *n;
  }
}

Task<void> VerifiedConn::Alert() {
  auto rec = AlertRecord();
  if (!rec) co_return;
  async::LockHold hold = co_await writeMu_.Hold();
  auto w = co_await conn_->Write(*rec);
  (void)w;
}

Task<Result<size_t>> VerifiedConn::Read(net::Bytes buf) {
  while (pendingOff_ >= pendingEnd_) {
    auto r = co_await ReadRecord();
    if (!r) {
      if (!Is(r.error(), errs::DeadlineExceeded())) co_await Alert();
      co_return Fail(r.error());
    }
    std::span<uint8_t> rec = *r;
    if (rec[0] == kAlert) co_return Fail(Errorf("shadow-tls: remote alert: {}", errs::Closed()));
    if (rec[0] == kApplicationData && hmacIgnore_) {
      if (VerifyApplicationData(rec, *hmacIgnore_, false)) continue;
      hmacIgnore_.reset();
    }
    if (rec[0] != kApplicationData) {
      co_await Alert();
      co_return Fail(UnexpectedType(rec[0]));
    }
    if (!VerifyApplicationData(rec, hmacVerify_, true)) {
      co_await Alert();
      co_return Fail(Error("shadow-tls: application data verification failed"));
    }
    const auto at = static_cast<size_t>(rec.data() - readBuffer_.get());
    pendingOff_ = at + kHeaderLen + kTagLen;
    pendingEnd_ = at + rec.size();
  }
  size_t n = std::min(buf.size(), pendingEnd_ - pendingOff_);
  std::memcpy(buf.data(), readBuffer_.get() + pendingOff_, n);
  pendingOff_ += n;
  co_return n;
}

}  // namespace zarvo::shadowtls
