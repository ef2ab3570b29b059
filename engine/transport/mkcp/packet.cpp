#include "engine/transport/mkcp/packet.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"

namespace zarvo::mkcp {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint32_t Fnv1a32(ConstBytes b) {
  uint32_t h = 0x811C9DC5u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Header disguises. Each belongs to one writer and is not locked.
class NoopHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 0; }
  void Serialize(uint8_t*) override {}
};

class UtpHeader final : public PacketHeader {
 public:
  explicit UtpHeader(uint16_t id) : connection_id_(id) {}
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    Put16(out, connection_id_);
    out[2] = 0x01;
    out[3] = 0x00;
  }

 private:
  uint16_t connection_id_;
};

class SrtpHeader final : public PacketHeader {
 public:
  explicit SrtpHeader(uint16_t n) : number_(n) {}
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    ++number_;
    Put16(out, 0xB5E8);
    Put16(out + 2, number_);
  }

 private:
  uint16_t number_;
};

class DtlsHeader final : public PacketHeader {
 public:
  explicit DtlsHeader(uint16_t epoch) : epoch_(epoch) {}
  size_t Size() const override { return 13; }
  void Serialize(uint8_t* out) override {
    out[0] = 0x17;
    out[1] = 0xFE;
    out[2] = 0xFD;
    Put16(out + 3, epoch_);
    out[5] = 0;
    out[6] = 0;
    Put32(out + 7, sequence_);
    ++sequence_;
    Put16(out + 11, length_);
    uint16_t next = static_cast<uint16_t>(length_ + 17);
    length_ = next > 100 ? static_cast<uint16_t>(length_ - 33) : next;
  }

 private:
  uint16_t epoch_;
  uint32_t sequence_ = 0;
  uint16_t length_ = 17;
};

class WechatVideoHeader final : public PacketHeader {
 public:
  explicit WechatVideoHeader(uint16_t sn) : sn_(sn) {}
  size_t Size() const override { return 13; }
  void Serialize(uint8_t* out) override {
    ++sn_;
    out[0] = 0xA1;
    out[1] = 0x08;
    Put32(out + 2, sn_);
    static constexpr uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
    std::copy(std::begin(kTail), std::end(kTail), out + 6);
  }

 private:
  uint32_t sn_;
};

class WireguardHeader final : public PacketHeader {
 public:
  size_t Size() const override { return 4; }
  void Serialize(uint8_t* out) override {
    out[0] = 0x04;
    out[1] = out[2] = out[3] = 0;
  }
};

class SimpleAuthenticator final : public Security {
 public:
  size_t NonceSize() const override { return 0; }
  size_t Overhead() const override { return 6; }
  void Seal(std::vector<uint8_t>& out, ConstBytes, ConstBytes plain) const override {
    const size_t base = out.size();
    out.resize(base + 6 + plain.size());
    uint8_t* b = out.data() + base;
    const size_t n = plain.size() + 6;
    Put16(b + 4, static_cast<uint16_t>(plain.size()));
    std::copy(plain.begin(), plain.end(), b + 6);
    Put32(b, Fnv1a32({b + 4, n - 4}));
    // b[i] ^= b[i - 4] in ascending order: a running XOR in four lanes.
    uint32_t lane;
    std::memcpy(&lane, b, 4);
    size_t i = 4;
    for (; i + 4 <= n; i += 4) {
      uint32_t w;
      std::memcpy(&w, b + i, 4);
      lane ^= w;
      std::memcpy(b + i, &lane, 4);
    }
    for (; i < n; ++i) b[i] ^= b[i - 4];
  }
  Result<std::vector<uint8_t>> Open(ConstBytes, ConstBytes c) const override {
    const size_t n = c.size();
    if (n <= 5) return Fail(ErrInvalidAuth());
    // Unmasking from the top down reads only masked bytes: plain[i] =
    // c[i] ^ c[i - 4], independent per byte.
    uint8_t head[6];
    for (size_t i = 0; i < 6; ++i) head[i] = i < 4 ? c[i] : static_cast<uint8_t>(c[i] ^ c[i - 4]);
    if (Get16(head + 4) != n - 6) return Fail(ErrInvalidAuth());
    std::vector<uint8_t> out(n - 6);
    for (size_t i = 6; i < n; ++i) out[i - 6] = static_cast<uint8_t>(c[i] ^ c[i - 4]);
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 4; i < 6; ++i) h = (h ^ head[i]) * 16777619u;
    for (uint8_t v : out) h = (h ^ v) * 16777619u;
    if (h != Get32(head)) return Fail(ErrInvalidAuth());
    return out;
  }
};

class AesGcmSecurity final : public Security {
 public:
  explicit AesGcmSecurity(std::unique_ptr<crypto::Aead> aead) : aead_(std::move(aead)) {}
  size_t NonceSize() const override { return 12; }
  size_t Overhead() const override { return 16; }
  void Seal(std::vector<uint8_t>& out, ConstBytes nonce, ConstBytes plain) const override {
    const size_t base = out.size();
    out.resize(base + plain.size() + 16);
    std::lock_guard lock(mu_);
    aead_->Seal({out.data() + base, plain.size() + 16}, nonce, plain, {});
  }
  Result<std::vector<uint8_t>> Open(ConstBytes nonce, ConstBytes sealed) const override {
    if (sealed.size() < 16) return Fail(crypto::ErrOpen());
    std::vector<uint8_t> out(sealed.size() - 16);
    std::lock_guard lock(mu_);
    if (auto r = aead_->Open(out, nonce, sealed, {}); !r) return Fail(r.error());
    return out;
  }

 private:
  // The cipher object keeps scratch state; readers and writers of several
  // sessions share this one.
  mutable std::mutex mu_;
  std::unique_ptr<crypto::Aead> aead_;
};

uint16_t DrawSeed16() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return static_cast<uint16_t>(rng() >> 8);
}

}  // namespace

const Error& ErrInvalidAuth() {
  static const Error e("mkcp: invalid auth");
  return e;
}

uint16_t Conversation(const Segment& s) {
  return std::visit([](const auto& v) { return v.conv; }, s);
}

uint8_t CommandOf(const Segment& s) {
  if (std::holds_alternative<AckSegment>(s)) return kCommandAck;
  if (std::holds_alternative<DataSegment>(s)) return kCommandData;
  return std::get<CmdOnlySegment>(s).cmd;
}

size_t ByteSize(const Segment& s) {
  return std::visit([](const auto& v) { return v.ByteSize(); }, s);
}

void Serialize(const Segment& s, uint8_t* out) {
  if (const auto* d = std::get_if<DataSegment>(&s)) {
    Put16(out, d->conv);
    out[2] = kCommandData;
    out[3] = d->option;
    Put32(out + 4, d->timestamp);
    Put32(out + 8, d->number);
    Put32(out + 12, d->sending_next);
    Put16(out + 16, static_cast<uint16_t>(d->payload.size()));
    std::copy(d->payload.begin(), d->payload.end(), out + 18);
  } else if (const auto* a = std::get_if<AckSegment>(&s)) {
    Put16(out, a->conv);
    out[2] = kCommandAck;
    out[3] = a->option;
    Put32(out + 4, a->receiving_window);
    Put32(out + 8, a->receiving_next);
    Put32(out + 12, a->timestamp);
    out[16] = static_cast<uint8_t>(a->numbers.size());
    for (size_t i = 0; i < a->numbers.size(); ++i) Put32(out + 17 + 4 * i, a->numbers[i]);
  } else {
    const auto& c = std::get<CmdOnlySegment>(s);
    Put16(out, c.conv);
    out[2] = c.cmd;
    out[3] = c.option;
    Put32(out + 4, c.sending_next);
    Put32(out + 8, c.receiving_next);
    Put32(out + 12, c.peer_rto);
  }
}

std::vector<uint8_t> Serialize(const Segment& s) {
  std::vector<uint8_t> out(ByteSize(s));
  Serialize(s, out.data());
  return out;
}

std::optional<Parsed> ReadSegment(ConstBytes b) {
  if (b.size() < 4) return std::nullopt;
  const uint16_t conv = Get16(b.data());
  const uint8_t cmd = b[2], option = b[3];
  if (cmd == kCommandData) {
    if (b.size() < 18) return std::nullopt;
    const size_t n = Get16(b.data() + 16);
    if (b.size() < 18 + n) return std::nullopt;
    DataSegment d;
    d.conv = conv;
    d.option = option;
    d.timestamp = Get32(b.data() + 4);
    d.number = Get32(b.data() + 8);
    d.sending_next = Get32(b.data() + 12);
    d.payload.assign(b.begin() + 18, b.begin() + 18 + static_cast<std::ptrdiff_t>(n));
    return Parsed{std::move(d), b.subspan(18 + n)};
  }
  if (cmd == kCommandAck) {
    if (b.size() < 17) return std::nullopt;
    const size_t k = b[16];
    if (b.size() < 17 + 4 * k) return std::nullopt;
    AckSegment a;
    a.conv = conv;
    a.option = option;
    a.receiving_window = Get32(b.data() + 4);
    a.receiving_next = Get32(b.data() + 8);
    a.timestamp = Get32(b.data() + 12);
    a.numbers.reserve(k);
    for (size_t i = 0; i < k; ++i) a.numbers.push_back(Get32(b.data() + 17 + 4 * i));
    return Parsed{std::move(a), b.subspan(17 + 4 * k)};
  }
  if (b.size() < 16) return std::nullopt;
  CmdOnlySegment c;
  c.conv = conv;
  c.cmd = cmd;
  c.option = option;
  c.sending_next = Get32(b.data() + 4);
  c.receiving_next = Get32(b.data() + 8);
  c.peer_rto = Get32(b.data() + 12);
  return Parsed{c, b.subspan(16)};
}

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name, uint16_t seed16) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "utp") return std::make_unique<UtpHeader>(seed16);
  if (lower == "srtp") return std::make_unique<SrtpHeader>(seed16);
  if (lower == "dtls") return std::make_unique<DtlsHeader>(seed16);
  if (lower == "wechat" || lower == "wechat-video") return std::make_unique<WechatVideoHeader>(seed16);
  if (lower == "wireguard") return std::make_unique<WireguardHeader>();
  return std::make_unique<NoopHeader>();
}

std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name) {
  return NewPacketHeader(name, DrawSeed16());
}

std::shared_ptr<Security> NewSimpleAuthenticator() { return std::make_shared<SimpleAuthenticator>(); }

Result<std::shared_ptr<Security>> NewSecurity(std::string_view seed) {
  if (seed.empty()) return NewSimpleAuthenticator();
  auto digest =
      crypto::Hash(crypto::Digest::SHA256, {reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
  auto aead = crypto::NewAesGcm(ConstBytes(digest).first(16));
  if (!aead) return Fail(aead.error());
  return std::shared_ptr<Security>(std::make_shared<AesGcmSecurity>(std::move(*aead)));
}

Result<std::vector<uint8_t>> PacketWriter::Build(const Segment& s) {
  const size_t hs = header_->Size(), ns = security_->NonceSize();
  std::vector<uint8_t> plain = Serialize(s);
  std::vector<uint8_t> out(hs + ns);
  out.reserve(hs + ns + plain.size() + security_->Overhead());
  header_->Serialize(out.data());
  if (ns > 0) {
    // Never seal under a nonce that is not fresh.
    if (auto r = crypto::RandomFill({out.data() + hs, ns}); !r) return Fail(r.error());
  }
  std::vector<uint8_t> nonce(out.begin() + static_cast<std::ptrdiff_t>(hs), out.end());
  security_->Seal(out, nonce, plain);
  return out;
}

std::vector<Segment> PacketReader::Read(ConstBytes datagram) const {
  std::vector<Segment> segs;
  if (header_size_ >= datagram.size()) return segs;
  ConstBytes rest = datagram.subspan(header_size_);
  const size_t ns = security_->NonceSize();
  if (ns + security_->Overhead() >= rest.size()) return segs;
  auto plain = security_->Open(rest.first(ns), rest.subspan(ns));
  if (!plain) return segs;
  ConstBytes b(*plain);
  while (!b.empty()) {
    auto p = ReadSegment(b);
    if (!p) break;
    segs.push_back(std::move(p->segment));
    b = p->rest;
  }
  return segs;
}

}  // namespace zarvo::mkcp
