/*
 * Implements the three control-packet protections and the choice between them. The factories check
 * the key length and cut the static key into outgoing and incoming parts once; Wrap and Unwrap
 * then only read those parts. Unwrap returns fields only after the recomputed tag matches the
 * received one. A packet id and time are carried and authenticated, but judging them for replay is
 * left to the caller. NewControlCryptor yields a null pointer when no key is configured, which the
 * packet codec takes as plain framing.
 */
#include "engine/transport/openvpn/protect.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "engine/common/text/format.h"
#include "engine/transport/openvpn/data.h"
#include "lib/crypto/stream.h"

namespace zarvo::openvpn {

namespace {

constexpr size_t kStaticKey = 256;
constexpr size_t kHalf = 128;
constexpr size_t kHMACArea = 64;
constexpr size_t kCryptTag = 32;
// 9 + 8 = 17 bytes: header, packet id and time. In tls-crypt they travel unencrypted but are
// covered by the tag.
constexpr size_t kCryptPrefix = kControlHeaderSize + 8;

// Same length, compared in time independent of where they differ.
bool TagsEqual(ConstBytes a, ConstBytes b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Joins the parts into one new buffer in the order given. That order is part of the format: the
// tag input and the packet layout of tls-auth differ only in how the parts are arranged.
std::vector<uint8_t> Concat(std::initializer_list<ConstBytes> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  std::vector<uint8_t> out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// which must be 0 or 1 and key 256 bytes long; the factories check the length before calling this.
ConstBytes HalfOf(ConstBytes key, int which) { return key.subspan(which * kHalf, kHalf); }

}  // namespace

// --- tls-auth ---------------------------------------------------------------

Result<std::shared_ptr<TLSAuth>> NewTLSAuth(ConstBytes key, std::string_view dir, std::string_view auth) {
  if (key.size() != kStaticKey)
    return Fail(text::Errorf("invalid tls-auth static key length %d, expected %d", key.size(), kStaticKey));
  if (!dir.empty() && dir != "0" && dir != "1")
    return Fail(text::Errorf("invalid tls-auth key-direction %q, expected '0', '1', or ''", dir));
  // The digest decides both the tag length on the wire and the number of HMAC key bytes used, so
  // both peers must be set to the same one.
  auto digest = newDataChannelAuth(normalizeAuth(auth));
  if (!digest) return Fail(text::Errorf("tls-auth: %w", digest.error()));
  std::shared_ptr<TLSAuth> t(new TLSAuth());
  t->newHash_ = digest->Digest;
  t->tagSize_ = digest->Size;
  // Only "1" sends with key 1 and only "0" receives with key 1. An empty direction therefore uses
  // key 0 both ways, and two peers with opposite directions match up.
  const int out = dir == "1" ? 1 : 0;
  const int in = dir == "0" ? 1 : 0;
  auto hmac = [&](int which) {
    // For a 20-byte digest this takes bytes 64 to 83 of the chosen key, which are bytes 192 to 211
    // of the static key when which is 1.
    auto area = HalfOf(key, which).subspan(kHMACArea, t->tagSize_);
    return std::vector<uint8_t>(area.begin(), area.end());
  };
  t->encryptHMACKey_ = hmac(out);
  t->decryptHMACKey_ = hmac(in);
  return t;
}

std::vector<uint8_t> TLSAuth::tag(ConstBytes key, ConstBytes id_time, ConstBytes header, ConstBytes body) const {
  return crypto::Hmac(newHash_, key, Concat({id_time, header, body}));
}

Result<std::vector<uint8_t>> TLSAuth::Wrap(ConstBytes header, uint32_t packet_id, uint32_t packet_time,
                                           ConstBytes body) const {
  if (header.size() != kControlHeaderSize)
    return Fail(text::Errorf("invalid tls-auth header length %d, expected %d", header.size(), kControlHeaderSize));
  uint8_t id_time[8];
  PutBE32(id_time, packet_id);
  PutBE32(id_time + 4, packet_time);
  auto t = tag(encryptHMACKey_, id_time, header, body);
  // On the wire the tag comes before the id and time, while the HMAC input puts id and time before
  // the header. The two orders must not be swapped.
  return Concat({header, t, id_time, body});
}

Result<Unwrapped> TLSAuth::Unwrap(ConstBytes p) const {
  // 18 is the 9-byte header, 8 bytes of id and time, and at least one body byte. With a 20-byte
  // tag the minimum is 38.
  if (p.size() < tagSize_ + 18) return Fail(Error("tls-auth packet too short"));
  ConstBytes header = p.first(kControlHeaderSize);
  ConstBytes got = p.subspan(kControlHeaderSize, tagSize_);
  ConstBytes id_time = p.subspan(kControlHeaderSize + tagSize_, 8);
  ConstBytes body = p.subspan(kControlHeaderSize + tagSize_ + 8);
  if (!TagsEqual(tag(decryptHMACKey_, id_time, header, body), got))
    return Fail(Error("tls-auth authentication failed"));
  Unwrapped u;
  u.Header.assign(header.begin(), header.end());
  u.PacketID = BE32(id_time.data());
  u.PacketTime = BE32(id_time.data() + 4);
  u.Body.assign(body.begin(), body.end());
  return u;
}

// --- tls-crypt --------------------------------------------------------------

Result<std::shared_ptr<TLSCrypt>> NewTLSCrypt(ConstBytes key, bool client) {
  if (key.size() != kStaticKey)
    return Fail(text::Errorf("invalid tls-crypt static key length %d, expected %d", key.size(), kStaticKey));
  std::shared_ptr<TLSCrypt> t(new TLSCrypt());
  auto copy = [&](int which, size_t off) {
    auto area = HalfOf(key, which).subspan(off, 32);
    return std::vector<uint8_t>(area.begin(), area.end());
  };
  // The two directions use opposite keys. For the client the outgoing cipher key is bytes 128 to
  // 159 and the outgoing HMAC key bytes 192 to 223; incoming ones are bytes 0 to 31 and 64 to 95.
  const int out = client ? 1 : 0, in = client ? 0 : 1;
  t->encryptCipherKey_ = copy(out, 0);
  t->encryptHMACKey_ = copy(out, kHMACArea);
  t->decryptCipherKey_ = copy(in, 0);
  t->decryptHMACKey_ = copy(in, kHMACArea);
  return t;
}

Result<std::vector<uint8_t>> TLSCrypt::Wrap(ConstBytes header, uint32_t packet_id, uint32_t packet_time,
                                            ConstBytes body) const {
  if (header.size() != kControlHeaderSize)
    return Fail(text::Errorf("invalid tls-crypt header length %d, expected %d", header.size(), kControlHeaderSize));
  std::vector<uint8_t> out(kCryptPrefix + kCryptTag + body.size());
  std::copy(header.begin(), header.end(), out.begin());
  PutBE32(out.data() + kControlHeaderSize, packet_id);
  PutBE32(out.data() + kControlHeaderSize + 4, packet_time);
  // The prefix must already be in out, since the tag covers it, and the tag must exist before
  // encryption because its first half starts the counter. The HMAC takes the plain body, not the
  // encrypted one.
  auto t = crypto::Hmac(crypto::Digest::SHA256, encryptHMACKey_,
                        Concat({ConstBytes(out.data(), kCryptPrefix), body}));
  std::copy(t.begin(), t.end(), out.begin() + kCryptPrefix);
  auto ctr = crypto::NewAesCtr(encryptCipherKey_, ConstBytes(t.data(), 16));
  if (!ctr) return Fail(ctr.error());
  (*ctr)->XorKeyStream(Bytes(out.data() + kCryptPrefix + kCryptTag, body.size()), body);
  return out;
}

Result<Unwrapped> TLSCrypt::Unwrap(ConstBytes p) const {
  // At least 49 bytes. An empty body passes here and is rejected later by DecodeControlPlain.
  if (p.size() < kCryptPrefix + kCryptTag) return Fail(Error("tls-crypt packet too short"));
  ConstBytes got = p.subspan(kCryptPrefix, kCryptTag);
  ConstBytes sealed = p.subspan(kCryptPrefix + kCryptTag);
  // The tag covers the plain body, so decryption has to come before the check. The decrypted bytes
  // stay in the local u and are dropped when the tag does not match.
  auto ctr = crypto::NewAesCtr(decryptCipherKey_, got.first(16));
  if (!ctr) return Fail(ctr.error());
  Unwrapped u;
  u.Body.resize(sealed.size());
  (*ctr)->XorKeyStream(u.Body, sealed);
  auto want = crypto::Hmac(crypto::Digest::SHA256, decryptHMACKey_, Concat({p.first(kCryptPrefix), u.Body}));
  if (!TagsEqual(want, got)) return Fail(Error("tls-crypt authentication failed"));
  u.Header.assign(p.begin(), p.begin() + kControlHeaderSize);
  u.PacketID = BE32(p.data() + kControlHeaderSize);
  u.PacketTime = BE32(p.data() + kControlHeaderSize + 4);
  return u;
}

// --- tls-crypt-v2 -----------------------------------------------------------

Result<std::shared_ptr<TLSCryptV2>> NewTLSCryptV2(ConstBytes client_key, ConstBytes wrapped) {
  if (client_key.size() != kStaticKey)
    return Fail(text::Errorf("invalid tls-crypt-v2 key material length %d, expected %d", client_key.size(),
                             kStaticKey));
  if (wrapped.empty()) return Fail(Error("missing wrapped tls-crypt-v2 client key"));
  // The 256 bytes are used like a tls-crypt key in the client's direction. The wrapped key is kept
  // as opaque bytes and takes no part in Wrap or Unwrap.
  auto crypt = NewTLSCrypt(client_key, true);
  if (!crypt) return Fail(crypt.error());
  std::shared_ptr<TLSCryptV2> t(new TLSCryptV2());
  t->crypt_ = std::move(*crypt);
  t->wrappedClientKey_.assign(wrapped.begin(), wrapped.end());
  return t;
}

// The first key present decides. If building that protection fails, the error is returned instead
// of trying the next form, so a broken key never leads to a weaker protection or none.
Result<std::shared_ptr<const ControlCryptor>> NewControlCryptor(const ClientConfig& cfg) {
  if (!cfg.TLSCryptV2Key.empty()) {
    auto t = NewTLSCryptV2(cfg.TLSCryptV2Key, cfg.TLSCryptV2WrappedKey);
    if (!t) return Fail(t.error());
    return std::shared_ptr<const ControlCryptor>(std::move(*t));
  }
  if (!cfg.TLSCryptKey.empty()) {
    auto t = NewTLSCrypt(cfg.TLSCryptKey, true);
    if (!t) return Fail(t.error());
    return std::shared_ptr<const ControlCryptor>(std::move(*t));
  }
  if (!cfg.TLSAuthKey.empty()) {
    auto t = NewTLSAuth(cfg.TLSAuthKey, cfg.KeyDirection, cfg.Auth);
    if (!t) return Fail(t.error());
    return std::shared_ptr<const ControlCryptor>(std::move(*t));
  }
  return std::shared_ptr<const ControlCryptor>();
}

}  // namespace zarvo::openvpn
