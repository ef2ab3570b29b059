/*
 * Turns payloads into OpenVPN data packets and back under one key epoch. NewDataChannel keys both
 * directions and fixes the packet header; Encrypt and Decrypt then branch on whether the cipher is
 * AEAD or CBC. An AEAD packet is header, packet id, tag, ciphertext; a CBC packet is header, HMAC,
 * IV, then the encrypted id, payload and padding. Sending holds the send direction's lock while it
 * takes mu_ for the id and, in CBC, randMu_ for the IV, so neither of those may be held when
 * asking for that lock. Receiving authenticates under the receive direction's lock, releases it,
 * and then consults the replay window under mu_.
 */
#include "engine/transport/openvpn/data.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "engine/common/text/strconv.h"
#include "engine/transport/openvpn/packet.h"
#include "lib/crypto/aeads.h"

namespace zarvo::openvpn {

namespace {

constexpr size_t kTag = 16;
constexpr size_t kBlock = 16;
// One refill covers 2048 CBC IVs of 16 bytes.
constexpr size_t kRandBuf = 32768;

const char* DigestName(crypto::Digest d) {
  switch (d) {
    case crypto::Digest::MD5:
      return "MD5";
    case crypto::Digest::SHA1:
      return "SHA1";
    case crypto::Digest::SHA256:
      break;
    case crypto::Digest::SHA384:
      return "SHA384";
    case crypto::Digest::SHA512:
      return "SHA512";
  }
  return "SHA256";
}

const Error& ErrOpenSSL() {
  static const Error e("openvpn data channel: cipher failure");
  return e;
}

}  // namespace

// One direction's keyed primitives. Its mutex makes one packet at a time
// use them: the OpenSSL contexts keep state between calls.
struct DataChannel::Dir {
  std::mutex mu;
  std::unique_ptr<crypto::Aead> aead;
  // Bytes 0 to 3 stay zero here; each packet writes its id over them in a copy. Bytes 4 to 11 come
  // from the HMAC key, and CBC leaves the whole array unused.
  std::array<uint8_t, 12> implicitIV{};
  EVP_CIPHER_CTX* cbc = nullptr;
  EVP_MAC_CTX* mac = nullptr;

  // Both free calls accept null, so this also fits an AEAD direction and one whose setup stopped
  // halfway.
  ~Dir() {
    EVP_CIPHER_CTX_free(cbc);
    EVP_MAC_CTX_free(mac);
    OPENSSL_cleanse(implicitIV.data(), implicitIV.size());
  }

  // HMAC over data into out (the digest's size); the key set once is
  // reused by every init without a key.
  bool Mac(ConstBytes data, uint8_t* out, size_t size) {
    size_t n = 0;
    return EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac, data.data(), data.size()) == 1 &&
           EVP_MAC_final(mac, out, &n, size) == 1 && n == size;
  }

  // CBC over whole blocks in place, no padding of OpenSSL's own.
  bool Cbc(const uint8_t* iv, uint8_t* p, size_t n) {
    // Null cipher and key with direction -1 keep what newDataChannelCBC set, so only the IV
    // changes. Padding must be off: when decrypting, OpenSSL would otherwise hold back the last
    // block and outl would fall short of n. With whole blocks nothing is left over for a final
    // call.
    int outl = 0;
    return EVP_CipherInit_ex(cbc, nullptr, nullptr, nullptr, iv, -1) == 1 && EVP_CIPHER_CTX_set_padding(cbc, 0) == 1 &&
           EVP_CipherUpdate(cbc, p, &outl, p, static_cast<int>(n)) == 1 && static_cast<size_t>(outl) == n;
  }
};

const Error& ErrPacketIDThreshold() {
  static const Error e("openvpn data packet id reached rekey threshold");
  return e;
}

Result<DataAuth> newDataChannelAuth(std::string_view name) {
  // Names match exactly, case included: "SHA1" is found, "sha1" is refused.
  static constexpr std::pair<std::string_view, crypto::Digest> kDigests[] = {
      {"MD5", crypto::Digest::MD5},       {"SHA1", crypto::Digest::SHA1},     {"SHA256", crypto::Digest::SHA256},
      {"SHA384", crypto::Digest::SHA384}, {"SHA512", crypto::Digest::SHA512}};
  for (const auto& [n, d] : kDigests)
    if (n == name) return DataAuth{d, crypto::DigestSize(d)};
  return Fail(Errorf("unsupported openvpn auth {}", text::Quote(name)));
}

namespace {

// Expects a name IsAEAD has accepted, since everything but ChaCha20-Poly1305 falls through to
// AES-GCM.
Result<std::unique_ptr<crypto::Aead>> newDataChannelAEAD(std::string_view cipher, ConstBytes key) {
  if (cipher == "CHACHA20-POLY1305") return crypto::NewChaCha20Poly1305(key);
  return crypto::NewAesGcm(key);
}

bool IsAEAD(std::string_view c) {
  return c == "AES-128-GCM" || c == "AES-192-GCM" || c == "AES-256-GCM" || c == "CHACHA20-POLY1305";
}

// Plain "AES-CBC" can be allowed because the key length, not the name, picks the variant.
bool IsCBC(std::string_view c) {
  return c == "AES-CBC" || c == "AES-128-CBC" || c == "AES-192-CBC" || c == "AES-256-CBC";
}

// AES-CBC keyed for one direction; the AES variant follows the key length.
Result<EVP_CIPHER_CTX*> newDataChannelCBC(ConstBytes key, bool encrypt) {
  const EVP_CIPHER* c = key.size() == 16   ? EVP_aes_128_cbc()
                        : key.size() == 24 ? EVP_aes_192_cbc()
                        : key.size() == 32 ? EVP_aes_256_cbc()
                                           : nullptr;
  if (c == nullptr) return Fail(Errorf("crypto/aes: invalid key size {}", key.size()));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // No IV yet: Cbc supplies one for each packet. The caller owns the returned context.
  if (ctx == nullptr || EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return Fail(ErrOpenSSL());
  }
  return ctx;
}

Result<EVP_MAC_CTX*> newKeyedHMAC(crypto::Digest d, ConstBytes key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_MAC_free(mac);
  // The parameter constructor takes a non-const char pointer, hence a writable copy of the name;
  // its length argument of 0 means "measure the string".
  char name[16];
  std::strncpy(name, DigestName(d), sizeof name - 1);
  name[sizeof name - 1] = 0;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0),
                               OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return Fail(ErrOpenSSL());
  }
  return ctx;
}

}  // namespace

DataChannel::DataChannel() : send_(std::make_unique<Dir>()), recv_(std::make_unique<Dir>()) {}
// Defined here because destroying the two unique_ptrs needs the complete Dir, which the header
// only declares.
DataChannel::~DataChannel() = default;

Result<std::unique_ptr<DataChannel>> NewDataChannel(const KeyMaterial* km, std::string_view cipher,
                                                    std::string_view auth, uint32_t peerID, uint8_t keyID,
                                                    RandomSource rnd) {
  if (km == nullptr) return Fail(Error("nil openvpn key material"));
  // The constructor is private and open to this friend, but not to make_unique.
  std::unique_ptr<DataChannel> dc(new DataChannel());
  if (IsAEAD(cipher)) {
    auto s = newDataChannelAEAD(cipher, km->SendCipherKey);
    if (!s) return Fail(Errorf("create send cipher: {}", s.error()));
    auto r = newDataChannelAEAD(cipher, km->RecvCipherKey);
    if (!r) return Fail(Errorf("create recv cipher: {}", r.error()));
    if (km->SendHMACKey.size() < 8 || km->RecvHMACKey.size() < 8)
      return Fail(Error("openvpn implicit IV keys are too short"));
    dc->aead_ = true;
    dc->send_->aead = std::move(*s);
    dc->recv_->aead = std::move(*r);
    // The first 8 bytes of the HMAC key fill nonce bytes 4 to 11. Packet id 5 then gives the nonce
    // 00 00 00 05 followed by those 8 bytes.
    std::copy_n(km->SendHMACKey.begin(), 8, dc->send_->implicitIV.begin() + 4);
    std::copy_n(km->RecvHMACKey.begin(), 8, dc->recv_->implicitIV.begin() + 4);
  } else {
    if (!IsCBC(cipher)) return Fail(Errorf("unsupported openvpn cipher {}", text::Quote(cipher)));
    auto s = newDataChannelCBC(km->SendCipherKey, true);
    if (!s) return Fail(Errorf("create send cipher: {}", s.error()));
    // Stored before the next step can fail, so that an early return frees the context through
    // Dir's destructor.
    dc->send_->cbc = *s;
    auto r = newDataChannelCBC(km->RecvCipherKey, false);
    if (!r) return Fail(Errorf("create recv cipher: {}", r.error()));
    dc->recv_->cbc = *r;
    auto a = newDataChannelAuth(auth);
    if (!a) return Fail(a.error());
    // Longer keys are fine and their tail is ignored: of 64 bytes, SHA256 uses the first 32.
    if (km->SendHMACKey.size() < a->Size || km->RecvHMACKey.size() < a->Size)
      return Fail(Error("openvpn HMAC keys are too short"));
    auto sm = newKeyedHMAC(a->Digest, ConstBytes(km->SendHMACKey).first(a->Size));
    if (!sm) return Fail(sm.error());
    dc->send_->mac = *sm;
    auto rm = newKeyedHMAC(a->Digest, ConstBytes(km->RecvHMACKey).first(a->Size));
    if (!rm) return Fail(rm.error());
    dc->recv_->mac = *rm;
    dc->authSize_ = a->Size;
  }
  // The key id has three bits, so 9 would become 1.
  dc->keyID_ = keyID & 7;
  dc->peerID_ = peerID;
  if (peerID == kNoPeerID) {
    dc->header_[0] = OpcodeByte(Opcode::P_DATA_V1, dc->keyID_);
    dc->headerLen_ = 1;
  } else {
    // The peer id follows in big-endian order: 0x123456 is sent as 12 34 56.
    dc->header_ = {OpcodeByte(Opcode::P_DATA_V2, dc->keyID_), static_cast<uint8_t>(peerID >> 16),
                   static_cast<uint8_t>(peerID >> 8), static_cast<uint8_t>(peerID)};
    dc->headerLen_ = 4;
  }
  dc->rnd_ = std::move(rnd);
  return dc;
}

// Encrypt and Decrypt don't touch this flag; the caller sets it, and no method clears it again.
void DataChannel::MarkPeerActive() {
  std::lock_guard lk(mu_);
  recvEvidence_ = true;
}

bool DataChannel::PeerActive() const {
  std::lock_guard lk(mu_);
  return recvEvidence_;
}

// Ids start at 1 and end at kLastDataPacketID. From then on each call fails and the counter stands
// still, so it can't wrap and repeat an AEAD nonce under the same key.
Result<uint32_t> DataChannel::nextPacketID() {
  std::lock_guard lk(mu_);
  if (sendPacketID_ >= kLastDataPacketID) return Fail(ErrPacketIDThreshold());
  return ++sendPacketID_;
}

// Bit i of recvWindow_ says that id recvHighest_ - i was accepted. With 10 as the highest and
// window 1, id 13 shifts by 3 and gives binary 1001; a late 12 sets bit 1, giving 1011; a second
// 10 finds bit 3 set and is refused.
Result<void> DataChannel::acceptPacketID(uint32_t id) {
  std::lock_guard lk(mu_);
  // The first packet may carry any id, even 0, so a separate flag marks the start instead of a
  // zero recvHighest_.
  if (!recvSeen_) {
    recvHighest_ = id;
    recvWindow_ = 1;
    recvSeen_ = true;
    return {};
  }
  if (id > recvHighest_) {
    const uint32_t d = id - recvHighest_;
    // Shifting a 64-bit value by 64 or more is undefined, and a jump that long leaves no older id
    // in the window anyway.
    recvWindow_ = d < 64 ? (recvWindow_ << d) | 1 : 1;
    recvHighest_ = id;
    return {};
  }
  const uint32_t d = recvHighest_ - id;
  // The distance is tested first to keep the shift in range. With 100 as the highest, 37 can still
  // be accepted but 36 is too old. A repeat of the highest id has distance 0 and meets bit 0,
  // which is always set.
  if (d >= 64 || (recvWindow_ >> d & 1) != 0) return Fail(Errorf("openvpn replayed data packet id {}", id));
  recvWindow_ |= uint64_t{1} << d;
  return {};
}

// Hands out pooled random bytes, each once, and refills when the pool runs dry; the loop lets a
// request span a refill.
Result<void> DataChannel::fillCBCIV(Bytes out) {
  std::lock_guard lk(randMu_);
  size_t done = 0;
  while (done < out.size()) {
    if (randBuf_.empty() || randOffset_ == randBuf_.size()) {
      randBuf_.resize(kRandBuf);
      if (auto ok = FillRandom(rnd_, randBuf_); !ok) {
        // An empty pool forces a new fill on the next call. Otherwise, after a failed first fill,
        // offset 0 would pass for a full pool of fresh bytes.
        randBuf_.clear();
        return Fail(ok.error());
      }
      randOffset_ = 0;
    }
    const size_t n = std::min(out.size() - done, randBuf_.size() - randOffset_);
    std::memcpy(out.data() + done, randBuf_.data() + randOffset_, n);
    randOffset_ += n;
    done += n;
  }
  return {};
}

Result<std::vector<uint8_t>> DataChannel::Encrypt(ConstBytes payload) {
  return aead_ ? encryptAEAD(payload) : encryptCBC(payload);
}

Result<std::vector<uint8_t>> DataChannel::encryptAEAD(ConstBytes payload) {
  // Held from taking the id to sealing, so packets are sealed in id order.
  std::lock_guard lk(send_->mu);
  auto id = nextPacketID();
  if (!id) return Fail(id.error());
  const size_t h = headerLen_;
  std::vector<uint8_t> out(h + 4 + kTag + payload.size());
  std::memcpy(out.data(), header_.data(), h);
  PutBE32(out.data() + h, *id);
  // A copy, so the shared implicit IV keeps its zero prefix.
  std::array<uint8_t, 12> nonce = send_->implicitIV;
  PutBE32(nonce.data(), *id);
  // The associated data is the 4-byte header and the id as they sit on the
  // wire, or the id alone behind a one-byte header.
  const ConstBytes ad = h == 4 ? ConstBytes(out.data(), 8) : ConstBytes(out.data() + h, 4);
  // Sealing writes ciphertext then tag; the wire wants the tag first.
  uint8_t* ct = out.data() + h + 4;
  send_->aead->Seal(Bytes(ct, payload.size() + kTag), nonce, payload, ad);
  std::array<uint8_t, kTag> tag;
  std::memcpy(tag.data(), ct + payload.size(), kTag);
  // The tag had to be saved first, as moving the ciphertext up 16 bytes overwrites it. The two
  // ranges can overlap, hence memmove.
  std::memmove(ct + kTag, ct, payload.size());
  std::memcpy(ct, tag.data(), kTag);
  return out;
}

Result<std::vector<uint8_t>> DataChannel::encryptCBC(ConstBytes payload) {
  std::lock_guard lk(send_->mu);
  auto id = nextPacketID();
  if (!id) return Fail(id.error());
  const size_t h = headerLen_, mac = authSize_;
  // Always 1 to 16 bytes, counting the 4-byte id: an 11-byte payload gets 1, a 12-byte payload a
  // whole block of 16.
  const size_t pad = kBlock - (payload.size() + 4) % kBlock;
  const size_t plain = 4 + payload.size() + pad;
  std::vector<uint8_t> out(h + mac + kBlock + plain);
  std::memcpy(out.data(), header_.data(), h);
  uint8_t* iv = out.data() + h + mac;
  // A failure here has already used up the id; the gap does no harm, as the receiver's window
  // accepts skipped ids.
  if (auto ok = fillCBCIV(Bytes(iv, kBlock)); !ok) return Fail(ok.error());
  uint8_t* p = iv + kBlock;
  PutBE32(p, *id);
  if (!payload.empty()) std::memcpy(p + 4, payload.data(), payload.size());
  std::memset(p + 4 + payload.size(), static_cast<int>(pad), pad);
  // Encrypt first, then MAC: the HMAC covers the IV and the ciphertext, which lets the receiver
  // check it before decrypting.
  if (!send_->Cbc(iv, p, plain) || !send_->Mac(ConstBytes(iv, kBlock + plain), out.data() + h, mac))
    return Fail(ErrOpenSSL());
  return out;
}

Result<std::vector<uint8_t>> DataChannel::Decrypt(ConstBytes packet) {
  // The length follows the packet's own opcode, not headerLen_, so either header form can be
  // received whichever one this channel sends.
  auto h = detail::dataPacketHeaderSize(packet);
  if (!h) return Fail(h.error());
  return aead_ ? decryptAEAD(packet, *h) : decryptCBC(packet, *h);
}

Result<std::vector<uint8_t>> DataChannel::decryptAEAD(ConstBytes packet, size_t h) {
  // At least one byte of ciphertext is required, so the packet encryptAEAD makes from an empty
  // payload is refused here.
  if (packet.size() < h + 4 + kTag + 1) return Fail(Error("openvpn data packet too short"));
  const uint32_t id = BE32(packet.data() + h);
  std::array<uint8_t, 12> nonce = recv_->implicitIV;
  PutBE32(nonce.data(), id);
  const ConstBytes ad = h == 4 ? packet.first(8) : packet.subspan(h, 4);
  const ConstBytes tag = packet.subspan(h + 4, kTag);
  const ConstBytes ct = packet.subspan(h + 4 + kTag);
  // Opening wants ciphertext then tag, in one buffer it decrypts in place.
  std::vector<uint8_t> out(ct.size() + kTag);
  std::memcpy(out.data(), ct.data(), ct.size());
  std::memcpy(out.data() + ct.size(), tag.data(), kTag);
  {
    std::lock_guard lk(recv_->mu);
    if (auto ok = recv_->aead->Open(Bytes(out.data(), ct.size()), nonce, out, ad); !ok) return Fail(ok.error());
  }
  // Checked only after Open succeeds: a forged high id would otherwise push the window forward and
  // get genuine packets refused.
  if (auto ok = acceptPacketID(id); !ok) return Fail(ok.error());
  out.resize(ct.size());
  return out;
}

Result<std::vector<uint8_t>> DataChannel::decryptCBC(ConstBytes packet, size_t h) {
  const size_t mac = authSize_;
  // The minimum is the IV plus one ciphertext block; with SHA256 and a 4-byte header that is 4 +
  // 32 + 32 = 68 bytes.
  if (packet.size() < h + mac + 2 * kBlock) return Fail(Error("openvpn CBC data packet too short"));
  const ConstBytes authed = packet.subspan(h + mac);
  std::array<uint8_t, EVP_MAX_MD_SIZE> sum;
  std::vector<uint8_t> out;
  {
    std::lock_guard lk(recv_->mu);
    if (!recv_->Mac(authed, sum.data(), mac)) return Fail(ErrOpenSSL());
    // Compares in constant time, so timing doesn't tell how many leading bytes matched.
    if (CRYPTO_memcmp(sum.data(), packet.data() + h, mac) != 0)
      return Fail(Error("openvpn CBC data packet HMAC authentication failed"));
    const ConstBytes ct = authed.subspan(kBlock);
    if (ct.empty() || ct.size() % kBlock != 0) return Fail(Error("invalid openvpn CBC ciphertext length"));
    out.assign(ct.begin(), ct.end());
    if (!recv_->Cbc(authed.data(), out.data(), out.size())) return Fail(ErrOpenSSL());
  }
  if (auto ok = detail::pkcs7Unpad(out); !ok) return Fail(ok.error());
  if (out.size() < 4) return Fail(Error("openvpn CBC plaintext missing packet id"));
  // The id is inside the ciphertext, so a replay shows only after the HMAC check and decryption.
  if (auto ok = acceptPacketID(BE32(out.data())); !ok) return Fail(ok.error());
  out.erase(out.begin(), out.begin() + 4);
  return out;
}

namespace detail {

Result<size_t> dataPacketHeaderSize(ConstBytes packet) {
  if (packet.empty()) return Fail(Error("empty openvpn data packet"));
  const Opcode op = OpcodeOf(packet[0]);
  if (op == Opcode::P_DATA_V1) return size_t{1};
  if (op == Opcode::P_DATA_V2) {
    // One opcode byte and three bytes of peer id.
    if (packet.size() < 4) return Fail(Error("openvpn P_DATA_V2 packet missing peer id"));
    return size_t{4};
  }
  return Fail(Errorf("not an openvpn data packet: {}", String(op)));
}

// The last byte gives the padding length, and that many bytes must all hold it: an ending of 03 03
// 03 loses three bytes, while a last byte of 0 or 17 is an error. On failure data stays unchanged.
Result<void> pkcs7Unpad(std::vector<uint8_t>& data) {
  if (data.empty() || data.size() % kBlock != 0) return Fail(Error("invalid openvpn CBC padding length"));
  const uint8_t n = data.back();
  if (n < 1 || n > kBlock || n > data.size()) return Fail(Error("invalid openvpn CBC padding"));
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (data[i] != n) return Fail(Error("invalid openvpn CBC padding"));
  data.resize(data.size() - n);
  return {};
}

}  // namespace detail

}  // namespace zarvo::openvpn
