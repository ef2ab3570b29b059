/*
 * Decrypts armoured age files: DecryptBytes returns unarmoured data as is, otherwise it parses the
 * key texts, strips the armour and hands the binary file to Decrypt. Decrypt parses the header and
 * tries each identity against the stanzas of its kind until one unwraps the 16-byte file key. That
 * key then yields, through HKDF, both the key that checks the header MAC and the key that opens
 * the payload, so unwrapping, the MAC check and payload decryption must run in this order. The
 * helpers share no mutable state; a mismatch between identity and stanza travels as one particular
 * error value, which Decrypt treats differently from other failures.
 */
#include "engine/component/age/age.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/x25519.h"

namespace zarvo::age {

namespace {

constexpr std::string_view kIntro = "age-encryption.org/v1";
constexpr size_t kColumns = 64;
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kTag = 16;
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";

using Key = std::array<uint8_t, 32>;

// A single shared error object that serves as a sentinel. Decrypt tests for it with Is: this error
// means "try the next stanza", while a different error from an unwrap function ends the whole
// decryption.
const Error& ErrIncorrectIdentity() {
  static const Error e("incorrect identity for recipient block");
  return e;
}

// Reinterprets the characters as bytes without copying, so the underlying string must outlive the
// returned span.
std::span<const uint8_t> U8(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// HKDF-SHA256 (RFC 5869) for outputs of at most one block.
Key Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Key prk;
  unsigned len = 0;
  // An empty salt is the hash length of zeros (HMAC pads both to the same key).
  static const uint8_t zero[32] = {};
  if (salt.empty()) salt = std::span<const uint8_t>(zero, 32);
  HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), ikm.data(), ikm.size(), prk.data(), &len);
  return prk;
}

// The trailing 0x01 is HKDF's block counter for the first output block. The result is the full
// 32-byte block; a caller that needs fewer bytes takes a prefix, as the 12-byte HPKE nonce does.
Key Expand(std::span<const uint8_t> prk, std::string_view info) {
  std::string in(info);
  in.push_back('\x01');
  Key out;
  unsigned len = 0;
  HMAC(EVP_sha256(), prk.data(), static_cast<int>(prk.size()), reinterpret_cast<const uint8_t*>(in.data()), in.size(),
       out.data(), &len);
  return out;
}

Key Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  Key prk = Extract(salt, ikm);
  Key out = Expand(prk, info);
  OPENSSL_cleanse(prk.data(), prk.size());
  return out;
}

// ---- bech32 ----

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Runs the bech32 checksum over 5-bit values, holding a 30-bit state. Each round shifts the state
// left by five, mixes in the next value, and folds the five bits pushed out back in through the
// generator constants. Starting from 1 makes leading zero values count.
uint32_t Polymod(const std::vector<uint8_t>& values) {
  static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; i++) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  }
  return chk;
}

// The prefix keeps its original letter case, so the identity parsers, which compare it with
// upper-case text, reject a key written in lower case even though its checksum holds.
struct Bech32 {
  std::string hrp;  // as written
  std::vector<uint8_t> data;
};

Result<Bech32> Bech32Decode(std::string_view s) {
  bool lower = false, upper = false;
  for (char c : s) {
    // Bytes of 128 and above fail here whether char is signed or not: they are either negative,
    // thus below 33, or greater than 126.
    if (c < 33 || c > 126) return Fail(text::Errorf("invalid character '%c'", c));
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Fail(Error("mixed case"));
  size_t pos = s.rfind('1');
  // The last '1' is the separator, since the data alphabet has no '1' while the prefix may contain
  // one. At least one prefix character must come before it and six checksum characters after it;
  // the later removal of six values depends on that.
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > s.size()) return Fail(Error("separator '1' at invalid position"));
  Bech32 out;
  out.hrp = std::string(s.substr(0, pos));
  std::vector<uint8_t> values;
  // The checksum covers the prefix as the high bits of each character, a zero, then the low five
  // bits of each. 'A' is lowered to 'a' (97) and contributes 3 in the first pass and 1 in the
  // second. Lowering makes both spellings of a string give the same checksum.
  for (char c : out.hrp) values.push_back(static_cast<uint8_t>(std::tolower(c)) >> 5);
  values.push_back(0);
  for (char c : out.hrp) values.push_back(static_cast<uint8_t>(std::tolower(c)) & 31);
  std::vector<uint8_t> five;
  for (char c : s.substr(pos + 1)) {
    // A character's position in the alphabet is its 5-bit value: 'q' is 0, 'p' is 1, 'z' is 2.
    size_t v = kCharset.find(static_cast<char>(std::tolower(c)));
    if (v == std::string_view::npos) return Fail(text::Errorf("invalid character data part: '%c'", c));
    five.push_back(static_cast<uint8_t>(v));
  }
  values.insert(values.end(), five.begin(), five.end());
  if (Polymod(values) != 1) return Fail(Error("invalid checksum"));
  five.resize(five.size() - 6);
  // Regroups 5-bit values into bytes, most significant bits first. At most 12 pending bits matter
  // at a time, so older bits that shift off the top of acc do no harm. A 32-byte key takes 52
  // characters: 260 bits, of which 4 are left over as padding.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : five) {
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Five or more leftover bits would mean a whole surplus character, and nonzero padding would let
  // several strings decode to the same bytes, so both are refused.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return Fail(Error("invalid padding"));
  return out;
}

Result<Identity> ParseX25519Identity(std::string_view s) {
  auto b = Bech32Decode(s);
  if (!b) return Fail(text::Errorf("malformed secret key: %w", b.error()));
  if (b->hrp != "AGE-SECRET-KEY-") return Fail(text::Errorf("malformed secret key: unknown type %q", b->hrp));
  if (b->data.size() != 32) return Fail(Error("malformed secret key: invalid length"));
  Identity id;
  std::memcpy(id.secret.data(), b->data.data(), 32);
  // The public key is computed once here because UnwrapX25519 needs it for the HKDF salt with each
  // stanza it tries.
  id.recipient = crypto::X25519PublicKey(std::span<const uint8_t, 32>(id.secret));
  OPENSSL_cleanse(b->data.data(), b->data.size());
  return id;
}

// ---- hybrid ML-KEM-768 + X25519 (X-Wing) ----

constexpr uint16_t kXWingKem = 0x647a;
constexpr std::string_view kHybridLabel = "age-encryption.org/mlkem768x25519";
// The X-Wing encapsulation is the ML-KEM-768 ciphertext followed by a 32-byte X25519 share: 1088 +
// 32 = 1120 bytes.
constexpr size_t kXWingCiphertext = crypto::kMlKem768CiphertextSize + 32;

// SHAKE256 has no fixed digest size; the length of the out span decides how many bytes are
// produced.
void Shake256(std::span<const uint8_t> in, std::span<uint8_t> out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_shake256(), nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  EVP_DigestFinalXOF(ctx, out.data(), out.size());
  EVP_MD_CTX_free(ctx);
}

Result<Identity> ParseHybridIdentity(std::string_view s) {
  auto b = Bech32Decode(s);
  if (!b) return Fail(text::Errorf("malformed secret key: %w", b.error()));
  if (b->hrp != "AGE-SECRET-KEY-PQ-") return Fail(text::Errorf("malformed secret key: unknown type %q", b->hrp));
  if (b->data.size() != 32) return Fail(Error("malformed secret key: invalid length"));
  Identity id;
  id.kind = Identity::Kind::kHybrid;
  std::memcpy(id.secret.data(), b->data.data(), 32);
  OPENSSL_cleanse(b->data.data(), b->data.size());
  // The seed expands to the ML-KEM seed (d || z) and the X25519 key.
  std::array<uint8_t, 96> expanded;
  Shake256(id.secret, expanded);
  auto mlkem = crypto::MlKem768DecapsulationKey::FromSeed(std::span<const uint8_t>(expanded.data(), 64));
  if (!mlkem) return Fail(text::Errorf("malformed secret key: %w", mlkem.error()));
  // Bytes 0 to 63 of the expansion went to ML-KEM; the last 32 are the X25519 private key.
  std::memcpy(id.x25519.data(), expanded.data() + 64, 32);
  OPENSSL_cleanse(expanded.data(), expanded.size());
  id.recipient = crypto::X25519PublicKey(std::span<const uint8_t, 32>(id.x25519));
  // The key is stored behind a pointer to const void, which still destroys it as its real type.
  // Copies of the Identity share this one key object, and XWingDecapsulate casts it back, so a
  // hybrid identity must hold exactly this type here.
  id.mlkem = std::make_shared<const crypto::MlKem768DecapsulationKey>(std::move(*mlkem));
  return id;
}

// X-Wing decapsulation: SHA3-256(ss_M || ss_X || ct_X || pk_X || label).
Result<Key> XWingDecapsulate(const Identity& id, std::span<const uint8_t> enc) {
  // Requires a hybrid identity, whose mlkem pointer is set, and an enc of exactly kXWingCiphertext
  // bytes. UnwrapHybrid checks the length beforehand, because the subspan calls below do not check
  // bounds.
  const auto& mlkem = *static_cast<const crypto::MlKem768DecapsulationKey*>(id.mlkem.get());
  auto ct_m = enc.subspan(0, crypto::kMlKem768CiphertextSize);
  auto ct_x = enc.subspan(crypto::kMlKem768CiphertextSize, 32);
  auto ss_m = mlkem.Decapsulate(ct_m);
  if (!ss_m) return Fail(ss_m.error());
  auto ss_x = crypto::X25519SharedSecret(std::span<const uint8_t, 32>(id.x25519), ct_x);
  // A failed X25519 exchange is reported as a mismatch, so Decrypt carries on with the next
  // stanza.
  if (!ss_x) return Fail(ErrIncorrectIdentity());
  static const uint8_t label[] = {0x5c, 0x2e, 0x2f, 0x2f, 0x5e, 0x5c};
  std::string in;
  in.append(reinterpret_cast<const char*>(ss_m->data()), 32);
  in.append(reinterpret_cast<const char*>(ss_x->data()), 32);
  in.append(reinterpret_cast<const char*>(ct_x.data()), 32);
  // For a hybrid identity, recipient holds the public key of the X25519 half, which is the one the
  // combiner hashes.
  in.append(reinterpret_cast<const char*>(id.recipient.data()), 32);
  in.append(reinterpret_cast<const char*>(label), sizeof label);
  Key ss;
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), ss.data(), &len, EVP_sha3_256(), nullptr);
  OPENSSL_cleanse(in.data(), in.size());
  OPENSSL_cleanse(ss_m->data(), ss_m->size());
  OPENSSL_cleanse(ss_x->data(), ss_x->size());
  return ss;
}

// HPKE (RFC 9180) base mode, recipient side, for the X-Wing KEM with
// HKDF-SHA256 and ChaCha20-Poly1305: the key and base nonce of the context.
struct HpkeKeys {
  Key key;
  std::array<uint8_t, 12> nonce;
};
HpkeKeys HpkeKeySchedule(std::span<const uint8_t> shared_secret, std::string_view info) {
  // The suite id is "HPKE" followed by the KEM, KDF and AEAD ids as big-endian 16-bit numbers, 10
  // bytes in total. It is mixed into each extract and expand below, so keys for different suites
  // never coincide by construction of the input.
  std::string suite = "HPKE";
  for (uint16_t v : {kXWingKem, uint16_t{0x0001}, uint16_t{0x0003}}) {
    suite.push_back(static_cast<char>(v >> 8));
    suite.push_back(static_cast<char>(v & 0xff));
  }
  auto labeled_extract = [&](std::span<const uint8_t> salt, std::string_view label, std::string_view ikm) {
    std::string in = "HPKE-v1" + suite + std::string(label) + std::string(ikm);
    return Extract(salt, U8(in));
  };
  // The requested length is part of the hashed input, so it must match what the caller really
  // uses. Expand still returns 32 bytes, and the caller truncates.
  auto labeled_expand = [&](const Key& prk, std::string_view label, std::string_view ctx, uint16_t len) {
    std::string in;
    in.push_back(static_cast<char>(len >> 8));
    in.push_back(static_cast<char>(len & 0xff));
    in += "HPKE-v1" + suite + std::string(label) + std::string(ctx);
    return Expand(prk, in);
  };
  Key psk_id_hash = labeled_extract({}, "psk_id_hash", "");
  Key info_hash = labeled_extract({}, "info_hash", info);
  // The context is the mode byte 0 for base mode followed by the two hashes, 65 bytes in all.
  // Sender and recipient must build it identically or the stanza body will not open.
  std::string context(1, '\0');
  context.append(reinterpret_cast<const char*>(psk_id_hash.data()), 32);
  context.append(reinterpret_cast<const char*>(info_hash.data()), 32);
  // The shared secret goes in as the salt, and the input keying material is empty because base
  // mode has no pre-shared key.
  Key secret = labeled_extract(shared_secret, "secret", "");
  HpkeKeys out;
  out.key = labeled_expand(secret, "key", context, 32);
  Key nonce = labeled_expand(secret, "base_nonce", context, 12);
  // HPKE XORs the message sequence number into the base nonce. A stanza carries one message,
  // number 0, so UnwrapHybrid uses the base nonce unchanged.
  std::memcpy(out.nonce.data(), nonce.data(), 12);
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

// An unknown line is shown only by its start: it may be a mistyped key.
std::string Shown(std::string_view line) {
  if (line.size() <= 16) return std::string(line);
  return std::string(line.substr(0, 16)) + "...";
}

// ---- header ----

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

Error HeaderError(std::string_view what) { return text::Errorf("failed to read header: %s", what); }

// Strict unpadded base64 of the standard alphabet, as header fields use.
Result<std::string> DecodeRaw(std::string_view s) {
  // Rejecting these characters before decoding means that a carriage return at a line's end or a
  // padded value makes the header malformed.
  if (s.find_first_of("\r\n=") != std::string_view::npos) return Fail(Error("unexpected character"));
  return text::RawStdEncoding.Strict().DecodeString(s);
}

bool ValidArg(std::string_view a) {
  if (a.empty()) return false;
  for (char c : a) {
    if (c < 33 || c > 126) return false;
  }
  return true;
}

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;
  size_t mac_input_len = 0;  // bytes up to and including "---"
  size_t payload_offset = 0;
};

Result<Header> ParseHeader(std::string_view in) {
  Header h;
  size_t pos = 0;
  // Yields the next line without its newline and moves pos past it; a last line with no newline
  // counts as a truncated header. Carriage returns are not stripped, so the binary header must use
  // bare newlines.
  auto line = [&]() -> std::optional<std::string_view> {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view l = in.substr(pos, nl - pos);
    pos = nl + 1;
    return l;
  };
  auto intro = line();
  if (!intro) return Fail(HeaderError("unexpected end of header"));
  if (*intro != kIntro) return Fail(text::Errorf("failed to read header: unexpected intro: %q", Shown(*intro)));
  for (;;) {
    // The start is saved before line() advances pos because the MAC covers the header through the
    // three dashes, but not the space or the MAC itself. With a closing line at offset 200,
    // mac_input_len is 203 and payload_offset lies just past that line's newline.
    size_t start = pos;
    auto l = line();
    if (!l) return Fail(HeaderError("unexpected end of header"));
    if (l->starts_with("---")) {
      if (!l->starts_with("--- ")) return Fail(HeaderError("malformed closing line"));
      auto mac = DecodeRaw(l->substr(4));
      if (!mac || mac->size() != 32) return Fail(HeaderError("malformed closing line"));
      h.mac = std::move(*mac);
      h.mac_input_len = start + 3;
      h.payload_offset = pos;
      return h;
    }
    if (!l->starts_with("-> ")) return Fail(HeaderError("malformed stanza opening line"));
    Stanza s;
    std::string_view rest = l->substr(3);
    std::vector<std::string> fields;
    size_t p = 0;
    for (;;) {
      size_t sp = rest.find(' ', p);
      std::string_view f = rest.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
      // Two spaces in a row, or one at the end, produce an empty field, which ValidArg refuses. On
      // leaving the loop, fields therefore has at least one entry, the type.
      if (!ValidArg(f)) return Fail(HeaderError("malformed stanza"));
      fields.emplace_back(f);
      if (sp == std::string_view::npos) break;
      p = sp + 1;
    }
    s.type = fields[0];
    s.args.assign(fields.begin() + 1, fields.end());
    // A body ends at its first line shorter than 64 characters. A 32-byte body takes one line of
    // 43 characters, while a 48-byte body fills a line of 64 and must be followed by an empty line
    // to close it.
    for (;;) {
      auto b = line();
      if (!b) return Fail(HeaderError("unexpected end of header"));
      if (b->size() > kColumns) return Fail(HeaderError("malformed body line: too long"));
      auto d = DecodeRaw(*b);
      if (!d) return Fail(HeaderError("malformed body line"));
      s.body += *d;
      if (b->size() < kColumns) break;
    }
    h.stanzas.push_back(std::move(s));
  }
}

// ---- stanza unwrapping ----

Result<Key> UnwrapX25519(const Identity& id, const Stanza& s) {
  if (s.args.size() != 1) return Fail(Error("invalid X25519 recipient block"));
  auto share = DecodeRaw(s.args[0]);
  if (!share || share->size() != 32) return Fail(Error("failed to parse X25519 recipient"));
  // The body is the 16-byte file key plus the 16-byte Poly1305 tag; fixing the size up front
  // matches it to the output buffer given to Open.
  if (s.body.size() != 32) return Fail(Error("invalid X25519 recipient block"));
  auto shared = crypto::X25519SharedSecret(std::span<const uint8_t, 32>(id.secret), U8(*share));
  if (!shared) return Fail(Error("invalid X25519 recipient"));
  // The salt is the share from the stanza followed by the recipient's public key, in that order,
  // which ties the wrapping key to both.
  std::string salt = *share + std::string(reinterpret_cast<const char*>(id.recipient.data()), 32);
  Key wrap = Hkdf(*shared, U8(salt), kX25519Label);
  OPENSSL_cleanse(shared->data(), shared->size());
  auto aead = crypto::NewChaCha20Poly1305(wrap);
  OPENSSL_cleanse(wrap.data(), wrap.size());
  if (!aead) return Fail(aead.error());
  uint8_t nonce[12] = {};
  std::array<uint8_t, 16> file_key;
  if (!(*aead)->Open(file_key, nonce, U8(s.body), {})) return Fail(ErrIncorrectIdentity());
  // The file key fills the first 16 bytes of a 32-byte Key and the rest stays zero; Decrypt reads
  // just those 16.
  Key out{};
  std::memcpy(out.data(), file_key.data(), 16);
  return out;
}

Result<Key> UnwrapHybrid(const Identity& id, const Stanza& s) {
  if (s.args.size() != 1) return Fail(Error("invalid mlkem768x25519 recipient block"));
  auto enc = DecodeRaw(s.args[0]);
  if (!enc || enc->size() != kXWingCiphertext) return Fail(Error("invalid mlkem768x25519 recipient block"));
  if (s.body.size() != 32) return Fail(Error("invalid mlkem768x25519 recipient block"));
  auto ss = XWingDecapsulate(id, U8(*enc));
  if (!ss) return Fail(ss.error());
  HpkeKeys k = HpkeKeySchedule(*ss, kHybridLabel);
  OPENSSL_cleanse(ss->data(), ss->size());
  auto aead = crypto::NewChaCha20Poly1305(k.key);
  OPENSSL_cleanse(k.key.data(), k.key.size());
  if (!aead) return Fail(aead.error());
  std::array<uint8_t, 16> file_key;
  if (!(*aead)->Open(file_key, k.nonce, U8(s.body), {})) return Fail(ErrIncorrectIdentity());
  Key out{};
  std::memcpy(out.data(), file_key.data(), 16);
  OPENSSL_cleanse(file_key.data(), file_key.size());
  return out;
}

// ---- payload ----

Result<std::string> DecryptPayload(std::span<const uint8_t, 16> file_key, std::string_view in) {
  if (in.size() < 16) return Fail(Error("failed to read nonce"));
  // The payload's first 16 bytes are a nonce that salts the derivation, giving a payload key
  // specific to this file key and nonce.
  Key key = Hkdf(file_key, U8(in.substr(0, 16)), "payload");
  auto aead = crypto::NewChaCha20Poly1305(key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!aead) return Fail(aead.error());
  std::string_view body = in.substr(16);
  std::string out;
  // The plaintext is shorter than the body, so this capacity covers the later resizes without
  // reallocation. That keeps decrypted chunks in one buffer, which the wipes on failure below can
  // clear.
  out.reserve(body.size());
  std::array<uint8_t, 12> nonce{};
  uint64_t counter = 0;
  // A full chunk is 65536 + 16 = 65552 bytes on the wire. A 70000-byte plaintext arrives as 70032
  // bytes: one full chunk and a last one of 4480, which opens to 4464.
  const size_t enc_chunk = kChunk + kTag;
  size_t pos = 0;
  for (;;) {
    size_t n = std::min(enc_chunk, body.size() - pos);
    bool last = pos + n == body.size();
    // Catches an empty body as well as a stub at the end, and keeps n - kTag below from wrapping
    // around.
    if (n < kTag) return Fail(Error("failed to decrypt and authenticate payload chunk"));
    // The chunk counter sits big-endian in nonce bytes 3 to 10, with bytes 0 to 2 left zero:
    // counter 258 puts 1 in byte 9 and 2 in byte 10. Byte 11 marks the last chunk, so a payload
    // cut off at a chunk boundary fails to authenticate, as does one with chunks reordered.
    for (int i = 0; i < 8; i++) nonce[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
    nonce[11] = last ? 1 : 0;
    size_t old = out.size();
    out.resize(old + n - kTag);
    auto r = (*aead)->Open(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + old, n - kTag), nonce,
                           U8(body.substr(pos, n)), {});
    if (!r) {
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(Error("failed to decrypt and authenticate payload chunk"));
    }
    // Only the first chunk may be empty (an empty plaintext).
    if (last && n == kTag && counter > 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return Fail(Error("last chunk is empty, try age v1.0.0, and please consider reporting this"));
    }
    pos += n;
    if (last) return out;
    if (++counter == (uint64_t{1} << 63)) return Fail(Error("stream: chunk counter wrapped around"));
  }
}

}  // namespace

Result<std::vector<Identity>> parseIdentities(std::string_view text) {
  std::vector<Identity> ids;
  size_t n = 0;
  size_t pos = 0;
  // The bound is inclusive so that the text after the final newline, possibly empty, is still
  // visited; pos then becomes size + 1 and ends the loop. Skipped lines also raise n, so error
  // messages give 1-based line numbers of the text. One bad line fails the whole text.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    n++;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.starts_with("#")) continue;
    if (line.starts_with("AGE-SECRET-KEY-PQ-1")) {
      auto id = ParseHybridIdentity(line);
      if (!id) return Fail(text::Errorf("error at line %d: %v", n, id.error()));
      ids.push_back(std::move(*id));
      continue;
    }
    if (line.starts_with("AGE-SECRET-KEY-1")) {
      auto id = ParseX25519Identity(line);
      if (!id) return Fail(text::Errorf("error at line %d: %v", n, id.error()));
      ids.push_back(*id);
      continue;
    }
    return Fail(text::Errorf("error at line %d: %v", n, text::Errorf("unknown identity type: %q", Shown(line))));
  }
  if (ids.empty()) return Fail(Error("no identities found"));
  return ids;
}

Result<std::string> Dearmor(std::string_view in) {
  auto err = [](std::string_view what) { return Fail(text::Errorf("armor: %s", what)); };
  if (!in.starts_with(kArmorBegin)) return err("invalid header");
  size_t pos = kArmorBegin.size();
  auto eol = [&]() -> bool {
    if (in.substr(pos).starts_with("\r\n")) {
      pos += 2;
      return true;
    }
    if (in.substr(pos).starts_with("\n")) {
      pos += 1;
      return true;
    }
    return false;
  };
  if (!eol()) return err("invalid header");
  std::string out;
  bool short_seen = false;
  for (;;) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string_view::npos) return err("unexpected end of armor");
    std::string_view line = in.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    // The end line must be recognised before the checks below, since it is itself shorter than 64
    // characters and may follow a short data line.
    if (line == kArmorEnd) break;
    if (short_seen) return err("invalid line after the last line of data");
    if (line.size() > kColumns) return err("column limit exceeded");
    // Only the last data line may be under 64 characters. The flag makes the next line an error
    // unless it is the end line.
    if (line.size() < kColumns) short_seen = true;
    // The armour uses padded base64, whose length is a multiple of 4. An empty line is refused
    // too, so blank lines cannot stand between data lines.
    if (line.empty() || line.size() % 4 != 0) return err("invalid line length");
    auto d = text::StdEncoding.Strict().DecodeString(line);
    if (!d) return Fail(text::Errorf("armor: %w", d.error()));
    out += *d;
  }
  // Only white space may follow the end line.
  for (char c : in.substr(pos)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return err("trailing data after armored file");
  }
  return out;
}

Result<std::string> Decrypt(std::string_view in, const std::vector<Identity>& ids) {
  if (ids.empty()) return Fail(Error("no identities specified"));
  auto h = ParseHeader(in);
  if (!h) return Fail(h.error());
  std::optional<Key> file_key;
  std::vector<Error> errs;
  // Identities are tried in the order given, each against the stanzas of its own type; stanzas of
  // other types are passed over. The first success ends both loops.
  for (const Identity& id : ids) {
    std::optional<Error> id_err;
    const char* type = id.kind == Identity::Kind::kHybrid ? "mlkem768x25519" : "X25519";
    for (const Stanza& s : h->stanzas) {
      if (s.type != type) continue;
      auto k = id.kind == Identity::Kind::kHybrid ? UnwrapHybrid(id, s) : UnwrapX25519(id, s);
      if (k) {
        file_key = *k;
        break;
      }
      if (!Is(k.error(), ErrIncorrectIdentity())) return Fail(k.error());
    }
    if (file_key) break;
    errs.push_back(ErrIncorrectIdentity());
  }
  if (!file_key) {
    // errs has one entry per identity tried, so the message that wraps the reason is used when a
    // single identity was given.
    if (errs.size() == 1) return Fail(text::Errorf("identity did not match any of the recipients: %w", errs[0]));
    return Fail(Error("no identity matched any of the recipients"));
  }
  // This is a view into file_key, not a copy, so file_key may be wiped only after DecryptPayload
  // has returned.
  std::span<const uint8_t, 16> fk(file_key->data(), 16);
  Key mac_key = Hkdf(fk, {}, "header");
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), mac_key.data(), 32, reinterpret_cast<const uint8_t*>(in.data()), h->mac_input_len, mac, &len);
  OPENSSL_cleanse(mac_key.data(), mac_key.size());
  // The MAC key comes from the file key, so the header can be checked only after a stanza has been
  // unwrapped. It must still happen before the payload is opened. CRYPTO_memcmp takes the same
  // time wherever the bytes differ.
  if (CRYPTO_memcmp(mac, h->mac.data(), 32) != 0) return Fail(Error("bad header MAC"));
  auto out = DecryptPayload(fk, in.substr(h->payload_offset));
  OPENSSL_cleanse(file_key->data(), file_key->size());
  return out;
}

Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& keys) {
  // The begin line must be at the very first byte: with even a blank before it, the data is
  // returned unchanged, without error, and the keys are not looked at.
  if (data.size() < kArmorBegin.size() || !data.starts_with(kArmorBegin)) return std::string(data);
  std::vector<Identity> ids;
  for (const auto& k : keys) {
    if (k.empty()) continue;
    // One key text may hold several identities. Since the keys are parsed before the armour, a
    // malformed key is reported ahead of a malformed file, and a text with nothing but comments
    // fails instead of being skipped.
    auto parsed = parseIdentities(k);
    if (!parsed) return Fail(parsed.error());
    ids.insert(ids.end(), parsed->begin(), parsed->end());
  }
  if (ids.empty()) return Fail(Error("no identities specified"));
  auto bin = Dearmor(data);
  if (!bin) return Fail(bin.error());
  return Decrypt(*bin, ids);
}

}  // namespace zarvo::age
