#include "engine/transport/mieru/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "engine/common/text/format.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"

namespace zarvo::mieru {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint32_t RandomU32() {
  uint8_t b[4];
  (void)crypto::RandomFill(b);
  return U32(b);
}

// A number in [0, max].
size_t RandomUpTo(size_t max) { return max == 0 ? 0 : RandomU32() % (max + 1); }

}  // namespace

bool IsSessionType(ProtocolType t) { return static_cast<uint8_t>(t) <= 5; }
bool IsDataType(ProtocolType t) {
  const auto v = static_cast<uint8_t>(t);
  return v >= 6 && v <= 9;
}

std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username) {
  std::vector<uint8_t> in(password.begin(), password.end());
  in.push_back(0);
  in.insert(in.end(), username.begin(), username.end());
  auto h = crypto::Hash(crypto::Digest::SHA256, in);
  std::array<uint8_t, 32> out{};
  std::copy_n(h.begin(), 32, out.begin());
  return out;
}

int64_t RoundedTime(int64_t unixSeconds) {
  const int64_t q = unixSeconds >= 0 ? (unixSeconds + 30) / 60 : -((-unixSeconds + 29) / 60);
  return q * 60;
}

std::array<uint8_t, 32> TimeSalt(int64_t rounded) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(rounded) >> (56 - 8 * i));
  auto h = crypto::Hash(crypto::Digest::SHA256, b);
  std::array<uint8_t, 32> out{};
  std::copy_n(h.begin(), 32, out.begin());
  return out;
}

std::array<uint8_t, kKeySize> DeriveKey(ConstBytes hashedPassword, ConstBytes salt) {
  std::array<uint8_t, kKeySize> out{};
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(hashedPassword.data()),
                    static_cast<int>(hashedPassword.size()), salt.data(), static_cast<int>(salt.size()),
                    kKeyIterations, EVP_sha256(), static_cast<int>(out.size()), out.data());
  return out;
}

std::array<uint8_t, kKeySize> UserKey(std::string_view username, std::string_view password,
                                      int64_t unixSeconds) {
  const auto hp = HashPassword(password, username);
  const auto salt = TimeSalt(RoundedTime(unixSeconds));
  return DeriveKey(hp, salt);
}

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m) {
  std::array<uint8_t, kMetadataSize> b{};
  b[0] = static_cast<uint8_t>(m.type);
  PutU32(&b[2], m.timestamp);
  PutU32(&b[6], m.sessionID);
  PutU32(&b[10], m.seq);
  if (IsSessionType(m.type)) {
    b[14] = m.status;
    PutU16(&b[15], m.payloadLen);
    b[17] = m.suffixLen;
  } else {
    PutU32(&b[14], m.unAckSeq);
    PutU16(&b[18], m.window);
    b[20] = m.fragment;
    b[21] = m.prefixLen;
    PutU16(&b[22], m.payloadLen);
    b[24] = m.suffixLen;
  }
  return b;
}

Result<Metadata> DecodeMetadata(ConstBytes b) {
  if (b.size() != kMetadataSize) return Fail(Error("mieru: metadata is not 32 bytes"));
  if (b[0] > 9) return Fail(Error(text::Sprintf("mieru: unknown protocol type %d", b[0])));
  Metadata m;
  m.type = static_cast<ProtocolType>(b[0]);
  m.timestamp = U32(&b[2]);
  m.sessionID = U32(&b[6]);
  m.seq = U32(&b[10]);
  if (IsSessionType(m.type)) {
    m.status = b[14];
    m.payloadLen = U16(&b[15]);
    m.suffixLen = b[17];
    if (m.payloadLen > kMaxSessionPayload) return Fail(Error("mieru: session payload too long"));
  } else {
    m.unAckSeq = U32(&b[14]);
    m.window = U16(&b[18]);
    m.fragment = b[20];
    m.prefixLen = b[21];
    m.payloadLen = U16(&b[22]);
    m.suffixLen = b[24];
    if (m.payloadLen > kMaxDataPayload) return Fail(Error("mieru: data payload too long"));
  }
  return m;
}

Cipher::Cipher(ConstBytes key, ConstBytes nonce) {
  auto a = crypto::NewAesGcm(key);
  if (a) aead_ = std::move(*a);
  std::copy_n(nonce.begin(), std::min(nonce.size(), kNonceSize), nonce_.begin());
}

void Cipher::Step() {
  for (int i = kNonceSize - 1; i >= 0; --i)
    if (++nonce_[i] != 0) break;
}

void Cipher::Seal(Bytes out, ConstBytes in) {
  aead_->Seal(out, nonce_, in, {});
  Step();
}

Result<void> Cipher::Open(Bytes out, ConstBytes in) {
  if (in.size() < kTagSize) return Fail(crypto::ErrOpen());
  auto r = aead_->Open(out, nonce_, in, {});
  if (!r) return r;
  Step();
  return {};
}

namespace {

void AppendPadding(std::vector<uint8_t>& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  if (n) (void)crypto::RandomFill(Bytes(out.data() + at, n));
}

void PrepareLengths(Metadata& md, size_t payload, size_t prefixLen, size_t suffixLen) {
  md.payloadLen = static_cast<uint16_t>(payload);
  md.suffixLen = static_cast<uint8_t>(std::min(suffixLen, kMaxPadding));
  md.prefixLen = IsDataType(md.type) ? static_cast<uint8_t>(std::min(prefixLen, kMaxPadding)) : 0;
}

}  // namespace

std::vector<uint8_t> SealSegment(Cipher& c, Metadata md, ConstBytes payload, size_t prefixLen,
                                 size_t suffixLen) {
  PrepareLengths(md, payload.size(), prefixLen, suffixLen);
  const auto plain = EncodeMetadata(md);
  std::vector<uint8_t> out(kSealedMetadataSize);
  c.Seal(out, plain);
  AppendPadding(out, md.prefixLen);
  if (!payload.empty()) {
    const size_t at = out.size();
    out.resize(at + payload.size() + kTagSize);
    c.Seal(Bytes(out.data() + at, payload.size() + kTagSize), payload);
  }
  AppendPadding(out, md.suffixLen);
  return out;
}

Result<std::optional<Segment>> SegmentReader::Next() {
  if (!md_) {
    if (Buffered() < kSealedMetadataSize) return std::optional<Segment>();
    std::array<uint8_t, kMetadataSize> plain{};
    if (auto r = c_->Open(plain, ConstBytes(buf_.data() + off_, kSealedMetadataSize)); !r)
      return Fail(r.error());
    auto md = DecodeMetadata(plain);
    if (!md) return Fail(md.error());
    off_ += kSealedMetadataSize;
    md_ = *md;
  }
  const size_t body = md_->payloadLen ? md_->payloadLen + kTagSize : 0;
  const size_t need = md_->prefixLen + body + md_->suffixLen;
  if (Buffered() < need) return std::optional<Segment>();
  Segment s;
  s.md = *md_;
  if (body) {
    s.payload.resize(md_->payloadLen);
    if (auto r = c_->Open(s.payload, ConstBytes(buf_.data() + off_ + md_->prefixLen, body)); !r)
      return Fail(r.error());
  }
  off_ += need;
  md_.reset();
  if (off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  return std::optional<Segment>(std::move(s));
}

std::vector<uint8_t> SealDatagram(ConstBytes key, ConstBytes nonce, Metadata md, ConstBytes payload,
                                  size_t prefixLen, size_t suffixLen) {
  Cipher c(key, nonce);
  std::vector<uint8_t> out(nonce.begin(), nonce.end());
  auto seg = SealSegment(c, md, payload, prefixLen, suffixLen);
  out.insert(out.end(), seg.begin(), seg.end());
  return out;
}

Result<Segment> OpenDatagram(ConstBytes key, ConstBytes d) {
  if (d.size() < kNonceSize + kSealedMetadataSize) return Fail(Error("mieru: datagram too short"));
  SegmentReader r(std::make_unique<Cipher>(key, d.first(kNonceSize)));
  r.Feed(d.subspan(kNonceSize));
  auto s = r.Next();
  if (!s) return Fail(s.error());
  if (!*s) return Fail(Error("mieru: datagram too short"));
  if (r.Buffered() != 0) return Fail(Error("mieru: trailing bytes in datagram"));
  return std::move(**s);
}

// ---- traffic pattern: a minimal protobuf reader and writer ----

namespace {

struct PbReader {
  ConstBytes b;
  size_t off = 0;
  bool Done() const { return off >= b.size(); }
  Result<uint64_t> Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (off >= b.size()) return Fail(Error("unexpected EOF"));
      const uint8_t c = b[off++];
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if (!(c & 0x80)) return v;
    }
    return Fail(Error("proto: integer overflow"));
  }
  Result<ConstBytes> Bytes() {
    auto n = Varint();
    if (!n) return Fail(n.error());
    if (*n > b.size() - off) return Fail(Error("unexpected EOF"));
    ConstBytes out = b.subspan(off, *n);
    off += *n;
    return out;
  }
  // Skips a field of an unknown number.
  Result<void> Skip(int wire) {
    switch (wire) {
      case 0:
        if (auto v = Varint(); !v) return Fail(v.error());
        return {};
      case 1:
      case 5: {
        const size_t n = wire == 1 ? 8 : 4;
        if (b.size() - off < n) return Fail(Error("unexpected EOF"));
        off += n;
        return {};
      }
      case 2:
        if (auto v = Bytes(); !v) return Fail(v.error());
        return {};
      default:
        return Fail(
            Error(text::Sprintf("proto: cannot parse invalid wire-format data (wire type %d)", wire)));
    }
  }
};

// Calls f(field, wire, reader) for each field; f handles what it knows
// and returns false to have the field skipped.
template <typename F>
Result<void> ForEachField(ConstBytes b, F f) {
  PbReader r{b};
  while (!r.Done()) {
    auto tag = r.Varint();
    if (!tag) return Fail(tag.error());
    const int field = static_cast<int>(*tag >> 3);
    const int wire = static_cast<int>(*tag & 7);
    if (field == 0) return Fail(Error("proto: invalid field number"));
    auto handled = f(field, wire, r);
    if (!handled) return Fail(handled.error());
    if (!*handled)
      if (auto s = r.Skip(wire); !s) return s;
  }
  return {};
}

Result<bool> ReadInt(int wire, PbReader& r, int32_t* out) {
  if (wire != 0) return false;
  auto v = r.Varint();
  if (!v) return Fail(v.error());
  *out = static_cast<int32_t>(static_cast<uint32_t>(*v));
  return true;
}

Result<bool> ReadBool(int wire, PbReader& r, bool* out) {
  if (wire != 0) return false;
  auto v = r.Varint();
  if (!v) return Fail(v.error());
  *out = *v != 0;
  return true;
}

void PutVarint(std::vector<uint8_t>& o, uint64_t v) {
  while (v >= 0x80) {
    o.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  o.push_back(static_cast<uint8_t>(v));
}
void PutIntField(std::vector<uint8_t>& o, int field, int32_t v) {
  if (v == 0) return;
  PutVarint(o, static_cast<uint64_t>(field) << 3);
  PutVarint(o, static_cast<uint64_t>(static_cast<int64_t>(v)));
}
void PutBytesField(std::vector<uint8_t>& o, int field, ConstBytes b) {
  PutVarint(o, static_cast<uint64_t>(field) << 3 | 2);
  PutVarint(o, b.size());
  o.insert(o.end(), b.begin(), b.end());
}

Result<std::vector<uint8_t>> HexBytes(std::string_view s) {
  if (s.size() % 2) return Fail(Error("encoding/hex: odd length hex string"));
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Error("encoding/hex: invalid byte"));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// Standard Base64 with padding, strictly.
Result<std::string> DecodeBase64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4)
    return Fail(Error("illegal base64 data at input byte " + std::to_string(s.size() / 4 * 4)));
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = s[i + j];
      const bool last = i + 4 == s.size();
      if (c == '=' && last && j >= 2 && (j == 3 || s[i + 3] == '=')) {
        v[j] = 0;
        ++pad;
        continue;
      }
      v[j] = pad ? -1 : val(c);
      if (v[j] < 0) return Fail(Error("illegal base64 data at input byte " + std::to_string(i + j)));
    }
    const uint32_t w = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(static_cast<char>(w >> 16));
    if (pad < 2) out.push_back(static_cast<char>(w >> 8));
    if (pad < 1) out.push_back(static_cast<char>(w));
  }
  return out;
}

}  // namespace

Result<TrafficPattern> DecodeTrafficPattern(std::string_view textIn) {
  TrafficPattern p;
  if (textIn.empty()) return p;
  auto raw = DecodeBase64(textIn);
  if (!raw) return Fail(raw.error());
  p.empty = false;
  const ConstBytes b(reinterpret_cast<const uint8_t*>(raw->data()), raw->size());
  auto top = ForEachField(b, [&](int field, int wire, PbReader& r) -> Result<bool> {
    switch (field) {
      case 1: {
        int32_t v = 0;
        auto ok = ReadInt(wire, r, &v);
        if (ok && *ok) p.seed = v;
        return ok;
      }
      case 2:
        return ReadBool(wire, r, &p.unlockAll);
      case 3:
      case 4:
      case 5: {
        if (wire != 2) return false;
        auto sub = r.Bytes();
        if (!sub) return Fail(sub.error());
        Result<void> in;
        if (field == 3) {
          in = ForEachField(*sub, [&](int f, int w, PbReader& s) -> Result<bool> {
            if (f == 1) return ReadBool(w, s, &p.tcpFragment.enable);
            if (f == 2) return ReadInt(w, s, &p.tcpFragment.maxSleepMs);
            return false;
          });
        } else if (field == 4) {
          in = ForEachField(*sub, [&](int f, int w, PbReader& s) -> Result<bool> {
            if (f == 1) {
              int32_t t = 0;
              auto ok = ReadInt(w, s, &t);
              if (ok && *ok) p.nonce.type = static_cast<NonceType>(t);
              return ok;
            }
            if (f == 2) return ReadBool(w, s, &p.nonce.applyToAllUDPPacket);
            if (f == 3) return ReadInt(w, s, &p.nonce.minLen);
            if (f == 4) return ReadInt(w, s, &p.nonce.maxLen);
            if (f == 5 && w == 2) {
              auto str = s.Bytes();
              if (!str) return Fail(str.error());
              p.nonce.customHexStrings.emplace_back(str->begin(), str->end());
              return true;
            }
            return false;
          });
        } else {
          in = ForEachField(*sub, [&](int f, int w, PbReader& s) -> Result<bool> {
            if (f == 1) return ReadInt(w, s, &p.padding.maxMiddle);
            if (f == 2) return ReadInt(w, s, &p.padding.maxEnd);
            return false;
          });
        }
        if (!in) return Fail(in.error());
        return true;
      }
      default:
        return false;
    }
  });
  if (!top) return Fail(top.error());
  return p;
}

Result<void> ValidateTrafficPattern(const TrafficPattern& p) {
  if (p.tcpFragment.maxSleepMs < 0 || p.tcpFragment.maxSleepMs > 100)
    return Fail(
        Error(text::Sprintf("TCP fragment max sleep %d is out of range [0, 100]", p.tcpFragment.maxSleepMs)));
  const int t = static_cast<int>(p.nonce.type);
  if (t < 0 || t > 4) return Fail(Error(text::Sprintf("unknown nonce type %d", t)));
  if (p.nonce.minLen < 0 || p.nonce.minLen > 12)
    return Fail(Error(text::Sprintf("nonce min length %d is out of range [0, 12]", p.nonce.minLen)));
  if (p.nonce.maxLen < 0 || p.nonce.maxLen > 12)
    return Fail(Error(text::Sprintf("nonce max length %d is out of range [0, 12]", p.nonce.maxLen)));
  if (p.nonce.minLen > p.nonce.maxLen)
    return Fail(Error(
        text::Sprintf("nonce min length %d is greater than max length %d", p.nonce.minLen, p.nonce.maxLen)));
  for (const auto& h : p.nonce.customHexStrings) {
    auto b = HexBytes(h);
    if (!b) return Fail(text::Errorf("invalid custom hex string %q: %w", h, b.error()));
    if (b->size() > 12) return Fail(Error(text::Sprintf("custom hex string %q is longer than 12 bytes", h)));
  }
  if (p.nonce.type == NonceType::kFixed && p.nonce.customHexStrings.empty())
    return Fail(Error("fixed nonce type requires custom hex strings"));
  if (p.padding.maxMiddle < 0 || p.padding.maxMiddle > 255)
    return Fail(Error(text::Sprintf("padding max middle %d is out of range [0, 255]", p.padding.maxMiddle)));
  if (p.padding.maxEnd < 0 || p.padding.maxEnd > 255)
    return Fail(Error(text::Sprintf("padding max end %d is out of range [0, 255]", p.padding.maxEnd)));
  return {};
}

std::string EncodeTrafficPattern(const TrafficPattern& p) {
  std::vector<uint8_t> o;
  if (p.seed) {
    PutVarint(o, 1 << 3);
    PutVarint(o, static_cast<uint64_t>(static_cast<int64_t>(*p.seed)));
  }
  PutIntField(o, 2, p.unlockAll ? 1 : 0);
  std::vector<uint8_t> frag, nonce, pad;
  PutIntField(frag, 1, p.tcpFragment.enable ? 1 : 0);
  PutIntField(frag, 2, p.tcpFragment.maxSleepMs);
  PutIntField(nonce, 1, static_cast<int32_t>(p.nonce.type));
  PutIntField(nonce, 2, p.nonce.applyToAllUDPPacket ? 1 : 0);
  PutIntField(nonce, 3, p.nonce.minLen);
  PutIntField(nonce, 4, p.nonce.maxLen);
  for (const auto& h : p.nonce.customHexStrings)
    PutBytesField(nonce, 5, ConstBytes(reinterpret_cast<const uint8_t*>(h.data()), h.size()));
  PutIntField(pad, 1, p.padding.maxMiddle);
  PutIntField(pad, 2, p.padding.maxEnd);
  if (!frag.empty()) PutBytesField(o, 3, frag);
  if (!nonce.empty()) PutBytesField(o, 4, nonce);
  if (!pad.empty()) PutBytesField(o, 5, pad);
  std::string out(4 * ((o.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), o.data(), static_cast<int>(o.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {
std::array<uint8_t, 4> Hint(ConstBytes nonce, std::string_view username) {
  std::vector<uint8_t> in(username.begin(), username.end());
  in.insert(in.end(), nonce.begin(), nonce.begin() + 8);
  auto h = crypto::Hash(crypto::Digest::SHA256, in);
  return {h[0], h[1], h[2], h[3]};
}
}  // namespace

std::array<uint8_t, kNonceSize> NewNonce(const TrafficPattern& p, std::string_view username) {
  std::array<uint8_t, kNonceSize> n{};
  (void)crypto::RandomFill(n);
  const int lo = std::clamp(p.nonce.minLen, 0, 12);
  const int hi = std::clamp(p.nonce.maxLen, lo, 12);
  const size_t len = static_cast<size_t>(lo) + RandomUpTo(static_cast<size_t>(hi - lo));
  size_t covered = 0;  // leading bytes the pattern decides
  switch (p.nonce.type) {
    case NonceType::kPrintable:
      covered = len;
      for (size_t i = 0; i < len; ++i) n[i] = static_cast<uint8_t>(0x20 + n[i] % 95);
      break;
    case NonceType::kPrintableSubset: {
      covered = len;
      static constexpr std::string_view kSet =
          "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
      for (size_t i = 0; i < len; ++i) n[i] = static_cast<uint8_t>(kSet[n[i] % kSet.size()]);
      break;
    }
    case NonceType::kFixed:
      if (!p.nonce.customHexStrings.empty()) {
        auto b = HexBytes(p.nonce.customHexStrings[RandomUpTo(p.nonce.customHexStrings.size() - 1)]);
        if (b) {
          covered = std::min(b->size(), n.size());
          std::copy_n(b->begin(), covered, n.begin());
        }
      }
      break;
    default:
      break;
  }
  if (covered <= 8) {
    const auto h = Hint(n, username);
    std::copy(h.begin(), h.end(), n.begin() + 8);
  }
  return n;
}

bool HintMatches(ConstBytes nonce, std::string_view username) {
  if (nonce.size() != kNonceSize) return false;
  const auto h = Hint(nonce, username);
  return std::equal(h.begin(), h.end(), nonce.begin() + 8);
}

std::vector<uint8_t> EncodeRequest(const Request& r) {
  // The SOCKS5 form: version, command, reserved, then the address (a name
  // after its length, at most 255 bytes of it; an IPv6 or IPv4 address;
  // 0.0.0.0 without either) and the port, in a buffer of its size.
  static constexpr uint8_t kNoIP[4] = {};
  uint8_t type = 1;
  ConstBytes addr(kNoIP);
  if (!r.domain.empty()) {
    type = 3;
    addr = ConstBytes(reinterpret_cast<const uint8_t*>(r.domain.data()), std::min<size_t>(r.domain.size(), 255));
  } else if (r.ip.size() == 16) {
    type = 4;
    addr = r.ip;
  } else if (r.ip.size() == 4) {
    addr = r.ip;
  }
  const size_t named = type == 3 ? 1 : 0;
  std::vector<uint8_t> o(4 + named + addr.size() + 2);
  o[0] = 5;
  o[1] = r.command;
  o[2] = 0;
  o[3] = type;
  if (named) o[4] = static_cast<uint8_t>(addr.size());
  std::copy(addr.begin(), addr.end(), o.begin() + 4 + named);
  o[o.size() - 2] = static_cast<uint8_t>(r.port >> 8);
  o[o.size() - 1] = static_cast<uint8_t>(r.port);
  return o;
}

Result<Request> DecodeRequest(ConstBytes b) {
  const Error bad("mieru: malformed request");
  if (b.size() < 4 || b[0] != 5 || b[2] != 0) return Fail(bad);
  Request r;
  r.command = b[1];
  size_t off = 4;
  switch (b[3]) {
    case 1:
    case 4: {
      const size_t n = b[3] == 1 ? 4 : 16;
      if (b.size() < off + n) return Fail(bad);
      r.ip.assign(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(n));
      off += n;
      break;
    }
    case 3: {
      if (b.size() < 5) return Fail(bad);
      const size_t n = b[4];
      if (n == 0 || b.size() < 5 + n) return Fail(bad);
      r.domain.assign(b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(n));
      off = 5 + n;
      break;
    }
    default:
      return Fail(bad);
  }
  if (b.size() != off + 2) return Fail(bad);
  r.port = U16(&b[off]);
  return r;
}

std::vector<uint8_t> EncodeReply(uint8_t rep) { return {5, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

}  // namespace zarvo::mieru
