/*
 * Turns a byte stream into sealed v4 frames and back, and reads and writes the older chunk
 * framing. V4Conn::Write cuts data to a growing limit and hands each piece to WriteFrame, which
 * seals header and payload and blends in padding; ReadFrame undoes these steps in reverse.
 * ChunkConn does the same job for chunks and leaves sealing on the write side to the shared
 * writer. Both readers pull through an Input and remember an opened header, so a failed read can
 * be repeated. Each seal or open must be followed by one StepNonce, or the two ends lose step for
 * the rest of the stream.
 */
#include "engine/transport/snell/v4.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "lib/crypto/aeads.h"
#include "lib/crypto/random.h"

namespace zarvo::snell {

namespace {

constexpr std::chrono::seconds kV4IdleReset{30};
// This budget covers the first frame's padding and payload together. Padding of 256 to 511 leaves
// 1149 down to 894 bytes, so the subtraction cannot wrap.
constexpr size_t kV4FirstSegment = 1405;
constexpr size_t kV4Step = 1421;

// A uniform integer in [0, n] from the source (rejection sampling).
Result<uint64_t> UniformUpTo(const RandomSource& rnd, uint64_t n) {
  // The full range is handled apart because n + 1 would wrap to 0 and the modulo below would
  // divide by zero.
  if (n == UINT64_MAX) {
    uint64_t v;
    if (auto r = rnd({reinterpret_cast<uint8_t*>(&v), sizeof v}); !r) return Fail(r.error());
    return v;
  }
  const uint64_t range = n + 1;
  // The limit is a multiple of range, so each remainder is equally likely below it. For n = 255
  // the range is 256 and the top 256 values are drawn again; a draw of 44 simply gives 44.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % range;
  for (;;) {
    uint64_t v;
    if (auto r = rnd({reinterpret_cast<uint8_t*>(&v), sizeof v}); !r) return Fail(r.error());
    if (v < limit) return v % range;
  }
}

Result<std::vector<uint8_t>> RandomBytes(const RandomSource& rnd, size_t n) {
  std::vector<uint8_t> v(n);
  if (auto r = rnd(v); !r) return Fail(r.error());
  return v;
}

}  // namespace

RandomSource SecureRandom() {
  return [](Bytes b) { return crypto::RandomFill(b); };
}

void StepNonce(std::array<uint8_t, 12>& n) {
  // The carry stops at the first byte that does not wrap: ff 00 00 becomes 00 01 00.
  for (auto& b : n)
    if (++b != 0) break;
}

Result<std::unique_ptr<crypto::Aead>> NewSessionAead(const std::string& psk, ConstBytes salt) {
  auto key = DeriveKey({reinterpret_cast<const uint8_t*>(psk.data()), psk.size()}, salt);
  if (!key) return Fail(key.error());
  return crypto::NewAesGcm(ConstBytes(key->data(), 16));
}

Result<std::vector<uint8_t>> MakeV4BitCountPadding(size_t p, int64_t k, const RandomSource& rnd) {
  if (k < 0 || static_cast<uint64_t>(k) > 8 * p) return Fail(Error("snell v4 invalid padding bit count"));
  const size_t bits = 8 * p;
  std::vector<uint8_t> set(bits, 0);
  std::fill_n(set.begin(), k, 1);
  // Runs i from bits - 1 down to 1, with one draw per step, so 300 bytes of padding take 2399
  // draws. For p = 0 the condition fails at once.
  for (size_t i = bits; i-- > 1;) {
    auto j = UniformUpTo(rnd, i);
    if (!j) return Fail(j.error());
    std::swap(set[i], set[*j]);
  }
  std::vector<uint8_t> out(p, 0);
  for (size_t i = 0; i < bits; ++i)
    if (set[i]) out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}

// Counts the set bits of s and, if they are near even, picks how many ones the padding needs to
// tilt s and padding together to one side. In all other cases the padding is plain random bytes.
// The caller must pass s as sealed, before V4Exchange moves bytes between the two.
Result<std::vector<uint8_t>> MakeV4Padding(ConstBytes s, size_t p, const RandomSource& rnd) {
  if (p == 0) return std::vector<uint8_t>{};
  int64_t ones = 0;
  for (size_t i = 0; i < s.size() / 4 * 4; ++i) ones += std::popcount(s[i]);
  const int64_t zeros = 8 * static_cast<int64_t>(s.size()) - ones;
  // Avoids dividing by zero when s is empty or has no zero bits.
  if (zeros <= 0) return RandomBytes(rnd, p);
  const double ratio = double(ones) / double(zeros);
  if (ratio <= 0.5 || ratio >= 1.6) return RandomBytes(rnd, p);
  // 53 bits is what a double holds exactly, so r is an even fraction in [0, 1).
  auto r53 = UniformUpTo(rnd, (uint64_t(1) << 53) - 1);
  if (!r53) return Fail(r53.error());
  const double r = double(*r53) / double(uint64_t(1) << 53);
  // d is the wanted ratio of ones to zeros: 0.4 to 0.5 gives a share of about 29 to 33 percent,
  // 1.6 to 1.7 about 62 to 63 percent. The tilt goes against the side that already leads.
  const double d = (ones > zeros ? 0.4 : 1.6) + r / 10;
  // With 116 sealed bytes, 464 of their bits set, 300 of padding and r = 0, the total is 3328
  // bits, about 2048 should be ones, and the padding supplies about 1584 of them.
  const auto k = static_cast<int64_t>(8.0 * double(s.size() + p) * d / (1 + d) - double(ones));
  // A long payload can ask for more than the padding can give. 1121 sealed bytes with even bits
  // would need about 2511 ones from the 2400 bits of 300 bytes, so random bytes are used.
  if (k < 0 || static_cast<uint64_t>(k) > 8 * p) return RandomBytes(rnd, p);
  return MakeV4BitCountPadding(p, k, rnd);
}

void V4Exchange(Bytes d, Bytes s) {
  const size_t n = std::min(d.size(), s.size());
  for (size_t j = 0; j < n; j += 2) std::swap(d[j], s[j]);
}

// in_ is built from conn_ because c has already been moved into the base class. An empty clock or
// random source is replaced by the real one.
V4Conn::V4Conn(net::ConnPtr c, std::string psk, Clock now, RandomSource rnd)
    : ConnWrapper(std::move(c)),
      psk_(std::move(psk)),
      now_(std::move(now)),
      rnd_(std::move(rnd)),
      in_(conn_) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  if (!rnd_) rnd_ = SecureRandom();
}

Result<void> V4Conn::InitWriter() {
  if (auto r = rnd_(salt_); !r) return Fail(r.error());
  auto a = NewSessionAead(psk_, salt_);
  if (!a) return Fail(a.error());
  waead_ = std::move(*a);
  auto extra = UniformUpTo(rnd_, 255);
  if (!extra) return Fail(extra.error());
  // The length is fixed here once, because NextPayloadLimit subtracts it and the first frame with
  // a payload must carry the same amount.
  initialPadding_ = static_cast<uint16_t>(256 + *extra);
  return {};
}

// Call once per stream frame: it also records the time and raises the next limit. With 300 bytes
// of padding the limits run 1105, 2526, 3947 and so on up to 16383, and restart at 1421 after more
// than 30 seconds without a stream frame.
size_t V4Conn::NextPayloadLimit() {
  const auto now = now_();
  size_t limit;
  if (!lastWrite_) {
    limit = kV4FirstSegment - initialPadding_;
  } else if (now - *lastWrite_ > kV4IdleReset) {
    limit = kV4Step;
  } else {
    limit = payloadLimit_;
  }
  lastWrite_ = now;
  payloadLimit_ = static_cast<uint16_t>(std::min(limit + kV4Step, kV4MaxField));
  return limit;
}

// Needs wMux_ held and InitWriter done. The salt, if still due, travels in the same write as the
// frame.
Task<Result<void>> V4Conn::WriteFrame(ConstBytes payload, size_t padding) {
  if (payload.size() > kV4MaxField || padding > kV4MaxField)
    co_return Fail(Error("snell v4 frame too large"));
  // The reader treats a zero-length frame with padding as a broken stream, so it is refused before
  // anything is sealed.
  if (payload.empty() && padding > 0) co_return Fail(Error("snell v4 zero chunk with padding"));
  // An empty payload gets no tag: the frame is just the header and uses one nonce instead of two.
  const size_t sealed = payload.empty() ? 0 : payload.size() + 16;
  std::vector<uint8_t> out;
  out.reserve(16 + kV4SealedHeader + padding + sealed);
  if (!saltSent_) out.insert(out.end(), salt_.begin(), salt_.end());
  const uint8_t header[7] = {4,
                             0,
                             0,
                             static_cast<uint8_t>(padding >> 8),
                             static_cast<uint8_t>(padding),
                             static_cast<uint8_t>(payload.size() >> 8),
                             static_cast<uint8_t>(payload.size())};
  const size_t h = out.size();
  out.resize(h + kV4SealedHeader);
  waead_->Seal(Bytes(out.data() + h, kV4SealedHeader), wnonce_, header, {});
  StepNonce(wnonce_);
  std::vector<uint8_t> body(sealed);
  if (sealed) {
    waead_->Seal(body, wnonce_, payload, {});
    StepNonce(wnonce_);
  }
  if (padding > 0) {
    auto pad = MakeV4Padding(body, padding, rnd_);
    if (!pad) co_return Fail(pad.error());
    // The swap comes after sealing, so half of the padding's leading bytes are sealed bytes and
    // the reader must swap back before it opens the payload.
    V4Exchange(*pad, body);
    out.insert(out.end(), pad->begin(), pad->end());
  }
  out.insert(out.end(), body.begin(), body.end());
  saltSent_ = true;
  auto w = co_await conn_->Write(out);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> V4Conn::Write(ConstBytes p) {
  // Held for the whole call, so the frames of one write stay together and nonces are used in wire
  // order.
  auto hold = co_await wMux_.Hold();
  if (!waead_)
    if (auto r = InitWriter(); !r) co_return Fail(r.error());
  // An empty write sends the zero-length frame that the peer reads as "zero chunk". If it comes
  // first it takes the salt with it, and later frames then carry no padding.
  if (p.empty()) {
    auto w = co_await WriteFrame({}, 0);
    if (!w) co_return Fail(w.error());
    co_return size_t{0};
  }
  size_t done = 0;
  while (done < p.size()) {
    size_t limit = NextPayloadLimit();
    if (limit == 0 || limit > kV4MaxField) limit = kV4MaxField;
    const size_t n = std::min(limit, p.size() - done);
    const size_t padding = saltSent_ ? 0 : initialPadding_;
    auto w = co_await WriteFrame(p.subspan(done, n), padding);
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return done;
}

// Sends the packet as one frame and never splits it. It leaves NextPayloadLimit alone, so packets
// neither grow the stream's limit nor count as activity.
Task<Result<size_t>> V4Conn::WritePacketFrame(ConstBytes packet) {
  if (packet.size() > kV4MaxField) co_return Fail(Error("snell v4 frame too large"));
  auto hold = co_await wMux_.Hold();
  if (!waead_)
    if (auto r = InitWriter(); !r) co_return Fail(r.error());
  // An empty packet must go without padding, or WriteFrame would refuse it.
  const size_t padding = !saltSent_ && !packet.empty() ? initialPadding_ : 0;
  auto w = co_await WriteFrame(packet, padding);
  if (!w) co_return Fail(w.error());
  co_return packet.size();
}

// Returns a view without using the bytes up; the caller takes them with Consume. Until then a
// repeated call sees the same bytes again.
Task<Result<Bytes>> Input::Need(size_t n) {
  // Moving unused bytes to the front keeps the buffer from growing for ever, and is one reason why
  // earlier views end here.
  if (buf_.size() - off_ < n && off_ > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  while (buf_.size() - off_ < n) {
    const size_t have = buf_.size();
    // Asks for at least 4096 bytes, so a 16-byte salt often brings the next header along.
    const size_t want = std::max<size_t>(n - (have - off_), 4096);
    buf_.resize(have + want);
    auto r = co_await c_->Read(Bytes(buf_.data() + have, want));
    if (!r) {
      // Cuts off the unfilled space, or the next call would take it for received data.
      buf_.resize(have);
      co_return Fail(r.error());
    }
    buf_.resize(have + *r);
  }
  co_return Bytes(buf_.data() + off_, n);
}

Task<Result<std::vector<uint8_t>>> ChunkConn::ReadChunk() {
  // rerr_ is set when a piece fails to open. Errors from Need are not kept, so the call can be
  // repeated after a deadline.
  if (rerr_) co_return Fail(*rerr_);
  if (!raead_) {
    auto salt = co_await in_.Need(kSaltSize);
    if (!salt) co_return Fail(salt.error());
    auto a = cipher_->Decrypter(*salt);
    if (!a) co_return Fail(a.error());
    in_.Consume(kSaltSize);
    raead_ = std::move(*a);
  }
  const size_t tag = raead_->Overhead();
  if (!pending_) {
    auto sl = co_await in_.Need(2 + tag);
    if (!sl) co_return Fail(sl.error());
    uint8_t len[2];
    auto ok = raead_->Open(len, rnonce_, *sl, {});
    StepNonce(rnonce_);
    in_.Consume(2 + tag);
    if (!ok) {
      rerr_ = ok.error();
      co_return Fail(*rerr_);
    }
    const size_t n = (size_t(len[0]) << 8 | len[1]) & shadowaead::kPayloadSizeMask;
    if (n == 0) co_return Fail(shadowaead::ErrZeroChunk());
    // Kept across calls: the length is already opened and its nonce spent, so a retry must go
    // straight to the payload.
    pending_ = n;
  }
  const size_t n = *pending_;
  auto sealed = co_await in_.Need(n + tag);
  if (!sealed) co_return Fail(sealed.error());
  std::vector<uint8_t> out(n);
  auto ok = raead_->Open(out, rnonce_, *sealed, {});
  StepNonce(rnonce_);
  in_.Consume(n + tag);
  pending_.reset();
  if (!ok) {
    rerr_ = ok.error();
    co_return Fail(*rerr_);
  }
  co_return out;
}

Task<Result<size_t>> ChunkConn::Read(Bytes p) {
  auto hold = co_await rMux_.Hold();
  if (roff_ >= rbuf_.size()) {
    auto c = co_await ReadChunk();
    if (!c) co_return Fail(c.error());
    rbuf_ = std::move(*c);
    roff_ = 0;
  }
  // A chunk of 1000 bytes read through a 400-byte buffer comes out as 400, 400 and 200.
  const size_t n = std::min(p.size(), rbuf_.size() - roff_);
  std::copy_n(rbuf_.begin() + static_cast<std::ptrdiff_t>(roff_), n, p.begin());
  roff_ += n;
  co_return n;
}

Task<Result<size_t>> ChunkConn::Write(ConstBytes p) {
  auto hold = co_await wMux_.Hold();
  if (!w_) {
    std::array<uint8_t, kSaltSize> salt;
    if (auto r = crypto::RandomFill(salt); !r) co_return Fail(r.error());
    auto a = cipher_->Encrypter(salt);
    if (!a) co_return Fail(a.error());
    if (auto w = co_await conn_->Write(salt); !w) co_return Fail(w.error());
    // w_ is set after the salt has gone out, so a failed salt write leaves it empty and the next
    // call starts over with a new salt.
    w_ = std::make_unique<shadowaead::Writer>(conn_, std::move(*a));
  }
  co_return co_await w_->Write(p);
}

// Takes no lock itself; Read calls it under rMux_, and other callers must not overlap with that.
Task<Result<std::vector<uint8_t>>> V4Conn::ReadFrame() {
  if (rerr_) co_return Fail(*rerr_);
  if (!raead_) {
    auto salt = co_await in_.Need(kSaltSize);
    if (!salt) co_return Fail(salt.error());
    auto a = NewSessionAead(psk_, *salt);
    if (!a) co_return Fail(a.error());
    in_.Consume(kSaltSize);
    raead_ = std::move(*a);
  }
  if (!pending_) {
    auto sh = co_await in_.Need(kV4SealedHeader);
    if (!sh) co_return Fail(sh.error());
    uint8_t header[7];
    auto opened = raead_->Open(header, rnonce_, *sh, {});
    StepNonce(rnonce_);
    in_.Consume(kV4SealedHeader);
    if (!opened)
      rerr_ = opened.error();
    else if (header[0] != 4)
      rerr_ = Error("snell v4 invalid frame header");
    if (rerr_) co_return Fail(*rerr_);
    const size_t p = size_t(header[3]) << 8 | header[4];
    const size_t l = size_t(header[5]) << 8 | header[6];
    if (l == 0) {
      // This error is not stored in rerr_, so the stream stays usable and the next call reads the
      // next header.
      if (p == 0) co_return Fail(shadowaead::ErrZeroChunk());
      rerr_ = Error("snell v4 zero chunk with padding");
      co_return Fail(*rerr_);
    }
    if (l > kV4MaxField || p > kV4MaxField) {
      rerr_ = Error("snell v4 frame too large");
      co_return Fail(*rerr_);
    }
    pending_.emplace(p, l);
  }
  const auto [p, l] = *pending_;
  auto body = co_await in_.Need(p + l + 16);
  if (!body) co_return Fail(body.error());
  Bytes all = *body;
  // Swaps in place inside the input buffer. That is sound because all the bytes are present and
  // nothing suspends before Consume, so a retry cannot swap them twice.
  V4Exchange(all.first(p), all.subspan(p));
  std::vector<uint8_t> out(l);
  auto ok = raead_->Open(out, rnonce_, all.subspan(p), {});
  StepNonce(rnonce_);
  in_.Consume(p + l + 16);
  pending_.reset();
  if (!ok) {
    rerr_ = ok.error();
    co_return Fail(*rerr_);
  }
  co_return out;
}

Task<Result<size_t>> V4Conn::Read(Bytes p) {
  auto hold = co_await rMux_.Hold();
  if (roff_ >= rbuf_.size()) {
    auto f = co_await ReadFrame();
    if (!f) co_return Fail(f.error());
    rbuf_ = std::move(*f);
    roff_ = 0;
  }
  const size_t n = std::min(p.size(), rbuf_.size() - roff_);
  std::copy_n(rbuf_.begin() + static_cast<std::ptrdiff_t>(roff_), n, p.begin());
  roff_ += n;
  co_return n;
}

}  // namespace zarvo::snell
