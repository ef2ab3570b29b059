/*
 * Implements the packet ciphers and the header that goes with them. NewBlockCrypt turns a crypt
 * name and a 32-byte key into a cipher object, or null for no header at all. SealPacket writes
 * nonce and checksum and then encrypts, and OpenPacket undoes this in reverse and rejects what
 * does not match. The block ciphers supply only a single-block encryption, and the shared CFB
 * template builds both directions from it.
 */
#include "engine/transport/kcptun/crypt.h"

#include <nettle/aes.h>
#include <nettle/blowfish.h>
#include <nettle/cast128.h>
#include <nettle/des.h>
#include <nettle/salsa20.h>
#include <nettle/twofish.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>

namespace zarvo::kcptun {

namespace {

// The IV of the CFB mode, shared by all peers (the first block size bytes).
constexpr uint8_t initialVector[16] = {167, 115, 79,  156, 18,  172, 27,  1,
                                       164, 21,  242, 193, 252, 120, 230, 107};
// Salt of the "xor" table.
constexpr char xorSalt[] = "Qp7mZ#tKd2RxWa9u";

// The bytes 01 02 03 04 give 0x01020304.
uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// CFB over a block cipher: the keystream block is the encryption of the
// previous ciphertext block (of the IV first); a short last block takes the
// head of the keystream.
template <size_t B>
class CFBCrypt : public BlockCrypt {
 public:
  // Works in place. With 16-byte blocks, a 40-byte packet takes two full rounds and then 8 tail
  // bytes from the third keystream block, so no padding is needed and the length stays the same.
  void Encrypt(std::span<uint8_t> p) override {
    uint8_t tbl[B];
    EncryptBlock(initialVector, tbl);
    size_t i = 0;
    for (; i + B <= p.size(); i += B) {
      for (size_t k = 0; k < B; ++k) p[i + k] ^= tbl[k];
      // Has to follow the XOR, since the next keystream block is made from the ciphertext just
      // written.
      EncryptBlock(p.data() + i, tbl);
    }
    for (size_t k = 0; i + k < p.size(); ++k) p[i + k] ^= tbl[k];
  }
  bool Decrypt(std::span<uint8_t> p) override {
    uint8_t tbl[B], next[B];
    EncryptBlock(initialVector, tbl);
    size_t i = 0;
    for (; i + B <= p.size(); i += B) {
      // The ciphertext must be encrypted into next before the XOR below overwrites it with
      // plaintext.
      EncryptBlock(p.data() + i, next);
      for (size_t k = 0; k < B; ++k) p[i + k] ^= tbl[k];
      std::memcpy(tbl, next, B);
    }
    for (size_t k = 0; i + k < p.size(); ++k) p[i + k] ^= tbl[k];
    return true;
  }

 protected:
  // CFB uses the forward direction for decryption too, so a cipher needs no decryption key
  // schedule.
  virtual void EncryptBlock(const uint8_t* in, uint8_t* out) = 0;
};

class AESCrypt final : public CFBCrypt<16> {
 public:
  // The key length picks the variant and has to be 16, 24 or 32 bytes; only the matching context
  // is set up and used.
  explicit AESCrypt(std::span<const uint8_t> key) : bits_(key.size() * 8) {
    if (bits_ == 128) aes128_set_encrypt_key(&c128_, key.data());
    if (bits_ == 192) aes192_set_encrypt_key(&c192_, key.data());
    if (bits_ == 256) aes256_set_encrypt_key(&c256_, key.data());
  }

 private:
  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    if (bits_ == 128) aes128_encrypt(&c128_, 16, out, in);
    if (bits_ == 192) aes192_encrypt(&c192_, 16, out, in);
    if (bits_ == 256) aes256_encrypt(&c256_, 16, out, in);
  }
  size_t bits_;
  aes128_ctx c128_{};
  aes192_ctx c192_{};
  aes256_ctx c256_{};
};

// A nettle cipher keyed with a variable-length key. A weak Blowfish key is
// reported by nettle but its schedule is set all the same, as the peers use
// it.
template <size_t B, class Ctx, auto SetKey, auto EncryptFn>
class NettleCrypt final : public CFBCrypt<B> {
 public:
  explicit NettleCrypt(std::span<const uint8_t> key) { (void)SetKey(&ctx_, key.size(), key.data()); }

 private:
  void EncryptBlock(const uint8_t* in, uint8_t* out) override { EncryptFn(&ctx_, B, out, in); }
  Ctx ctx_{};
};

using BlowfishCrypt = NettleCrypt<8, blowfish_ctx, blowfish_set_key, blowfish_encrypt>;
using TwofishCrypt = NettleCrypt<16, twofish_ctx, twofish_set_key, twofish_encrypt>;
using Cast5Crypt = NettleCrypt<8, cast128_ctx, cast5_set_key, cast128_encrypt>;

class TripleDESCrypt final : public CFBCrypt<8> {
 public:
  // Reads 24 bytes of key, three DES keys of 8.
  explicit TripleDESCrypt(std::span<const uint8_t> key) {
    // Parity bits and weak keys are not checked by the peers either.
    (void)des3_set_key(&ctx_, key.data());
  }

 private:
  void EncryptBlock(const uint8_t* in, uint8_t* out) override { des3_encrypt(&ctx_, 8, out, in); }
  des3_ctx ctx_{};
};

// TEA with 16 rounds (8 cycles of two half-rounds), big-endian words.
class TEACrypt final : public CFBCrypt<8> {
 public:
  explicit TEACrypt(std::span<const uint8_t> key) {
    for (int i = 0; i < 4; ++i) k_[i] = LoadBE32(key.data() + 4 * i);
  }

 private:
  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    uint32_t v0 = LoadBE32(in), v1 = LoadBE32(in + 4), sum = 0;
    for (int i = 0; i < 8; ++i) {
      sum += 0x9E3779B9u;
      // The second half-round works on the v0 just changed, so these two lines cannot trade
      // places.
      v0 += ((v1 << 4) + k_[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k_[1]);
      v1 += ((v0 << 4) + k_[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k_[3]);
    }
    StoreBE32(out, v0);
    StoreBE32(out + 4, v1);
  }
  uint32_t k_[4]{};
};

// XTEA, 64 half-rounds, big-endian words.
class XTEACrypt final : public CFBCrypt<8> {
 public:
  explicit XTEACrypt(std::span<const uint8_t> key) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = LoadBE32(key.data() + 4 * i);
    uint32_t sum = 0;
    // Each pass fills two entries, the sum plus a key word for one half-round each, so packets
    // need no key selection. The sum grows between the two: entry 0 is k[0], entry 1 is 0x9E3779B9
    // + k[3].
    for (int i = 0; i < 64;) {
      table_[i++] = sum + k[sum & 3];
      sum += 0x9E3779B9u;
      table_[i++] = sum + k[(sum >> 11) & 3];
    }
  }

 private:
  void EncryptBlock(const uint8_t* in, uint8_t* out) override {
    uint32_t v0 = LoadBE32(in), v1 = LoadBE32(in + 4);
    for (int i = 0; i < 64;) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ table_[i++];
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ table_[i++];
    }
    StoreBE32(out, v0);
    StoreBE32(out + 4, v1);
  }
  uint32_t table_[64]{};
};

// Salsa20/20 keyed with all 32 bytes; the packet's first 8 bytes are the
// nonce and stay clear.
class Salsa20Crypt final : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 32); }
  void Encrypt(std::span<uint8_t> p) override { Crypt(p); }
  bool Decrypt(std::span<uint8_t> p) override {
    Crypt(p);
    return true;
  }

 private:
  void Crypt(std::span<uint8_t> p) {
    // Up to 8 bytes there is nothing after the nonce, and the subtraction below would wrap for a
    // shorter packet.
    if (p.size() <= 8) return;
    salsa20_ctx ctx;
    salsa20_256_set_key(&ctx, key_);
    // The nonce is read from the packet itself. These bytes are not changed, so the receiver
    // builds the same keystream and one function serves both directions.
    salsa20_set_nonce(&ctx, p.data());
    salsa20_crypt(&ctx, p.size() - 8, p.data() + 8, p.data() + 8);
  }
  uint8_t key_[32];
};

class XORCrypt final : public BlockCrypt {
 public:
  explicit XORCrypt(std::vector<uint8_t> table) : table_(std::move(table)) {}
  void Encrypt(std::span<uint8_t> p) override { Crypt(p); }
  bool Decrypt(std::span<uint8_t> p) override {
    Crypt(p);
    return true;
  }

 private:
  void Crypt(std::span<uint8_t> p) {
    // A packet may be longer than the table; the bound keeps the index inside it. Applying the
    // same table twice restores the packet.
    size_t n = std::min(p.size(), table_.size());
    for (size_t i = 0; i < n; ++i) p[i] ^= table_[i];
  }
  std::vector<uint8_t> table_;
};

// Unlike a null cipher, this object still makes SealPacket write the nonce and checksum and
// OpenPacket check them.
class NoneCrypt final : public BlockCrypt {
 public:
  void Encrypt(std::span<uint8_t>) override {}
  bool Decrypt(std::span<uint8_t>) override { return true; }
};

// AES-128-GCM: the first 12 bytes of the random nonce are the GCM nonce;
// the rest of the packet (checksum and data) is sealed, the tag appended.
class GCMCrypt final : public BlockCrypt {
 public:
  explicit GCMCrypt(std::span<const uint8_t> key) { std::memcpy(key_, key.data(), 16); }
  size_t TagSize() const override { return 16; }
  void Encrypt(std::span<uint8_t> p) override {
    if (p.size() < nonceSize + 16) return;
    // A 100-byte packet, tag included, splits into 16 nonce bytes, 68 bytes of body and 16 of tag.
    // The length check above keeps the subtraction from wrapping.
    auto body = p.subspan(nonceSize, p.size() - nonceSize - 16);
    Run(true, p.first(12), body, p.last(16));
  }
  bool Decrypt(std::span<uint8_t> p) override {
    if (p.size() < nonceSize + 16) return false;
    auto body = p.subspan(nonceSize, p.size() - nonceSize - 16);
    return Run(false, p.first(12), body, p.last(16));
  }

 private:
  // Seals or opens body in place and returns false if a step fails. Each step runs only if the
  // ones before it worked, so the context is freed at a single place.
  bool Run(bool enc, std::span<const uint8_t> iv, std::span<uint8_t> body, std::span<uint8_t> tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key_, iv.data(), enc ? 1 : 0) == 1;
    // Decryption compares the tag in the final step, so the expected one must be set before it. On
    // encryption the tag exists only after that step and is fetched last.
    if (ok && !enc) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    if (ok && !body.empty()) {
      ok = EVP_CipherUpdate(ctx, body.data(), &len, body.data(), static_cast<int>(body.size())) == 1;
    }
    // GCM puts out no further bytes here, so nothing is written past the end of body.
    if (ok) ok = EVP_CipherFinal_ex(ctx, body.data() + body.size(), &len) == 1;
    if (ok && enc) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
  }
  uint8_t key_[16];
};

}  // namespace

std::vector<uint8_t> PBKDF2SHA1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                int iterations, size_t length) {
  std::vector<uint8_t> out(length);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                    salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha1(),
                    static_cast<int>(length), out.data());
  return out;
}

uint32_t ChecksumIEEE(std::span<const uint8_t> data) {
  return static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
}

// The result is a view into data, which is decrypted in place and has to outlive it. With a cipher
// without tag, a 100-byte datagram gives its last 80 bytes.
std::optional<std::span<uint8_t>> OpenPacket(BlockCrypt* block, std::span<uint8_t> data) {
  if (!block) return data;
  size_t tag = block->TagSize();
  // Must come before Decrypt. It also ensures that body holds the four checksum bytes read below.
  if (data.size() < cryptHeaderSize + tag) return std::nullopt;
  if (!block->Decrypt(data)) return std::nullopt;
  auto body = data.subspan(nonceSize, data.size() - nonceSize - tag);
  if (ChecksumIEEE(body.subspan(crcSize)) !=
      (uint32_t{body[0]} | (uint32_t{body[1]} << 8) | (uint32_t{body[2]} << 16) | (uint32_t{body[3]} << 24)))
    return std::nullopt;
  return body.subspan(crcSize);
}

// The caller leaves the first cryptHeaderSize bytes of b free for the header. With a null cipher b
// goes out unchanged, so no such space belongs in it then.
void SealPacket(BlockCrypt* block, std::vector<uint8_t>& b) {
  if (!block) return;
  RAND_bytes(b.data(), static_cast<int>(nonceSize));
  // Taken over the plain bytes, before the tag's room is appended and before encryption, because
  // the receiver checks it after decrypting and without the tag.
  uint32_t sum = ChecksumIEEE(std::span<const uint8_t>(b).subspan(cryptHeaderSize));
  // Low byte first, the order in which OpenPacket reads it.
  for (int i = 0; i < 4; ++i) b[nonceSize + i] = static_cast<uint8_t>(sum >> (8 * i));
  b.resize(b.size() + block->TagSize());
  block->Encrypt(b);
}

// pass needs at least 32 bytes, since each branch takes its key from the front of it.
std::unique_ptr<BlockCrypt> NewBlockCrypt(const std::string& crypt, std::span<const uint8_t> pass) {
  if (crypt == "null") return nullptr;
  if (crypt == "none") return std::make_unique<NoneCrypt>();
  if (crypt == "aes-128") return std::make_unique<AESCrypt>(pass.first(16));
  if (crypt == "aes-192") return std::make_unique<AESCrypt>(pass.first(24));
  if (crypt == "aes-128-gcm") return std::make_unique<GCMCrypt>(pass.first(16));
  if (crypt == "salsa20") return std::make_unique<Salsa20Crypt>(pass.first(32));
  if (crypt == "blowfish") return std::make_unique<BlowfishCrypt>(pass.first(32));
  if (crypt == "twofish") return std::make_unique<TwofishCrypt>(pass.first(32));
  if (crypt == "cast5") return std::make_unique<Cast5Crypt>(pass.first(16));
  if (crypt == "3des") return std::make_unique<TripleDESCrypt>(pass.first(24));
  if (crypt == "tea") return std::make_unique<TEACrypt>(pass.first(16));
  if (crypt == "xtea") return std::make_unique<XTEACrypt>(pass.first(16));
  if (crypt == "xor") {
    std::string_view salt(xorSalt);
    // Stretches the key to a 1500-byte table once, so that a packet costs only the XOR.
    auto table = PBKDF2SHA1(pass, {reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, 32, 1500);
    return std::make_unique<XORCrypt>(std::move(table));
  }
  // Reached by "aes" and by each name not matched above.
  return std::make_unique<AESCrypt>(pass.first(32));
}

}  // namespace zarvo::kcptun
