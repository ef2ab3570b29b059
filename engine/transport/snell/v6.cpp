/*
 * Carries v6 records in three modes: bare headers, sealed records, and sealed records shaped by a
 * profile made from the key. V6Conn picks one reader and one writer for its mode on first use,
 * then passes all calls to them; Read adds a leftover buffer on top. In the sealed modes each side
 * counts nonces, and the shaped pair also counts records, because prefix and padding depend on the
 * record number. These counters are not sent, so both ends must advance them at the same points.
 * V6Conn's locks keep stream reads, and all writes, in order.
 */
#include "engine/transport/snell/v6.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace zarvo::snell {

namespace {

constexpr size_t kSealedHeader = 7 + 16;

const Error& ErrInvalidRecordHeader() {
  static const Error e("snell v6 invalid record header");
  return e;
}
const Error& ErrUnexpectedPadding() {
  static const Error e("snell v6 unexpected padding in record");
  return e;
}

// Both lengths are 16-bit, high byte first: 30000 becomes 0x75, 0x30. Higher bits are lost, so
// callers must keep p and l to 65535 at most.
void PutHeader(uint8_t* h, size_t p, size_t l) {
  h[0] = 4;
  h[1] = h[2] = 0;
  h[3] = static_cast<uint8_t>(p >> 8);
  h[4] = static_cast<uint8_t>(p);
  h[5] = static_cast<uint8_t>(l >> 8);
  h[6] = static_cast<uint8_t>(l);
}

// Takes the buffer and connection by value so that they live in the coroutine until the write
// ends. Callers that are not coroutines can therefore return its task directly, although their own
// locals are gone by then.
Task<Result<void>> Send(net::ConnPtr c, std::vector<uint8_t> out) {
  auto w = co_await c->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// ---- unsafe-raw ----

// The readers keep what they have read and how far a record got, so a read
// that fails part way (a deadline) resumes; a record that fails to open or
// check breaks the stream for good.
class RawReader final : public V6RecordReader {
 public:
  explicit RawReader(net::ConnPtr c) : in_(std::move(c)) {}
  Task<Result<std::vector<uint8_t>>> readRecord() override {
    if (err_) co_return Fail(*err_);
    if (!pending_) {
      auto h = co_await in_.Need(7);
      if (!h) co_return Fail(h.error());
      const Bytes b = *h;
      if (b[0] != 4 || b[1] != 0 || b[2] != 0)
        err_ = ErrInvalidRecordHeader();
      else if (b[3] != 0 || b[4] != 0)
        err_ = ErrUnexpectedPadding();
      if (err_) co_return Fail(*err_);
      const size_t l = size_t(b[5]) << 8 | b[6];
      // The header is used up before the zero check, so after a zero record the next call starts
      // at the following header.
      in_.Consume(7);
      if (l == 0) co_return Fail(shadowaead::ErrZeroChunk());
      // Remembered in case the body read fails: the header is gone from the input and cannot be
      // parsed again.
      pending_ = l;
    }
    const size_t l = *pending_;
    auto body = co_await in_.Need(l);
    if (!body) co_return Fail(body.error());
    std::vector<uint8_t> out(body->begin(), body->end());
    in_.Consume(l);
    pending_.reset();
    co_return out;
  }

 private:
  Input in_;
  std::optional<size_t> pending_;
  std::optional<Error> err_;
};

class RawWriter final : public V6RecordWriter {
 public:
  explicit RawWriter(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<void>> write(ConstBytes p) override {
    // Each record is its own write to the connection. An empty p sends nothing here; the zero
    // record has its own method.
    for (size_t off = 0; off < p.size(); off += kMaxV6Payload) {
      auto one = Record(p.subspan(off, std::min(kMaxV6Payload, p.size() - off)));
      if (auto r = co_await Send(c_, std::move(one)); !r) co_return r;
    }
    co_return Result<void>{};
  }
  // Makes one record whatever the size, so the caller must have checked the 65535 limit.
  Task<Result<void>> writePacket(ConstBytes p) override { return Send(c_, Record(p)); }
  Task<Result<void>> writeZeroChunk() override { return Send(c_, Record({})); }

 private:
  static std::vector<uint8_t> Record(ConstBytes p) {
    std::vector<uint8_t> out(7 + p.size());
    PutHeader(out.data(), 0, p.size());
    std::copy(p.begin(), p.end(), out.begin() + 7);
    return out;
  }
  net::ConnPtr c_;
};

// ---- unshaped ----

class UnshapedReader final : public V6RecordReader {
 public:
  UnshapedReader(net::ConnPtr c, std::string psk) : in_(std::move(c)), psk_(std::move(psk)) {}
  Task<Result<std::vector<uint8_t>>> readRecord() override {
    if (err_) co_return Fail(*err_);
    if (!aead_) {
      auto salt = co_await in_.Need(kSaltSize);
      if (!salt) co_return Fail(salt.error());
      auto a = NewSessionAead(psk_, *salt);
      if (!a) co_return Fail(a.error());
      // The salt stays in the input until the key is ready, so a failure before this point can be
      // retried from the same bytes.
      in_.Consume(kSaltSize);
      aead_ = std::move(*a);
    }
    if (!pending_) {
      auto sh = co_await in_.Need(kSealedHeader);
      if (!sh) co_return Fail(sh.error());
      uint8_t h[7];
      auto ok = aead_->Open(h, nonce_, *sh, {});
      StepNonce(nonce_);
      in_.Consume(kSealedHeader);
      // The tag is checked first, since h means nothing if opening failed. Any of these errors is
      // kept and ends the stream.
      if (!ok)
        err_ = ok.error();
      else if (h[0] != 4 || h[1] != 0 || h[2] != 0)
        err_ = ErrInvalidRecordHeader();
      else if (h[3] != 0 || h[4] != 0)
        err_ = ErrUnexpectedPadding();
      if (err_) co_return Fail(*err_);
      const size_t l = size_t(h[5]) << 8 | h[6];
      // A zero record is a sealed header alone; no tag follows, so there is nothing more to skip.
      if (l == 0) co_return Fail(shadowaead::ErrZeroChunk());
      pending_ = l;
    }
    const size_t l = *pending_;
    auto sealed = co_await in_.Need(l + 16);
    if (!sealed) co_return Fail(sealed.error());
    std::vector<uint8_t> out(l);
    auto po = aead_->Open(out, nonce_, *sealed, {});
    StepNonce(nonce_);
    in_.Consume(l + 16);
    pending_.reset();
    if (!po) {
      err_ = po.error();
      co_return Fail(*err_);
    }
    co_return out;
  }

 private:
  Input in_;
  std::string psk_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 12> nonce_{};
  std::optional<size_t> pending_;
  std::optional<Error> err_;
};

class UnshapedWriter final : public V6RecordWriter {
 public:
  UnshapedWriter(net::ConnPtr c, std::unique_ptr<crypto::Aead> aead, std::array<uint8_t, 16> salt)
      : c_(std::move(c)), aead_(std::move(aead)), salt_(salt) {}
  // Gathers all records into one buffer and sends it with a single write. For 200000 bytes on a
  // fresh connection that is 16 + 4 * (23 + 16) + 200000 = 200172.
  Task<Result<void>> write(ConstBytes p) override {
    std::vector<uint8_t> out;
    // One allocation for the whole write: a large buffer grown step by
    // step costs more than the sealing.
    const size_t records = (p.size() + kMaxV6Payload - 1) / kMaxV6Payload;
    out.reserve(kSaltSize + records * (kSealedHeader + 16) + p.size());
    Start(out);
    for (size_t off = 0; off < p.size(); off += kMaxV6Payload)
      Append(out, p.subspan(off, std::min(kMaxV6Payload, p.size() - off)));
    return Send(c_, std::move(out));
  }
  Task<Result<void>> writePacket(ConstBytes p) override {
    std::vector<uint8_t> out;
    Start(out);
    Append(out, p);
    return Send(c_, std::move(out));
  }
  Task<Result<void>> writeZeroChunk() override { return writePacket({}); }

 private:
  void Start(std::vector<uint8_t>& out) {
    // The salt goes in front of the first record only, whichever method sends it.
    if (saltSent_) return;
    out.insert(out.end(), salt_.begin(), salt_.end());
    saltSent_ = true;
  }
  void Append(std::vector<uint8_t>& out, ConstBytes p) {
    uint8_t h[7];
    PutHeader(h, 0, p.size());
    size_t at = out.size();
    // The position is kept as an index, as resize may move the buffer. An empty payload adds just
    // the header and uses one nonce.
    out.resize(at + kSealedHeader + (p.empty() ? 0 : p.size() + 16));
    aead_->Seal(Bytes(out.data() + at, kSealedHeader), nonce_, h, {});
    StepNonce(nonce_);
    if (p.empty()) return;
    aead_->Seal(Bytes(out.data() + at + kSealedHeader, p.size() + 16), nonce_, p, {});
    StepNonce(nonce_);
  }
  net::ConnPtr c_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 12> nonce_{};
  std::array<uint8_t, 16> salt_;
  bool saltSent_ = false;
};

// ---- default (shaped) ----

class ShapedReader final : public V6RecordReader {
 public:
  ShapedReader(net::ConnPtr c, std::string psk, std::shared_ptr<const V6Profile> p)
      : in_(std::move(c)), psk_(std::move(psk)), p_(std::move(p)) {}
  Task<Result<std::vector<uint8_t>>> readRecord() override {
    if (err_) co_return Fail(*err_);
    if (!aead_) {
      // The salt sits inside a longer block whose size and layout come from the profile, so the
      // whole block is read before the salt can be taken out.
      const size_t n = p_->saltBlockLen;
      auto block = co_await in_.Need(n);
      if (!block) co_return Fail(block.error());
      auto salt = p_->extractSalt(*block);
      auto a = NewSessionAead(psk_, salt);
      if (!a) co_return Fail(a.error());
      in_.Consume(n);
      aead_ = std::move(*a);
    }
    if (!pending_) {
      const uint32_t seq = seq_;
      // The prefix length changes with the record number. If seq_ were off by one, the header
      // would be looked for in the wrong place.
      const size_t prefix = p_->recordPrefixLen(seq);
      auto head = co_await in_.Need(prefix + kSealedHeader);
      if (!head) co_return Fail(head.error());
      uint8_t h[7];
      const ConstBytes all = *head;
      // The prefix is passed as associated data, so a changed prefix byte makes the header fail to
      // open even though the prefix itself carries no information.
      auto ok = aead_->Open(h, nonce_, all.subspan(prefix), all.first(prefix));
      StepNonce(nonce_);
      in_.Consume(prefix + kSealedHeader);
      // Counted for every header, zero records included, just as the writer does.
      ++seq_;
      if (!ok)
        err_ = ok.error();
      else if (h[0] != 4)
        err_ = ErrInvalidRecordHeader();
      if (err_) co_return Fail(*err_);
      pending_ = Pending{seq, size_t(h[3]) << 8 | h[4], size_t(h[5]) << 8 | h[6]};
    }
    const Pending rec = *pending_;
    // The padding of a zero record must be taken out first, or the next record would be read from
    // the middle of it. If that read fails, pending_ stays set and the skip is tried again.
    if (rec.l == 0) {
      auto skip = co_await in_.Need(rec.pad);
      if (!skip) co_return Fail(skip.error());
      in_.Consume(rec.pad);
      pending_.reset();
      co_return Fail(shadowaead::ErrZeroChunk());
    }
    // Both lengths are 16-bit, so this asks for at most 65535 + 65535 + 16 = 131086 bytes.
    auto body = co_await in_.Need(rec.pad + rec.l + 16);
    if (!body) co_return Fail(body.error());
    Bytes all = *body;
    // The writer mixes after sealing, so the mix is undone before opening. The padding is
    // associated data for the payload and must be back in its first form as well.
    p_->mixPaddingPayload(rec.seq, all.first(rec.pad), all.subspan(rec.pad));
    std::vector<uint8_t> out(rec.l);
    auto po = aead_->Open(out, nonce_, all.subspan(rec.pad), all.first(rec.pad));
    StepNonce(nonce_);
    in_.Consume(rec.pad + rec.l + 16);
    pending_.reset();
    if (!po) {
      err_ = po.error();
      co_return Fail(*err_);
    }
    co_return out;
  }

 private:
  // Holds the record's own number, because seq_ has already moved on when the payload is unmixed.
  struct Pending {
    uint32_t seq;
    size_t pad, l;
  };
  Input in_;
  std::string psk_;
  std::shared_ptr<const V6Profile> p_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 12> nonce_{};
  uint32_t seq_ = 0;
  std::optional<Pending> pending_;
  std::optional<Error> err_;
};

class ShapedWriter final : public V6RecordWriter {
 public:
  ShapedWriter(net::ConnPtr c, std::shared_ptr<const V6Profile> p, std::unique_ptr<crypto::Aead> aead,
               std::array<uint8_t, 16> salt, UnixClock now)
      : c_(std::move(c)), p_(std::move(p)), aead_(std::move(aead)), salt_(salt), now_(std::move(now)) {}

  Task<Result<void>> write(ConstBytes p) override {
    // One time for the whole call: an idle reset can happen at its first record, not between its
    // later ones.
    const int64_t now = now_();
    std::vector<uint8_t> out;
    // Prefixes, headers and padding add a few percent once chunks have
    // grown; one allocation covers them almost always.
    out.reserve(p.size() + p.size() / 8 + 65536 + p_->saltBlockLen);
    size_t off = 0;
    while (off < p.size()) {
      // The limit depends on seq_, which AppendRecord advances, so the two calls must alternate.
      const size_t n = std::min<size_t>(PayloadLimitFor(now), p.size() - off);
      AppendRecord(out, p.subspan(off, n));
      off += n;
    }
    return Send(c_, std::move(out));
  }
  // The packet is not cut, but the limit is still computed for its side effects: a packet or zero
  // record counts as activity and moves the chunk size on one step.
  Task<Result<void>> writePacket(ConstBytes p) override {
    (void)PayloadLimitFor(now_());
    std::vector<uint8_t> out;
    AppendRecord(out, p);
    return Send(c_, std::move(out));
  }
  Task<Result<void>> writeZeroChunk() override { return writePacket({}); }

 private:
  uint32_t PayloadLimitFor(int64_t now) {
    // Starts from the initial size on the first record and after a silence longer than
    // idleResetSec.
    if (!last_ || now - *last_ > int64_t(p_->idleResetSec)) next_ = p_->chunkInitial;
    if (next_ == 0) next_ = p_->chunkInitial;
    uint32_t limit = p_->chunkPayloadLimit(seq_, next_);
    // The first record has an extra cap from the profile. It lowers this limit but not the growth
    // that follows.
    if (seq_ == 0) limit = std::min(limit, p_->firstRecordCap);
    next_ = std::min(next_ + p_->chunkStep, p_->chunkMax);
    last_ = now;
    // At least 1, so the loop in write always moves forward; at most 65535, so the length fits the
    // header.
    return std::clamp<uint32_t>(limit, 1, 65535);
  }

  // Adds one record in wire order: salt block if still due, prefix, sealed header, padding, sealed
  // payload. It uses one record number and one nonce, or two nonces when there is a payload.
  void AppendRecord(std::vector<uint8_t>& out, ConstBytes payload) {
    const uint32_t seq = seq_++;
    const uint32_t prefix = p_->recordPrefixLen(seq);
    const uint32_t block = saltSent_ ? 0 : p_->saltBlockLen;
    if (!saltSent_) {
      const size_t at = out.size();
      out.resize(at + block);
      std::span<uint8_t> b(out.data() + at, block);
      // The block is filled first and the salt written into it afterwards; the other way round the
      // filler would overwrite the salt.
      p_->fillPadding(kSaltBlockIndex, b);
      p_->writeSaltBlock(salt_, b);
      saltSent_ = true;
    }
    const uint32_t l = static_cast<uint32_t>(payload.size());
    // The padding length takes into account what is already on the wire for this record: the
    // prefix, the salt block, and the block's bytes beyond the 16 of salt.
    const uint32_t pad = p_->paddingLen(seq, l, prefix, block ? block - 16 : 0, block);
    const size_t at = out.size();
    const size_t sealed = l ? l + 16 : 0;
    out.resize(at + prefix + kSealedHeader + pad + sealed);
    // Taken after the resize, which may have moved the buffer.
    uint8_t* base = out.data() + at;
    std::span<uint8_t> pre(base, prefix);
    p_->fillPadding(seq, pre);
    uint8_t h[7];
    PutHeader(h, pad, l);
    aead_->Seal(Bytes(base + prefix, kSealedHeader), nonce_, h, pre);
    StepNonce(nonce_);
    std::span<uint8_t> padding(base + prefix + kSealedHeader, pad);
    // Must be filled before the payload is sealed, because the seal covers these exact bytes.
    p_->fillPadding(seq, padding);
    if (l) {
      Bytes s(base + prefix + kSealedHeader + pad, sealed);
      aead_->Seal(s, nonce_, payload, padding);
      StepNonce(nonce_);
      // Has to come last, as it changes both padding and sealed payload. A zero record skips it,
      // and the reader drops that padding unmixed.
      p_->mixPaddingPayload(seq, padding, s);
    }
  }

  net::ConnPtr c_;
  std::shared_ptr<const V6Profile> p_;
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, 16> salt_;
  UnixClock now_;
  std::array<uint8_t, 12> nonce_{};
  bool saltSent_ = false;
  uint32_t seq_ = 0, next_ = 0;
  std::optional<int64_t> last_;
};

}  // namespace

std::string ToString(V6Mode m) {
  switch (m) {
    case V6Mode::kDefault:
      return "default";
    case V6Mode::kUnshaped:
      return "unshaped";
    case V6Mode::kUnsafeRaw:
      return "unsafe-raw";
  }
  // Reached for a value cast from a number outside the enum, such as 7, which gives "mode(7)".
  return fmt::format("mode({})", static_cast<int>(m));
}

Result<V6Mode> ParseV6Mode(std::string_view text) {
  if (text.empty() || text == "default") return V6Mode::kDefault;
  if (text == "unshaped") return V6Mode::kUnshaped;
  if (text == "unsafe-raw") return V6Mode::kUnsafeRaw;
  return Fail(Error(fmt::format("snell v6 unknown mode: {}", text)));
}

// Checks length alone. V6Conn does not call it, so check the key before building a connection.
Result<void> ValidateV6PSK(std::string_view psk) {
  if (psk.size() < kV6MinPSK || psk.size() > kV6MaxPSK)
    return Fail(
        Error(fmt::format("snell v6 psk length must be between {} and {} bytes", kV6MinPSK, kV6MaxPSK)));
  return {};
}

V6Conn::V6Conn(net::ConnPtr c, std::string psk, V6Mode mode, UnixClock now, RandomSource rnd)
    : ConnWrapper(std::move(c)),
      psk_(std::move(psk)),
      mode_(mode),
      now_(std::move(now)),
      rnd_(std::move(rnd)) {
  // Built from psk_ because psk has been moved from. Reader and writer share this one profile, and
  // the peer gets the same by using the same key.
  if (mode_ == V6Mode::kDefault) profile_ = std::make_shared<const V6Profile>(NewV6Profile(psk_));
  if (!now_)
    now_ = [] {
      // Wall-clock seconds, so the idle check in the shaped writer works in whole seconds.
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (!rnd_) rnd_ = SecureRandom();
}

Result<void> V6Conn::InitWriter() {
  // Raw mode needs no salt or key, so neither the random source nor psk_ is used.
  if (mode_ == V6Mode::kUnsafeRaw) {
    w_ = std::make_unique<RawWriter>(conn_);
    return {};
  }
  std::array<uint8_t, 16> salt;
  // w_ is set at the very end, so a failure here leaves it empty and the next write tries again
  // with a new salt.
  if (auto r = rnd_(salt); !r) return Fail(r.error());
  auto a = NewSessionAead(psk_, salt);
  if (!a) return Fail(a.error());
  if (mode_ == V6Mode::kUnshaped)
    w_ = std::make_unique<UnshapedWriter>(conn_, std::move(*a), salt);
  else
    w_ = std::make_unique<ShapedWriter>(conn_, profile_, std::move(*a), salt, now_);
  return {};
}

// Returns the next whole record and ignores what Read has left in rBuf_. It takes no lock, so it
// must not run at the same time as Read.
Task<Result<std::vector<uint8_t>>> V6Conn::ReadRecord() {
  if (!r_) {
    if (mode_ == V6Mode::kUnsafeRaw)
      r_ = std::make_unique<RawReader>(conn_);
    else if (mode_ == V6Mode::kUnshaped)
      r_ = std::make_unique<UnshapedReader>(conn_, psk_);
    else
      r_ = std::make_unique<ShapedReader>(conn_, psk_, profile_);
  }
  co_return co_await r_->readRecord();
}

Task<Result<size_t>> V6Conn::Read(Bytes p) {
  auto hold = co_await rMux_.Hold();
  // The buffer is replaced when fully used. On an error, the zero record included, it stays as it
  // was and the error goes to the caller.
  if (rOff_ >= rBuf_.size()) {
    auto rec = co_await ReadRecord();
    if (!rec) co_return Fail(rec.error());
    rBuf_ = std::move(*rec);
    rOff_ = 0;
  }
  const size_t n = std::min(p.size(), rBuf_.size() - rOff_);
  std::copy_n(rBuf_.begin() + static_cast<std::ptrdiff_t>(rOff_), n, p.begin());
  rOff_ += n;
  co_return n;
}

Task<Result<size_t>> V6Conn::Write(ConstBytes p) {
  auto hold = co_await wMux_.Hold();
  if (!w_)
    if (auto r = InitWriter(); !r) co_return Fail(r.error());
  // An empty write is the end marker: the writers' write would send no record for it.
  if (p.empty()) {
    auto z = co_await w_->writeZeroChunk();
    if (!z) co_return Fail(z.error());
    co_return size_t{0};
  }
  auto r = co_await w_->write(p);
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

Task<Result<size_t>> V6Conn::WritePacketFrame(ConstBytes packet) {
  // 65536 would be written as length 0 in the 16-bit field and read as the end of the stream, so
  // it is refused before the lock is taken.
  if (packet.size() > kMaxV6Payload) co_return Fail(Error("snell v6 payload too large"));
  auto hold = co_await wMux_.Hold();
  if (!w_)
    if (auto r = InitWriter(); !r) co_return Fail(r.error());
  auto r = co_await w_->writePacket(packet);
  if (!r) co_return Fail(r.error());
  co_return packet.size();
}

// Clock and random source stay at their defaults here; to set them, build a V6Conn directly.
net::ConnPtr NewV6Conn(net::ConnPtr c, std::string psk, V6Mode mode) {
  return std::make_shared<V6Conn>(std::move(c), std::move(psk), mode);
}

SnellPtr ServerStreamConnV6(net::ConnPtr c, std::string psk, V6Mode mode) {
  auto s = std::make_shared<Snell>(NewV6Conn(std::move(c), std::move(psk), mode));
  s->set_reply(true);
  return s;
}

}  // namespace zarvo::snell
