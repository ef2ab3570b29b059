// The QUIC sniffer: a PacketSender wrapper that reads a new session's
// client datagrams on their way to the real sender. It removes header
// protection from Initial packets, opens them with the Initial keys anyone
// can derive from the client's Destination Connection ID, reassembles the
// CRYPTO stream and reads the ClientHello's server name. Datagrams are
// never held back: every one goes on to the wrapped sender in order.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "engine/common/async/timeout.h"
#include "engine/common/pool/pool.h"
#include "engine/component/sniffer/quic_internal.h"
#include "engine/component/sniffer/sniffer.h"
#include "lib/crypto/aeads.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::sniff {

namespace quic {

// ---- versions ----

namespace {
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltV2[] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                               0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// Version 2 renumbers the long-header packet types: Initial is 1 and Retry 0, against 0 and 3 in
// the other two entries. ReadPacket therefore compares types with the entry, not with constants.
const Structure kStructures[] = {
    {0xff00001d, 0, 3, kSaltDraft29, "quic"},
    {0x00000001, 0, 3, kSaltV1, "quic"},
    {0x6b3343cf, 1, 0, kSaltV2, "quicv2"},
};
}  // namespace

const Structure* FindStructure(uint32_t version) {
  for (const auto& s : kStructures)
    if (s.version == version) return &s;
  return nullptr;
}

// ---- keys ----

struct InitialKey::Hp {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Hp() { EVP_CIPHER_CTX_free(ctx); }
};

InitialKey::InitialKey() = default;
InitialKey::~InitialKey() = default;
InitialKey::InitialKey(InitialKey&&) noexcept = default;
InitialKey& InitialKey::operator=(InitialKey&&) noexcept = default;

// Salt and connection ID give the initial secret, from which the client secret and then its hp,
// key and iv are expanded. Only the client side is derived, as only client datagrams are read. A
// version changes the salt and the label prefix, but not the "client in" label.
InitialKey DeriveInitialKey(const Structure& s, ConstBytes dcid) {
  using tlsengine::Hash;
  InitialKey k;
  k.destConnID.assign(dcid.begin(), dcid.end());
  auto initial = tlsengine::HkdfExtract(Hash::SHA256, s.salt, dcid);
  auto client = tlsengine::ExpandLabel(Hash::SHA256, initial, "client in", {}, 32);
  std::string prefix(s.labelPrefix);
  auto hp = tlsengine::ExpandLabel(Hash::SHA256, client, prefix + " hp", {}, 16);
  auto key = tlsengine::ExpandLabel(Hash::SHA256, client, prefix + " key", {}, 16);
  auto iv = tlsengine::ExpandLabel(Hash::SHA256, client, prefix + " iv", {}, 12);
  std::copy_n(hp.begin(), 16, k.hp.begin());
  std::copy_n(key.begin(), 16, k.key.begin());
  std::copy_n(iv.begin(), 12, k.iv.begin());
  // Both ciphers are set up once per connection ID: later Initials of the
  // flow only run them.
  auto aead = crypto::NewAesGcm(k.key);
  if (!aead) {
    std::fputs("quic sniffer: AES-128-GCM unavailable\n", stderr);
    std::abort();
  }
  k.aead = std::move(*aead);
  k.hpCtx = std::make_unique<InitialKey::Hp>();
  k.hpCtx->ctx = EVP_CIPHER_CTX_new();
  if (!k.hpCtx->ctx || EVP_EncryptInit_ex(k.hpCtx->ctx, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr) != 1) {
    std::fputs("quic sniffer: AES-128 unavailable\n", stderr);
    std::abort();
  }
  EVP_CIPHER_CTX_set_padding(k.hpCtx->ctx, 0);
  return k;
}

// Const, yet it runs the key's one cipher context, so calls on the same key must not overlap;
// Decrypt holds lock_ exclusively around it.
void InitialKey::Mask(const uint8_t sample[16], uint8_t out[16]) const {
  int len = 0;
  EVP_EncryptUpdate(hpCtx->ctx, out, &len, sample, 16);
}

// RFC 9000 appendix A.3.
uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, unsigned bits) {
  // Picks the number nearest to the one expected next whose low bits match. With largest 250 and
  // an 8-bit 2, expected is 251 and candidate 2; 2 + 128 is not above 251, so the result is 2 +
  // 256 = 258. A largest of -1 makes expected 0.
  const uint64_t expected = static_cast<uint64_t>(largest + 1);
  const uint64_t win = uint64_t{1} << bits;
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated;
  if (candidate + hwin <= expected && candidate < (uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

Result<Opened> OpenInitial(const InitialKey& k, ConstBytes packet, size_t pnOffset, Bytes scratch) {
  // The packet number's length is still masked here, so the sample is taken as if it were 4 bytes
  // long, as the QUIC sender does.
  const size_t sampleOff = pnOffset + 4;
  if (packet.size() < sampleOff + 16) return Fail(ErrNotQUIC());
  uint8_t mask[16];
  k.Mask(packet.data() + sampleOff, mask);
  const uint8_t first = packet[0] ^ (mask[0] & 0x0f);
  const size_t pnLen = (first & 0x03) + 1;
  if (packet.size() < pnOffset + pnLen) return Fail(ErrNotQUIC());
  const size_t hdrLen = pnOffset + pnLen;
  const size_t ctLen = packet.size() - hdrLen;
  // Without this check a ciphertext shorter than the tag would make the plaintext size below wrap
  // round.
  if (ctLen < k.aead->Overhead() || scratch.size() < packet.size()) return Fail(ErrQUICDecrypt());
  // The header copy and the plaintext share the scratch block.
  uint8_t* hdr = scratch.data();
  // The packet itself stays untouched, because it is forwarded to the real sender afterwards. The
  // AEAD authenticates the unmasked header, so the copy is what gets unmasked and passed as
  // associated data.
  std::memcpy(hdr, packet.data(), hdrLen);
  hdr[0] = first;
  uint64_t truncated = 0;
  for (size_t i = 0; i < pnLen; i++) {
    hdr[pnOffset + i] ^= mask[1 + i];
    truncated = truncated << 8 | hdr[pnOffset + i];
  }
  const uint64_t pn = DecodePacketNumber(k.largestPacketNumber, truncated, static_cast<unsigned>(pnLen * 8));
  std::array<uint8_t, 12> nonce = k.iv;
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(pn >> (56 - 8 * i));
  Bytes plain(scratch.data() + hdrLen, ctLen - k.aead->Overhead());
  auto r = k.aead->Open(plain, nonce, packet.subspan(hdrLen), ConstBytes(hdr, hdrLen));
  if (!r) return Fail(ErrQUICDecrypt());
  return Opened{plain, pn};
}

// ---- bitmap ----

namespace {
[[noreturn]] void InvalidRange() {
  std::fputs("invalid bitmap range\n", stderr);
  std::abort();
}
}  // namespace

void Bitmap::SetRange(int64_t start, int64_t end) {
  if (start < 0 || end < start) InvalidRange();
  if (start == end) return;
  const size_t needed = static_cast<size_t>((end + 63) / 64);
  if (needed > words.size()) {
    size_t grown = needed > (size_t{1} << 62) ? needed : std::bit_ceil(needed);
    words.resize(grown, 0);
  }
  for (int64_t i = start; i < end;) {
    const size_t w = static_cast<size_t>(i / 64);
    const unsigned bit = static_cast<unsigned>(i % 64);
    const int64_t take = std::min<int64_t>(64 - bit, end - i);
    // A shift by 64 is undefined, hence the separate full-word case. For the range 60 to 70, word
    // 0 gets bits 60 to 63 and word 1 bits 0 to 5.
    const uint64_t m = take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1) << bit;
    words[w] |= m;
    i += take;
  }
}

int64_t Bitmap::FirstUnset(int64_t start, int64_t limit) const {
  if (start < 0 || limit < start) InvalidRange();
  for (int64_t i = start; i < limit;) {
    const size_t w = static_cast<size_t>(i / 64);
    if (w >= words.size()) return i;
    const unsigned bit = static_cast<unsigned>(i % 64);
    // The shift fills the top with zeros, which read as set, so a hit lies inside this word; with
    // none the scan moves to the next word. Bits beyond words count as unset. If only bits 0 to 9
    // are set, start 0 gives 10.
    const uint64_t unset = ~words[w] >> bit;
    if (unset != 0) return std::min<int64_t>(limit, i + std::countr_zero(unset));
    i += 64 - bit;
  }
  return limit;
}

// ---- variable-length integers ----

bool ReadVarint(ConstBytes b, size_t& pos, uint64_t& out) {
  // pos and out change only on success. The top two bits of the first byte give the length: 0x41
  // 0x2c is 2 bytes long and holds 1 * 256 + 44 = 300.
  if (pos >= b.size()) return false;
  const size_t len = size_t{1} << (b[pos] >> 6);
  if (b.size() - pos < len) return false;
  uint64_t v = b[pos] & 0x3f;
  for (size_t i = 1; i < len; i++) v = v << 8 | b[pos + i];
  pos += len;
  out = v;
  return true;
}

}  // namespace quic

// ---- the sender wrapper ----

namespace {

using quic::Bitmap;
using quic::InitialKey;
using quic::Structure;

constexpr size_t kMaxCrypto = 65536;
// How long DoSniff waits for the name: 3 s (tests may lengthen it).
std::atomic<int64_t> sniffLimitMs{3000};

uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Turns the end of ctx into a success, so in DoSniffImpl an error from Timeout means that the
// limit ran out.
async::Task<Result<void>> WaitContext(async::Context ctx) {
  co_await ctx.Wait();
  co_return Result<void>{};
}

// Send feeds datagrams in while DoSniff waits on done_ for sniffing to end. lock_ guards the keys,
// the reassembly state and result_; closed_ is set under it but is atomic, so Send can test it
// without locking. Once closed_ is set it stays set.
class QuicPacketSender final : public constant::PacketSender, public std::enable_shared_from_this<QuicPacketSender> {
 public:
  QuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace)
      : replace_(std::move(replace)), sender_(std::move(sender)) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    done_ = std::move(ctx);
    closeDone_ = std::move(cancel);
  }
  ~QuicPacketSender() override { EndSniffing(); }

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
    sender_->AddMapping(origin, target);
  }
  void Close() override {
    sender_->Close();
    EndSniffing();
  }
  async::Task<Result<void>> DoSniff(constant::MetadataPtr metadata) override {
    // The wait keeps the wrapper alive even if the session drops it meanwhile.
    return DoSniffImpl(shared_from_this(), std::move(metadata));
  }
  async::Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr proxy) override {
    return sender_->Process(std::move(conn), std::move(proxy));
  }
  netip::Addr RestoreReadFrom(const netip::Addr& from) const override { return sender_->RestoreReadFrom(from); }

  void Send(constant::PacketAdapterPtr packet) override {
    if (!closed_.load(std::memory_order_acquire)) {
      if (auto r = ReadData(packet->Data()); !r) EndSniffing();
    }
    sender_->Send(std::move(packet));
  }

  bool Ended() const { return closed_.load(std::memory_order_acquire); }
  std::string Name() const {
    std::shared_lock lk(lock_);
    return result_;
  }

  // The datagram path without a session around it (tests and fuzzing).
  Result<void> ReadData(ConstBytes payload) {
    size_t pos = 0;
    bool leading = true;
    while (pos < payload.size()) {
      auto n = ReadPacket(payload.subspan(pos), !leading);
      if (!n) return Fail(n.error());
      if (*n == 0 || *n > payload.size() - pos) return Fail(ErrNotQUIC());
      pos += *n;
      leading = false;
    }
    auto name = Assemble();
    if (!name) return Fail(name.error());
    // Assemble has let go of its shared hold on lock_ by now; it must, as a shared_mutex cannot be
    // upgraded to the exclusive lock taken here. result_ is stored before the wake-up, so the
    // waiter finds it. An empty name ends sniffing too.
    if (name->has_value()) {
      std::unique_lock lk(lock_);
      result_ = std::move(**name);
      EndSniffingLocked();
    }
    return {};
  }

 private:
  static async::Task<Result<void>> DoSniffImpl(std::shared_ptr<QuicPacketSender> self, constant::MetadataPtr metadata) {
    auto wait = WaitContext(self->done_);
    const std::chrono::milliseconds limit(sniffLimitMs.load(std::memory_order_relaxed));
    auto came = co_await async::Timeout(limit, std::move(wait));
    // came means that sniffing ended, by a name, an error or Close, so the name can still be empty
    // and then metadata is left alone.
    if (came) {
      std::string name;
      {
        std::shared_lock lk(self->lock_);
        name = self->result_;
      }
      if (!name.empty() && metadata && self->replace_) self->replace_(*metadata, name);
    } else {
      self->EndSniffing();
    }
    // The wrapped sender's DoSniff starts only now, so it sees the replaced destination.
    co_return co_await self->sender_->DoSniff(std::move(metadata));
  }

  void EndSniffing() {
    std::unique_lock lk(lock_);
    EndSniffingLocked();
  }
  // Needs lock_ held exclusively. The closed_ test makes a second call do nothing, so the buffer
  // returns to the pool once. result_ is kept for readers that come later.
  void EndSniffingLocked() {
    if (closed_.load(std::memory_order_relaxed)) return;
    closed_.store(true, std::memory_order_release);
    closeDone_();
    if (buffer_.cap) (void)pool::Put(buffer_);
    buffer_ = {};
    bitmap_.words.clear();
    bitmap_.words.shrink_to_fit();
    contiguousCryptoEnd_ = 0;
  }

  // The number of bytes the packet at the start of b occupies.
  Result<size_t> ReadPacket(ConstBytes b, bool coalesced) {
    // A short-header packet carries no length, so behind a long-header packet it takes the rest of
    // the datagram. At the front of a datagram it is refused.
    if ((b[0] & 0x80) == 0) {
      if (coalesced) return b.size();
      return Fail(ErrNotQUICInitial());
    }
    if ((b[0] & 0x40) == 0) return Fail(ErrNotQUICInitial());
    if (b.size() < 6) return Fail(ErrNotQUIC());
    // The first long-header packet that gets here with a known version fixes it for the flow.
    if (!structure_) {
      structure_ = quic::FindStructure(U32(b.data() + 1));
      if (!structure_) return Fail(ErrNotQUIC());
    }
    size_t p = 5;
    const size_t dcidLen = b[p++];
    if (dcidLen == 0) return Fail(ErrNotQUIC());
    if (b.size() - p < dcidLen) return Fail(ErrNotQUIC());
    ConstBytes dcid = b.subspan(p, dcidLen);
    p += dcidLen;
    if (p >= b.size()) return Fail(ErrNotQUIC());
    const size_t scidLen = b[p++];
    if (b.size() - p < scidLen) return Fail(ErrNotQUIC());
    p += scidLen;
    // Bits 4 and 5 are the type: 0xd0 gives 1, an Initial in version 2 but not in version 1.
    const uint8_t type = (b[0] >> 4) & 0x03;
    // A Retry has no length field, so it takes the rest of the datagram.
    if (type == structure_->retryType) return b.size();
    if (type == structure_->initialType) {
      uint64_t tokenLen = 0;
      if (!quic::ReadVarint(b, p, tokenLen) || b.size() - p < tokenLen) return Fail(ErrNotQUIC());
      p += tokenLen;
    }
    uint64_t length = 0;
    if (!quic::ReadVarint(b, p, length) || b.size() - p < length) return Fail(ErrNotQUIC());
    // length counts the packet number and the payload, so p is now the packet-number offset.
    // Packets of other types are stepped over by this length without being opened.
    const size_t end = p + length;
    if (type == structure_->initialType) {
      // One pooled block holds the header copy and the plaintext.
      pool::Slice scratch = pool::Get(end);
      auto opened = Decrypt(b.first(end), p, dcid, scratch.Bytes());
      // A packet that does not decrypt leaves r a success and is skipped; other errors end the
      // sniffing. The frames must be read before scratch is returned, because plain lies inside
      // it.
      Result<void> r;
      if (opened) {
        r = ReadFrames(opened->plain);
      } else if (!Is(opened.error(), ErrQUICDecrypt())) {
        r = Fail(opened.error());
      }
      (void)pool::Put(scratch);
      if (!r) return Fail(r.error());
    }
    return end;
  }

  Result<quic::Opened> Decrypt(ConstBytes packet, size_t pnOffset, ConstBytes dcid, quic::Bytes scratch) {
    // Held exclusively because the ciphers are shared and keys_ may change. It is released on
    // return, so ReadFrames can take it again in AddCryptoData.
    std::unique_lock lk(lock_);
    if (keys_.empty()) keys_.push_back(quic::DeriveInitialKey(*structure_, dcid));
    std::optional<Error> last;
    bool sameID = false;
    int64_t largest = -1;
    for (auto& k : keys_) {
      auto r = quic::OpenInitial(k, packet, pnOffset, scratch);
      if (r) {
        k.largestPacketNumber = std::max(k.largestPacketNumber, static_cast<int64_t>(r->packetNumber));
        return r;
      }
      last = r.error();
      largest = std::max(largest, k.largestPacketNumber);
      if (std::equal(k.destConnID.begin(), k.destConnID.end(), dcid.begin(), dcid.end())) sameID = true;
    }
    // A key made from this same ID has just failed, and deriving it again would give the same key.
    if (sameID) return Fail(*last);
    // A client that changed its connection ID (after a Retry, say): follow it
    // with a second key.
    InitialKey k = quic::DeriveInitialKey(*structure_, dcid);
    // Packet numbers go on across the change of ID, so the new key starts from the largest seen.
    k.largestPacketNumber = largest;
    auto r = quic::OpenInitial(k, packet, pnOffset, scratch);
    // keys_ changes only once the new key has opened a packet, so an undecryptable one cannot push
    // out a working key.
    if (!r) return r;
    k.largestPacketNumber = static_cast<int64_t>(r->packetNumber);
    // The first key stays and the second slot is overwritten, which bounds keys_ and the trial
    // decryptions per packet.
    if (keys_.size() >= 2) keys_[1] = std::move(k);
    else keys_.push_back(std::move(k));
    return r;
  }

  Result<void> ReadFrames(ConstBytes f) {
    size_t p = 0;
    auto eof = [] { return Fail(errs::UnexpectedEOF()); };
    while (p < f.size()) {
      // PADDING fills most of an Initial: skip it a word at a time.
      while (f.size() - p >= 8) {
        uint64_t w;
        std::memcpy(&w, f.data() + p, 8);
        if (w != 0) break;
        p += 8;
      }
      while (p < f.size() && f[p] == 0) p++;
      if (p == f.size()) break;
      if (closed_.load(std::memory_order_acquire)) return {};
      const uint8_t type = f[p++];
      switch (type) {
        case 0x00:
        case 0x01:
          break;
        case 0x02:
        // An ACK holds largest, delay, range count and first range, then a gap and length per
        // further range. A huge count cannot run long, since ReadVarint fails at the end of the
        // frame data.
        case 0x03: {
          uint64_t v = 0, count = 0;
          if (!quic::ReadVarint(f, p, v) || !quic::ReadVarint(f, p, v) || !quic::ReadVarint(f, p, count) ||
              !quic::ReadVarint(f, p, v))
            return eof();
          for (uint64_t i = 0; i < count; i++)
            if (!quic::ReadVarint(f, p, v) || !quic::ReadVarint(f, p, v)) return eof();
          if (type == 0x03)
            for (int i = 0; i < 3; i++)
              if (!quic::ReadVarint(f, p, v)) return eof();
          break;
        }
        case 0x06: {
          uint64_t offset = 0, length = 0;
          if (!quic::ReadVarint(f, p, offset) || !quic::ReadVarint(f, p, length) || f.size() - p < length) return eof();
          if (auto r = AddCryptoData(offset, f.subspan(p, length)); !r) return r;
          p += length;
          break;
        }
        case 0x1c: {
          uint64_t v = 0, reason = 0;
          if (!quic::ReadVarint(f, p, v) || !quic::ReadVarint(f, p, v) || !quic::ReadVarint(f, p, reason) ||
              f.size() - p < reason)
            return eof();
          p += reason;
          break;
        }
        default:
          return Fail(ErrNotQUICInitial());
      }
    }
    return {};
  }

  Result<void> AddCryptoData(uint64_t offset, ConstBytes data) {
    if (data.empty()) return {};
    // Both parts are tested alone first, so the sum cannot overflow; offset can be as large as
    // 2^62 - 1.
    if (offset > kMaxCrypto || data.size() > kMaxCrypto || offset + data.size() > kMaxCrypto)
      return Fail(ErrShortBuffer());
    std::unique_lock lk(lock_);
    // Tested again under the lock: allocating after EndSniffingLocked would leave a block that no
    // later call returns.
    if (closed_.load(std::memory_order_relaxed)) return {};
    const size_t end = offset + data.size();
    if (buffer_.len < end) {
      pool::Slice grown = pool::Get(end);
      if (buffer_.len) std::memcpy(grown.data, buffer_.data, buffer_.len);
      if (buffer_.cap) (void)pool::Put(buffer_);
      buffer_ = grown;
    }
    std::memcpy(buffer_.data + offset, data.data(), data.size());
    bitmap_.SetRange(static_cast<int64_t>(offset), static_cast<int64_t>(end));
    // The prefix moves only when this piece covers its end. If 100 to 200 comes first, it stays 0;
    // when 0 to 100 follows, FirstUnset jumps it to 200.
    if (contiguousCryptoEnd_ >= offset && contiguousCryptoEnd_ < end)
      contiguousCryptoEnd_ = static_cast<size_t>(
          bitmap_.FirstUnset(static_cast<int64_t>(contiguousCryptoEnd_), static_cast<int64_t>(buffer_.len)));
    return {};
  }

  // A name when the contiguous CRYPTO bytes hold a whole ClientHello;
  // nothing while more is to come.
  Result<std::optional<std::string>> Assemble() {
    std::shared_lock lk(lock_);
    if (closed_.load(std::memory_order_relaxed) || contiguousCryptoEnd_ == 0) return std::nullopt;
    ConstBytes data(buffer_.data, contiguousCryptoEnd_);
    // Four bytes give the message type and a 24-bit length: 01 00 01 fc declares 508 + 4 = 512. An
    // oversized hello is refused here rather than after filling the buffer.
    if (data.size() > 3) {
      if (data[0] != 1) return Fail(ErrNotClientHello());
      const size_t declared = (size_t{data[1]} << 16 | size_t{data[2]} << 8 | data[3]) + 4;
      if (declared > kMaxCrypto) return Fail(ErrShortBuffer());
    }
    Verdict v = ReadClientHelloVerdict(data);
    switch (v.kind) {
      case Verdict::Kind::Name:
        return std::optional<std::string>(std::move(v.name));
      case Verdict::Kind::Need:
        // AddCryptoData stores at most kMaxCrypto bytes, so a larger need can never be met.
        if (v.need < kMaxCrypto + 1) return std::nullopt;
        return Fail(ErrShortBuffer());
      case Verdict::Kind::Fail:
        break;
    }
    return Fail(*v.err);
  }

  const Structure* structure_ = nullptr;  // touched by Send only
  mutable std::shared_mutex lock_;
  std::vector<InitialKey> keys_;
  pool::Slice buffer_;
  Bitmap bitmap_;
  // Bytes 0 up to here have all arrived; Assemble reads no further.
  size_t contiguousCryptoEnd_ = 0;
  std::string result_;
  ReplaceDomain replace_;
  constant::PacketSenderPtr sender_;
  async::Context done_ = async::Context::Background();
  async::CancelFunc closeDone_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// sender and replace may be null when only ReadDatagram is used, since ReadData touches neither.
constant::PacketSenderPtr NewQUICPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace) {
  return std::make_shared<QuicPacketSender>(std::move(sender), std::move(replace));
}

namespace quic {
Result<void> ReadDatagram(constant::PacketSender& sender, ConstBytes payload) {
  auto* q = dynamic_cast<QuicPacketSender*>(&sender);
  if (!q) return Fail(ErrUnsupportedSniffer());
  return q->ReadData(payload);
}
std::chrono::milliseconds SetSniffLimit(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(sniffLimitMs.exchange(limit.count()));
}
bool SniffingEnded(const constant::PacketSender& sender) {
  auto* q = dynamic_cast<const QuicPacketSender*>(&sender);
  // A sender of another type counts as ended, so loops that feed datagrams until the end stop at
  // once.
  return !q || q->Ended();
}
std::string FoundName(const constant::PacketSender& sender) {
  auto* q = dynamic_cast<const QuicPacketSender*>(&sender);
  return q ? q->Name() : std::string();
}
}  // namespace quic

}  // namespace zarvo::sniff
