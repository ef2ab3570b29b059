/*
 * Cuts payload into length-prefixed chunks and opens them again, for one direction of a flow.
 * Writer and reader build matching state from the same parameters, then advance it with the data:
 * the mask stream, the nonce counters and the CFB stream. Chunks must therefore be handled once
 * each and in order, or the two ends drift apart. The writer emits a whole chunk at a time, while
 * the reader alternates between a length step and a payload step.
 */
#include "engine/transport/vmess/protocol/body.h"

#include <cstring>

#include "lib/crypto/aeads.h"
#include "lib/crypto/random.h"

namespace zarvo::vmessproto {

namespace {

constexpr std::string_view kAuthLenSalt = "auth_len";
constexpr size_t kTag = 16;
constexpr size_t kFnvSize = 4;

bool IsAEAD(Security s) { return s == Security::kAes128Gcm || s == Security::kChacha20Poly1305; }

// ChaCha20-Poly1305 takes 32 bytes: MD5 of the key, then MD5 of that.
std::array<uint8_t, 32> ChachaKey(const Key16& k) {
  Key16 a = Md5(k);
  Key16 b = Md5(a);
  std::array<uint8_t, 32> out;
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

std::unique_ptr<crypto::Aead> NewBodyAead(Security s, const Key16& key) {
  if (s == Security::kChacha20Poly1305) return std::move(*crypto::NewChaCha20Poly1305(ChachaKey(key)));
  return std::move(*crypto::NewAesGcm(key));
}

// The nonce of chunk `count`: the count big-endian, then bytes 2..12 of the IV.
void ChunkNonce(std::array<uint8_t, 12>& n, const Key16& iv, uint16_t count) {
  std::memcpy(n.data(), iv.data(), 12);
  // Written after the copy, over the first two IV bytes: chunk 258 gets 1 and 2 there.
  n[0] = static_cast<uint8_t>(count >> 8);
  n[1] = static_cast<uint8_t>(count);
}

// What reader and writer share: ciphers, the masking stream and counters.
struct Common {
  explicit Common(const BodyParams& p)
      : security(p.security),
        chunked((p.option & kOptionChunkStream) != 0),
        masking((p.option & kOptionChunkMasking) != 0),
        auth_len((p.option & kOptionAuthenticatedLength) != 0 && p.security != Security::kLegacy),
        iv(p.iv) {
    // Padding lengths are drawn from shake, which exists only with masking and without an
    // authenticated length. Dropping either condition would make Chunk and Feed read an empty
    // optional.
    padding = (p.option & kOptionGlobalPadding) != 0 && masking && !auth_len &&
              !(security == Security::kNone && !p.packet);
    if (IsAEAD(security)) aead = NewBodyAead(security, p.key);
    if (auth_len) {
      // Lengths and payloads both build nonces from the same IV and from counts starting at 0, so
      // the lengths need a key of their own. With kNone the payload stays plain but the length is
      // still sealed, with AES-128-GCM.
      Key16 k = KDF16(p.key, {AsBytes(kAuthLenSalt)});
      len_aead = NewBodyAead(IsAEAD(security) ? security : Security::kAes128Gcm, k);
    }
    if (masking && !auth_len) shake.emplace(p.iv);
    if (security == Security::kLegacy && !p.cipher_outside)
      cfb = std::make_unique<AesCfb>(p.key, p.iv, false);
  }
  size_t Overhead() const { return aead ? kTag : security == Security::kLegacy ? kFnvSize : 0; }
  size_t SizeBytes() const { return auth_len ? 2 + kTag : 2; }

  Security security;
  bool chunked, masking, auth_len, padding = false;
  Key16 iv;
  std::unique_ptr<crypto::Aead> aead, len_aead;
  std::optional<Shake128Stream> shake;
  std::unique_ptr<AesCfb> cfb;
  uint16_t count = 0, len_count = 0;
  std::array<uint8_t, 12> nonce{};
};

}  // namespace

const Error& ErrChunkSize() {
  static const Error e("vmess: invalid chunk size");
  return e;
}

Result<void> CheckBodyParams(const BodyParams& p) {
  switch (p.security) {
    case Security::kLegacy:
    case Security::kAes128Gcm:
    case Security::kChacha20Poly1305:
    case Security::kNone:
      return {};
    default:
      // kZero ends up here too, so it has to be mapped to kNone beforehand. The reader and writer
      // constructors do not run this check themselves.
      return Fail(ErrUnsupportedSecurity());
  }
}

// ---- writer ----

struct BodyWriter::State : Common {
  explicit State(const BodyParams& p) : Common(p) {
    // The legacy stream is encrypted, not decrypted, on this side.
    if (security == Security::kLegacy && !p.cipher_outside) cfb = std::make_unique<AesCfb>(p.key, p.iv, true);
  }
  // Padding bytes come from a block of system randomness drawn ahead, each
  // byte used once: one draw serves many chunks.
  void FillPadding(uint8_t* p, size_t n) {
    // Leftover bytes too few for the request are dropped. A request is at most 63 bytes, so one
    // refill is enough.
    if (random_at + n > random.size()) {
      (void)crypto::RandomFill(random);
      random_at = 0;
    }
    std::memcpy(p, random.data() + random_at, n);
    random_at += n;
  }
  std::array<uint8_t, 2048> random;
  // Starting at the end makes the first padded chunk trigger the first draw.
  size_t random_at = random.size();
};

BodyWriter::BodyWriter(const BodyParams& p) : s_(std::make_unique<State>(p)) {}
BodyWriter::~BodyWriter() = default;
BodyWriter::BodyWriter(BodyWriter&&) noexcept = default;

bool BodyWriter::Chunked() const { return s_->chunked; }

size_t BodyWriter::MaxPacket() const {
  if (!s_->chunked) return 65535;
  // Keeps the chunk size within its 16-bit field: a padded AEAD chunk carries at most 65535 - 16 -
  // 64 = 65455 bytes.
  return 65535 - s_->Overhead() - (s_->padding ? 64 : 0);
}

size_t BodyWriter::MaxChunk(size_t payload) const {
  return s_->SizeBytes() + payload + s_->Overhead() + (s_->padding ? 63 : 0);
}

size_t BodyWriter::Chunk(ConstBytes payload, uint8_t* out) {
  State& s = *s_;
  // The padding length must leave the mask stream before the length mask does, because Feed draws
  // them in that order.
  const size_t pad = s.padding ? s.shake->Next16() % 64 : 0;
  const size_t size = payload.size() + s.Overhead() + pad;
  const size_t total = s.SizeBytes() + size;
  uint8_t* p = out;
  if (s.auth_len) {
    // With kNone the size can be below the tag length and wraps: 10 is sealed as 65530, and Feed
    // adds 16 to get 10 again.
    const uint16_t v = static_cast<uint16_t>(size - kTag);
    uint8_t len[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    ChunkNonce(s.nonce, s.iv, s.len_count++);
    s.len_aead->Seal(Bytes(p, 2 + kTag), s.nonce, len, {});
  } else {
    uint16_t v = static_cast<uint16_t>(size);
    if (s.masking) v ^= s.shake->Next16();
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  p += s.SizeBytes();
  if (s.aead) {
    ChunkNonce(s.nonce, s.iv, s.count++);
    // Sealed straight from the caller's bytes (they never lie in out).
    s.aead->Seal(Bytes(p, payload.size() + kTag), s.nonce, payload, {});
  } else if (s.security == Security::kLegacy) {
    // The checksum covers the payload alone and precedes it, high byte first, as Feed reads it.
    const uint32_t h = Fnv1a32(payload);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(h >> (24 - 8 * i));
    if (!payload.empty()) std::memcpy(p + 4, payload.data(), payload.size());
  } else if (!payload.empty()) {
    std::memcpy(p, payload.data(), payload.size());
  }
  // Padding follows the sealed payload or checksum and is not covered by either; Feed cuts it off
  // by its length.
  if (pad > 0) s.FillPadding(p + size - pad, pad);
  // Runs last because the cipher covers length, checksum and payload alike, and its stream
  // continues into the next chunk.
  if (s.cfb) s.cfb->Apply(Bytes(out, total));
  return total;
}

size_t BodyWriter::MaxWriteSize(size_t n, bool packet) const {
  if (!s_->chunked) return n;
  if (packet) return MaxChunk(std::min(n, MaxPacket()));
  // Rounds up: 20000 bytes need 3 chunks, so with AES-GCM and no padding or sealed length the
  // bound is 20000 + 3 * 18 = 20054. Zero bytes need no chunk.
  const size_t chunks = (n + kMaxChunkPayload - 1) / kMaxChunkPayload;
  return n + chunks * MaxChunk(0);
}

size_t BodyWriter::WriteTo(ConstBytes payload, Bytes out, bool packet) {
  State& s = *s_;
  if (!s.chunked) {
    if (!payload.empty()) std::memcpy(out.data(), payload.data(), payload.size());
    if (s.cfb) s.cfb->Apply(out.first(payload.size()));
    return payload.size();
  }
  // Payload beyond MaxPacket() is dropped, not carried into another chunk. An empty packet still
  // yields a chunk, which a reader takes as the end of the stream, whereas the loop below writes
  // nothing for empty input.
  if (packet) return Chunk(payload.first(std::min(payload.size(), MaxPacket())), out.data());
  size_t at = 0;
  while (!payload.empty()) {
    const size_t n = std::min(payload.size(), kMaxChunkPayload);
    at += Chunk(payload.first(n), out.data() + at);
    payload = payload.subspan(n);
  }
  return at;
}

void BodyWriter::Write(ConstBytes payload, std::vector<uint8_t>& out, bool packet) {
  const size_t start = out.size();
  // Grows to the upper bound, then trims to what was written. The payload must not point into out,
  // since this resize may move the buffer.
  out.resize(start + MaxWriteSize(payload.size(), packet));
  out.resize(start + WriteTo(payload, Bytes(out.data() + start, out.size() - start), packet));
}

void BodyWriter::WriteEnd(std::vector<uint8_t>& out) {
  if (!s_->chunked) return;
  const size_t start = out.size();
  out.resize(start + MaxChunk(0));
  out.resize(start + Chunk({}, out.data() + start));
}

// ---- reader ----

struct BodyReader::State : Common {
  explicit State(const BodyParams& p) : Common(p) {}
  // Selects what the next Feed expects. While it is true, size holds the byte count after the
  // length field, including tag or checksum and padding.
  bool in_payload = false;
  size_t size = 0, pad = 0;
  bool eof = false;
  std::optional<Error> failed;
};

BodyReader::BodyReader(const BodyParams& p) : s_(std::make_unique<State>(p)) {}
BodyReader::~BodyReader() = default;
BodyReader::BodyReader(BodyReader&&) noexcept = default;

size_t BodyReader::Need() const {
  const State& s = *s_;
  if (!s.chunked) return 0;
  // Never 0 for a chunked body, as Feed accepts only sizes above overhead plus padding; callers
  // can thus take 0 to mean a bare stream.
  return s.in_payload ? s.size : s.SizeBytes();
}

bool BodyReader::AtLength() const { return !s_->in_payload; }

Result<std::optional<ConstBytes>> BodyReader::Feed(Bytes in) { return Feed(in, {}); }

Result<std::optional<ConstBytes>> BodyReader::Feed(Bytes in, Bytes out) {
  State& s = *s_;
  if (s.failed) return Fail(*s.failed);
  if (s.eof) return std::optional<ConstBytes>();
  if (s.cfb) s.cfb->Apply(in);
  if (!s.chunked) return std::optional<ConstBytes>(in);
  // The CFB stream has already moved over these bytes, so a wrong count cannot be retried and the
  // error is kept.
  if (in.size() != Need()) return Fail(*(s.failed = ErrChunkSize()));
  if (!s.in_payload) {
    s.pad = s.padding ? s.shake->Next16() % 64 : 0;
    size_t size;
    if (s.auth_len) {
      ChunkNonce(s.nonce, s.iv, s.len_count++);
      uint8_t len[2];
      if (auto r = s.len_aead->Open(len, s.nonce, in, {}); !r) return Fail(*(s.failed = r.error()));
      // The sealed value is the size less the tag, in 16-bit arithmetic.
      size = static_cast<uint16_t>((len[0] << 8 | len[1]) + kTag);
    } else {
      uint16_t v = static_cast<uint16_t>(in[0] << 8 | in[1]);
      if (s.masking) v ^= s.shake->Next16();
      size = v;
    }
    // Also keeps the subtractions in the payload step from going below zero.
    if (size < s.Overhead() + s.pad) return Fail(*(s.failed = ErrChunkSize()));
    // No payload means the end: with a 16-byte tag and 5 bytes of padding, a size of 21. The
    // reader stops at the length and does not ask for the bytes after it.
    if (size == s.Overhead() + s.pad) {
      s.eof = true;
      return std::optional<ConstBytes>();
    }
    s.size = size;
    s.in_payload = true;
    // An empty view says "carry on with the payload", while the empty optional above says EOF;
    // BodyConn::Read depends on the difference.
    return std::optional<ConstBytes>(ConstBytes());
  }
  s.in_payload = false;
  Bytes data = in.first(s.size - s.pad);
  if (s.aead) {
    ChunkNonce(s.nonce, s.iv, s.count++);
    const size_t n = data.size() - kTag;
    // At least one plaintext byte is left here, so the empty out of the one-argument Feed always
    // selects opening in place. The other securities ignore out and return a view into in.
    Bytes plain = out.size() >= n ? out.first(n) : data.first(n);
    if (auto r = s.aead->Open(plain, s.nonce, data, {}); !r) return Fail(*(s.failed = r.error()));
    return std::optional<ConstBytes>(plain);
  }
  if (s.security == Security::kLegacy) {
    const uint32_t want =
        uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    ConstBytes plain = data.subspan(kFnvSize);
    if (Fnv1a32(plain) != want) return Fail(*(s.failed = Error("vmess: invalid chunk checksum")));
    return std::optional<ConstBytes>(plain);
  }
  return std::optional<ConstBytes>(ConstBytes(data));
}

}  // namespace zarvo::vmessproto
