/*
 * Derives packet keys from traffic secrets and uses them to protect and unprotect packets in
 * place. InitialKeys, DeriveKeys and NextKeys all end in KeysWith, which fills one PacketKeys. A
 * sender calls SealPacket, which encrypts first and masks the header afterwards. A receiver goes
 * the other way: RemoveHeaderProtection must run first, because its result holds the packet number
 * and header length that OpenPayload needs. Cipher failures during setup or masking abort, while
 * packets that cannot be opened come back as errors.
 */
#include "lib/quic/protection.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"
#include "lib/quic/packet.h"
#include "lib/tls/tlsengine/keyschedule.h"

namespace zarvo::quic {

namespace {

crypto::Digest DigestOf(CipherSuite s) {
  return s == CipherSuite::Aes256Gcm ? crypto::Digest::SHA384 : crypto::Digest::SHA256;
}

// Serves both the AEAD key and the header protection key, which have the same length within a
// suite.
size_t KeyLen(CipherSuite s) { return s == CipherSuite::Aes128Gcm ? 16 : 32; }

struct VersionLabels {
  std::string_view key, iv, hp, ku;
};

const VersionLabels& LabelsOf(uint32_t version) {
  static constexpr VersionLabels kV1 = {"quic key", "quic iv", "quic hp", "quic ku"};
  static constexpr VersionLabels kV2 = {"quicv2 key", "quicv2 iv", "quicv2 hp", "quicv2 ku"};
  return version == kVersion2 ? kV2 : kV1;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The header-protection ciphers, fetched once (as lib/crypto does for the
// AEADs): EVP_aes_128_ecb() and its kin are fetched again by every
// EVP_EncryptInit_ex, which costs more than the key schedule. Fetched
// ciphers are immutable and shared read-only.
const EVP_CIPHER* Fetched(const char* name, const EVP_CIPHER* (*legacy)()) {
  // The fetch gives null when no provider offers the cipher; the built-in object then takes its
  // place. The fetched object is not freed, as the callers keep it in function statics for the
  // life of the process.
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c ? c : legacy();
}
const EVP_CIPHER* HpCipher(size_t key_size) {
  static const EVP_CIPHER* const aes128 = Fetched("AES-128-ECB", EVP_aes_128_ecb);
  static const EVP_CIPHER* const aes256 = Fetched("AES-256-ECB", EVP_aes_256_ecb);
  return key_size == 16 ? aes128 : aes256;
}
const EVP_CIPHER* HpChaCha20() {
  static const EVP_CIPHER* const c = Fetched("ChaCha20", EVP_chacha20);
  return c;
}

// The key schedule is set up once in the constructor, and each mask then costs one block
// encryption. ECB chains nothing between blocks, so a mask depends on the key and its sample
// alone. Mask is const but works in the object's context, and key phases share the object, so
// calls on it must not overlap.
class AesHeaderProtector final : public HeaderProtector {
 public:
  explicit AesHeaderProtector(ConstBytes key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), HpCipher(key.size()), nullptr, key.data(), nullptr) != 1)
      std::abort();
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  }
  std::array<uint8_t, 5> Mask(ConstBytes sample) const override {
    uint8_t block[16];
    int n = 0;
    // Reads 16 bytes whatever the span's size, so the caller must supply a full sample.
    if (EVP_EncryptUpdate(ctx_.get(), block, &n, sample.data(), 16) != 1 || n != 16) std::abort();
    std::array<uint8_t, 5> m;
    std::copy_n(block, 5, m.begin());
    return m;
  }

 private:
  CipherCtx ctx_;
};

class ChaChaHeaderProtector final : public HeaderProtector {
 public:
  explicit ChaChaHeaderProtector(ConstBytes key) : ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), HpChaCha20(), nullptr, key.data(), nullptr) != 1)
      std::abort();
  }
  // The sample is the 32-bit little-endian block counter followed by the
  // 96-bit nonce, which is exactly OpenSSL's 16-byte ChaCha20 IV.
  std::array<uint8_t, 5> Mask(ConstBytes sample) const override {
    static const uint8_t kZero[5] = {};
    std::array<uint8_t, 5> m;
    int n = 0;
    // Passing only the IV keeps the key from the constructor and restarts the keystream at the
    // position the sample names. Without this step a second call would continue the previous
    // keystream. Encrypting five zero bytes then yields the bare keystream, which is the mask.
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, sample.data()) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), m.data(), &n, kZero, 5) != 1 || n != 5) {
      std::abort();
    }
    return m;
  }

 private:
  CipherCtx ctx_;
};

std::shared_ptr<const HeaderProtector> NewHeaderProtector(CipherSuite s, ConstBytes key) {
  if (s == CipherSuite::ChaCha20Poly1305) return std::make_shared<ChaChaHeaderProtector>(key);
  return std::make_shared<AesHeaderProtector>(key);
}

std::unique_ptr<crypto::Aead> NewPacketAead(CipherSuite s, ConstBytes key) {
  auto a = s == CipherSuite::ChaCha20Poly1305 ? crypto::NewChaCha20Poly1305(key) : crypto::NewAesGcm(key);
  if (!a) std::abort();
  return std::move(*a);
}

// Takes secret by value because the result keeps it. A null hp means a fresh header protection key
// is derived; NextKeys passes the existing one instead.
PacketKeys KeysWith(CipherSuite s, uint32_t version, std::vector<uint8_t> secret,
                    std::shared_ptr<const HeaderProtector> hp) {
  const VersionLabels& l = LabelsOf(version);
  PacketKeys k;
  k.suite = s;
  k.version = version;
  auto key = ExpandLabel(s, secret, l.key, KeyLen(s));
  auto iv = ExpandLabel(s, secret, l.iv, 12);
  k.aead = NewPacketAead(s, key);
  std::copy(iv.begin(), iv.end(), k.iv.begin());
  k.hp = hp ? std::move(hp) : NewHeaderProtector(s, ExpandLabel(s, secret, l.hp, KeyLen(s)));
  // Moved last, since the expansions above still read secret.
  k.secret = std::move(secret);
  return k;
}

}  // namespace

size_t SecretLen(CipherSuite s) { return crypto::DigestSize(DigestOf(s)); }

std::vector<uint8_t> ExpandLabel(CipherSuite s, ConstBytes secret, std::string_view label, size_t length) {
  auto h = s == CipherSuite::Aes256Gcm ? tlsengine::Hash::SHA384 : tlsengine::Hash::SHA256;
  return tlsengine::ExpandLabel(h, secret, label, {}, length);
}

InitialSecrets DeriveInitialSecrets(uint32_t version, const ConnectionID& dcid) {
  static constexpr uint8_t kSaltV1[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                          0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  static constexpr uint8_t kSaltV2[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                          0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};
  ConstBytes salt(version == kVersion2 ? kSaltV2 : kSaltV1, 20);
  // The connection ID is the keying material and the salt comes from the version. Since the ID
  // travels in the clear, both ends can compute these secrets before any handshake message.
  auto initial = crypto::HkdfExtract(crypto::Digest::SHA256, dcid.Bytes(), salt);
  InitialSecrets s;
  // Aes128Gcm is named here for its SHA-256. The two labels are the same in both versions; only
  // the salt tells the secrets apart.
  s.client = ExpandLabel(CipherSuite::Aes128Gcm, initial, "client in", 32);
  s.server = ExpandLabel(CipherSuite::Aes128Gcm, initial, "server in", 32);
  return s;
}

std::array<uint8_t, 12> PacketKeys::Nonce(uint64_t pn) const {
  std::array<uint8_t, 12> n = iv;
  // XORs the number into the last 8 bytes, lowest byte at the end, and leaves the first 4 bytes of
  // the IV as they are. For 0x0102, byte 11 is XORed with 0x02 and byte 10 with 0x01. Under one
  // key, different numbers therefore give different nonces, so a packet number must not be used
  // twice.
  for (size_t i = 0; i < 8; ++i) n[11 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  return n;
}

PacketKeys DeriveKeys(CipherSuite s, uint32_t version, ConstBytes secret) {
  return KeysWith(s, version, std::vector<uint8_t>(secret.begin(), secret.end()), nullptr);
}

PacketKeys NextKeys(const PacketKeys& k) {
  // The new secret has the old one's length, so the step can be repeated. k is left unchanged and
  // can still open packets of its own phase that arrive late.
  auto next = ExpandLabel(k.suite, k.secret, LabelsOf(k.version).ku, k.secret.size());
  return KeysWith(k.suite, k.version, std::move(next), k.hp);
}

PacketKeys InitialKeys(uint32_t version, const ConnectionID& dcid, bool is_server) {
  auto s = DeriveInitialSecrets(version, dcid);
  // The flag names the side that sends: a server opens a client's Initial packets with keys made
  // for is_server false.
  return DeriveKeys(CipherSuite::Aes128Gcm, version, is_server ? s.server : s.client);
}

void SealPacket(const PacketKeys& k, std::vector<uint8_t>& packet, size_t pn_offset, size_t pn_len,
                uint64_t pn) {
  size_t header_len = pn_offset + pn_len;
  // packet must already hold the full header, or this wraps. The shortest payload depends on
  // pn_len: with a 1-byte number, 3 bytes of plaintext and a 16-byte tag just reach the end of the
  // sample, 20 bytes after pn_offset.
  size_t plain_len = packet.size() - header_len;
  // The header protection sample must lie inside the sealed packet.
  if (header_len + plain_len + k.aead->Overhead() < pn_offset + 4 + 16) std::abort();
  // Done before the spans below are formed, because growing the vector may move its storage.
  packet.resize(packet.size() + k.aead->Overhead());
  auto nonce = k.Nonce(pn);
  MutableBytes body(packet.data() + header_len, plain_len + k.aead->Overhead());
  // The header is authenticated in its unmasked form, so the masking below has to wait until after
  // this call. It also needs the ciphertext made here for its sample.
  k.aead->Seal(body, nonce, ConstBytes(packet.data() + header_len, plain_len),
               ConstBytes(packet.data(), header_len));
  // The sample starts 4 bytes after pn_offset whatever pn_len is, because the receiver cannot know
  // the real length until the mask is off.
  auto mask = k.hp->Mask(ConstBytes(packet.data() + pn_offset + 4, 16));
  // A long header hides its low 4 bits, a short one its low 5, which adds the key phase and both
  // reserved bits. The top bit stays readable, so the receiver can choose the same width.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

expected<UnprotectedHeader, OpenError> RemoveHeaderProtection(const HeaderProtector& hp, MutableBytes packet,
                                                              size_t pn_offset, int64_t largest_pn) {
  // A 4-byte packet number is assumed, as the true length is still masked. This also guarantees
  // that the number's bytes read below exist.
  if (packet.size() < pn_offset + 4 + 16) return unexpected(OpenError::Undecryptable);
  auto mask = hp.Mask(ConstBytes(packet.data() + pn_offset + 4, 16));
  bool is_long = packet[0] & 0x80;
  UnprotectedHeader h;
  h.first = static_cast<uint8_t>(packet[0] ^ (mask[0] & (is_long ? 0x0f : 0x1f)));
  // Must use the unmasked byte; the length bits on the wire are still scrambled.
  h.pn_len = (h.first & 3) + 1;
  uint64_t truncated = 0;
  for (size_t i = 0; i < h.pn_len; ++i) {
    // Only the bytes that belong to the number are unmasked; those after it are ciphertext and
    // must stay untouched. As this is an XOR in place, a packet must go through here just once.
    packet[pn_offset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[pn_offset + i];
  }
  // The plain first byte is written back because OpenPayload authenticates the header as it stands
  // in the buffer.
  packet[0] = h.first;
  h.pn = DecodePacketNumber(largest_pn, truncated, h.pn_len);
  h.header_len = pn_offset + h.pn_len;
  // In a long header the same bit is a reserved one, so it is not reported as a key phase.
  h.key_phase = !is_long && (h.first & 0x04);
  return h;
}

expected<MutableBytes, OpenError> OpenPayload(const PacketKeys& k, MutableBytes packet,
                                              const UnprotectedHeader& h) {
  size_t overhead = k.aead->Overhead();
  // Keeps the subtraction below from wrapping; a payload of zero bytes still passes.
  if (packet.size() < h.header_len + overhead) return unexpected(OpenError::Undecryptable);
  size_t plain_len = packet.size() - h.header_len - overhead;
  // The plaintext overwrites the ciphertext from the same start, so the returned span lives only
  // as long as the packet's buffer.
  MutableBytes out(packet.data() + h.header_len, plain_len);
  auto nonce = k.Nonce(h.pn);
  auto r = k.aead->Open(out, nonce, ConstBytes(packet.data() + h.header_len, plain_len + overhead),
                        ConstBytes(packet.data(), h.header_len));
  if (!r) return unexpected(OpenError::Undecryptable);
  // Bits 2-3 are reserved in long headers and bits 3-4 in short ones. Until the tag has matched,
  // set bits could just as well come from damage or a wrong key, so they would not prove a peer's
  // violation.
  uint8_t reserved = (h.first & 0x80) ? 0x0c : 0x18;
  if (h.first & reserved) return unexpected(OpenError::ReservedBits);
  return out;
}

uint64_t ConfidentialityLimit(CipherSuite s) {
  // AES-GCM: 2^23 packets; ChaCha20-Poly1305: beyond the packet number space.
  return s == CipherSuite::ChaCha20Poly1305 ? uint64_t{1} << 62 : uint64_t{1} << 23;
}

uint64_t IntegrityLimit(CipherSuite s) {
  // The order is the reverse of ConfidentialityLimit: here ChaCha20-Poly1305 has the lower bound,
  // 2^36 failed packets against 2^52 for AES-GCM.
  return s == CipherSuite::ChaCha20Poly1305 ? uint64_t{1} << 36 : uint64_t{1} << 52;
}

}  // namespace zarvo::quic
