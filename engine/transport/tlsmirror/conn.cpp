#include "engine/transport/tlsmirror/conn.h"

#include <algorithm>
#include <cstring>

namespace zarvo::tlsmirror {

std::vector<uint8_t> PackPadding(net::ConstBytes data) {
  std::vector<uint8_t> out(data.begin(), data.end());
  const uint32_t n = static_cast<uint32_t>(data.size());
  const uint8_t tail[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  out.insert(out.end(), tail, tail + 4);
  return out;
}

std::optional<net::ConstBytes> UnpackPadding(net::ConstBytes p) {
  if (p.size() < 4) return std::nullopt;
  const size_t t = p.size() - 4;
  const uint64_t n =
      (uint64_t(p[t]) << 24) | (uint64_t(p[t + 1]) << 16) | (uint64_t(p[t + 2]) << 8) | p[t + 3];
  if (n > t) return std::nullopt;
  return p.first(n);
}

Result<std::shared_ptr<HiddenConn>> HiddenConn::New(Context parent, std::shared_ptr<MirrorConn> mirror,
                                                    Key32 primaryKey, bool isServer, Config cfg) {
  std::shared_ptr<HiddenConn> c(new HiddenConn());
  auto [ctx, cancel] = async::WithCancel(parent);
  c->ctx_ = std::move(ctx);
  c->cancel_ = std::move(cancel);
  c->mirror_ = std::move(mirror);
  c->primaryKey_ = primaryKey;
  c->isServer_ = isServer;
  auto d = cfg.DeferInstanceDerivedWrite.Duration();
  c->config_ = std::move(cfg);
  if (!d) {
    c->cancel_();
    return Fail(d.error());
  }
  c->firstWriteDelay_ = *d;
  return c;
}

HiddenConn::~HiddenConn() {
  // The relay outlives a connection nobody holds only while it serves a
  // carrier that never produced one; a dropped client end ends its carrier.
  cancel_();
  if (mirror_ && !isServer_) mirror_->Close();
}

Result<void> HiddenConn::EnsureCryptoLocked(std::array<uint8_t, 2> version) {
  if (encryptor_ && decryptor_) return {};
  auto randoms = mirror_->HandshakeRandom();
  if (!randoms) return Fail(randoms.error());
  const auto& [cr, sr] = *randoms;
  auto own = DeriveEncryptionKey(primaryKey_, isServer_ ? kLabelS2C : kLabelC2S, cr, sr);
  if (!own) return Fail(own.error());
  auto peer = DeriveEncryptionKey(primaryKey_, isServer_ ? kLabelC2S : kLabelS2C, cr, sr);
  if (!peer) return Fail(peer.error());
  auto enc = Encryptor::New(own->key, own->mask);
  if (!enc) return Fail(enc.error());
  auto dec = Decryptor::New(peer->key, peer->mask);
  if (!dec) return Fail(dec.error());
  encryptor_.emplace(std::move(*enc));
  decryptor_.emplace(std::move(*dec));
  protocolVersion_ = version;
  if (version[0] == 0 && version[1] == 0) protocolVersion_ = {3, 3};
  return {};
}

Stops HiddenConn::WriteStops() const {
  Stops s;
  s.Deadline(writeDeadline_.Wait()).Ctx(mirror_->ctx()).Ctx(ctx_);
  return s;
}

Task<Result<size_t>> HiddenConn::Write(net::ConstBytes buf) {
  static const Error badOverhead("tlsmirror: invalid tls record overhead");
  auto hold = co_await writeMu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  Stops stops = WriteStops();
  const Event& ready = isServer_ ? mirror_->S2CReady() : mirror_->C2SReady();
  auto r = co_await WaitEvent(&ready, stops);
  if (!r) co_return Fail(r.error());
  if (firstWrite_) {
    firstWrite_ = false;
    if (firstWriteDelay_.count() > 0) {
      auto [timer, stopTimer] = async::WithTimeout(Context::Background(), firstWriteDelay_);
      Stops delayed = stops;
      delayed.Ctx(timer);
      Event never;
      auto waited = co_await WaitEvent(&never, std::move(delayed));
      stopTimer();
      (void)waited;
      if (auto e = stops.Fired()) co_return Fail(*e);
    }
  }
  std::array<uint8_t, 2> version;
  {
    std::lock_guard lk(mu_);
    auto k = EnsureCryptoLocked(protocolVersion_);
    if (!k) co_return Fail(k.error());
    version = protocolVersion_;
  }
  const size_t nonceLen = co_await mirror_->ExplicitNonceOverhead();
  const int64_t room = int64_t(kMaxFragment) - int64_t(nonceLen) - int64_t(encryptor_->Overhead()) -
                       (config_.TransportLayerPadding.Enabled ? 4 : 0);
  if (room <= 0) co_return Fail(badOverhead);
  for (size_t at = 0; at < buf.size();) {
    const size_t n = std::min(buf.size() - at, size_t(room));
    auto chunk = buf.subspan(at, n);
    Record rec;
    rec.recordType = kTypeApplicationData;
    rec.version = version;
    rec.inserted = true;
    rec.fragment.assign(nonceLen, 0);
    if (config_.TransportLayerPadding.Enabled) {
      auto p = PackPadding(chunk);
      encryptor_->Seal(&rec.fragment, p);
    } else {
      encryptor_->Seal(&rec.fragment, chunk);
    }
    auto ins = co_await mirror_->Insert(!isServer_, std::move(rec), stops);
    if (!ins) co_return Fail(ins.error());
    at += n;
  }
  co_return buf.size();
}

Task<Result<size_t>> HiddenConn::Read(net::Bytes buf) {
  auto hold = co_await readMu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  for (;;) {
    // Only the own Close throws away what is queued; the relay's end and a
    // passed deadline come after every plaintext that arrived before them.
    if (auto e = ctx_.Err()) co_return Fail(*e);
    if (readPos_ < readBuffer_.size()) {
      const size_t n = std::min(buf.size(), readBuffer_.size() - readPos_);
      if (n > 0) std::memcpy(buf.data(), readBuffer_.data() + readPos_, n);
      readPos_ += n;
      if (readPos_ == readBuffer_.size()) {
        readBuffer_ = {};
        readPos_ = 0;
      }
      co_return n;
    }
    if (buf.empty()) co_return size_t{0};
    const uint64_t gen = readCh_.Generation();
    if (auto p = readCh_.TryPop()) {
      readBuffer_ = std::move(*p);
      readPos_ = 0;
      continue;
    }
    Stops stops;
    stops.Deadline(readDeadline_.Wait()).Ctx(mirror_->ctx()).Ctx(ctx_);
    if (auto e = stops.Fired()) co_return Fail(*e);
    async::Arm arm = async::Either(readCh_.After(gen), stops.Arm());
    auto wait = async::WaitFor(std::move(arm));
    bool woke = co_await std::move(wait);
    if (!woke) co_return Fail(errs::Canceled());
  }
}

Task<Result<bool>> HiddenConn::HandleInboundRecord(Record* r) {
  if (watermarkRx_ && (r->recordType == kTypeAlert || r->recordType == kTypeApplicationData) &&
      r->fragment.size() >= 16) {
    auto tail = std::span<uint8_t>(r->fragment).last(16);
    watermarkRx_->XorKeyStream(tail, tail);
  }
  if (r->recordType != kTypeApplicationData) co_return false;
  {
    std::lock_guard lk(mu_);
    if (!EnsureCryptoLocked(r->version)) co_return false;
  }
  const size_t e = co_await mirror_->ExplicitNonceOverhead();
  if (r->fragment.size() < e + 8) co_return false;
  std::vector<uint8_t> plain;
  auto sealed = net::ConstBytes(r->fragment).subspan(e);
  if (!decryptor_->Open(&plain, sealed)) co_return false;
  if (config_.SequenceWatermarkingEnabled && !watermarkRx_) {
    auto randoms = mirror_->HandshakeRandom();
    if (randoms) {
      auto w = NewSequenceWatermark(primaryKey_, isServer_ ? kLabelC2S : kLabelS2C, randoms->first,
                                    randoms->second);
      if (w) watermarkRx_.emplace(std::move(*w));
    }
  }
  if (config_.TransportLayerPadding.Enabled) {
    auto data = UnpackPadding(plain);
    if (!data) co_return true;
    plain.resize(data->size());
  }
  // Only the own Close stops the push: what still arrives for a closed
  // connection is its peer's, and is dropped rather than passed on.
  (void)co_await Push(&readCh_, std::move(plain), Stops().Ctx(ctx_));
  co_return true;
}

Result<bool> HiddenConn::HandleOutboundRecordTx(Record& r) {
  if (!config_.SequenceWatermarkingEnabled) return false;
  if (watermarkTx_ && (r.recordType == kTypeAlert || r.recordType == kTypeApplicationData) &&
      r.fragment.size() >= 16) {
    auto tail = std::span<uint8_t>(r.fragment).last(16);
    watermarkTx_->XorKeyStream(tail, tail);
  }
  if (r.inserted && !watermarkTx_) {
    auto randoms = mirror_->HandshakeRandom();
    if (!randoms) return true;
    auto w =
        NewSequenceWatermark(primaryKey_, isServer_ ? kLabelS2C : kLabelC2S, randoms->first, randoms->second);
    if (!w) return true;
    watermarkTx_.emplace(std::move(*w));
  }
  return false;
}

void HiddenConn::Close() {
  if (recall_ && !closed_.exchange(true)) recall_();
  closed_ = true;
  RemoveEnrollment();
  cancel_();
  // What Write handed over before still goes out: the peer reads it before
  // it sees the carrier end.
  mirror_->CloseAfterQueued(!isServer_);
}

void HiddenConn::RemoveEnrollment() {
  std::function<void()> f;
  {
    std::lock_guard lk(enrollmentMu_);
    if (enrollmentRemoved_) return;
    enrollmentRemoved_ = true;
    f = std::move(enrollmentRemove_);
  }
  if (f) f();
}

void HiddenConn::SetEnrollmentRemove(std::function<void()> f) {
  {
    std::lock_guard lk(enrollmentMu_);
    if (!enrollmentRemoved_) {
      enrollmentRemove_ = std::move(f);
      return;
    }
  }
  if (f) f();
}

Result<void> HiddenConn::SetReadDeadline(net::Deadline d) {
  readDeadline_.Set(d);
  return {};
}

Result<void> HiddenConn::SetWriteDeadline(net::Deadline d) {
  writeDeadline_.Set(d);
  return {};
}

}  // namespace zarvo::tlsmirror
