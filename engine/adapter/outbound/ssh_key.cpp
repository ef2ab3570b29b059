#include "engine/adapter/outbound/ssh_key.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "lib/crypto/bcrypt_pbkdf.h"

namespace zarvo::outbound::sshdetail {

namespace {

constexpr std::string_view kMagic("openssh-key-v1\0", 15);
constexpr size_t kTagSize = 16;

// Reads the length-prefixed strings and 32-bit numbers of the OpenSSH key
// container; a read past the end fails every later read.
struct WireReader {
  std::string_view rest;
  bool ok = true;
  uint32_t U32() {
    if (rest.size() < 4) ok = false;
    if (!ok) return 0;
    const auto* b = reinterpret_cast<const uint8_t*>(rest.data());
    rest.remove_prefix(4);
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
  }
  std::string_view String() {
    const uint32_t n = U32();
    if (n > rest.size()) ok = false;
    if (!ok) return {};
    std::string_view s = rest.substr(0, n);
    rest.remove_prefix(n);
    return s;
  }
};

void PutString(std::string& out, std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  out.append(s);
}

enum class Mode { Plain, Gcm, ChaChaPoly };

struct KeyCipher {
  std::string_view name;
  const EVP_CIPHER* (*cipher)();  // none for ChaChaPoly
  size_t key, iv, block;
  Mode mode;
};

// The ciphers ssh-keygen offers for key files.
constexpr KeyCipher kKeyCiphers[] = {
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, Mode::Plain},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, Mode::Plain},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, Mode::Plain},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, Mode::Plain},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, Mode::Plain},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, Mode::Plain},
    {"3des-cbc", EVP_des_ede3_cbc, 24, 8, 8, Mode::Plain},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, Mode::Gcm},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, Mode::Gcm},
    {"chacha20-poly1305@openssh.com", nullptr, 64, 0, 8, Mode::ChaChaPoly},
};

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Decrypts in into out under key/iv; false when an AEAD's tag is wrong.
bool Decrypt(const KeyCipher& c, const uint8_t* key, const uint8_t* iv, std::string_view in,
             std::string_view tag, uint8_t* out) {
  if (c.mode == Mode::ChaChaPoly) {
    // OpenSSH's packet form with sequence number 0 and no length field:
    // the Poly1305 key is the first keystream block of the first half of
    // the key, the text is enciphered from block 1 on.
    const uint8_t nonce[8] = {};
    uint8_t polyKey[crypto_onetimeauth_poly1305_KEYBYTES] = {};
    crypto_stream_chacha20(polyKey, sizeof polyKey, nonce, key);
    const bool authentic = crypto_onetimeauth_poly1305_verify(U8(tag), U8(in), in.size(), polyKey) == 0;
    sodium_memzero(polyKey, sizeof polyKey);
    if (!authentic) return false;
    crypto_stream_chacha20_xor_ic(out, U8(in), in.size(), nonce, 1, key);
    return true;
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, last = 0;
  // The GCM forms' 12-byte IV is OpenSSL's default.
  bool ok = ctx && EVP_DecryptInit_ex(ctx, c.cipher(), nullptr, key, iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, out, &n, U8(in), static_cast<int>(in.size())) == 1;
  if (ok && c.mode == Mode::Gcm)
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                             const_cast<uint8_t*>(U8(tag))) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx, out + n, &last) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

std::string Armor(std::string_view raw) {
  const std::string b64 = text::StdEncoding.EncodeToString(raw);
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t at = 0; at < b64.size(); at += 70) out.append(b64, at, 70).push_back('\n');
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

// An OpenSSH key container after its magic. An encrypted one is opened
// with the pass phrase: the two check words at the front of the private
// section agree (and an AEAD's tag holds) only under the right key. The
// result is the container unencrypted.
Result<LoginKey> OpenOpenSshKey(std::string_view body, const std::string& passphrase) {
  const Error invalid("ssh: invalid openssh private key format");
  WireReader r{body};
  const std::string_view cipher = r.String(), kdf = r.String(), kdfOptions = r.String();
  const uint32_t keys = r.U32();
  const char* publicFrom = r.rest.data();
  for (uint32_t i = 0; r.ok && i < keys && i < 16; ++i) (void)r.String();
  const std::string_view publicKeys(publicFrom, static_cast<size_t>(r.rest.data() - publicFrom));
  const std::string_view section = r.String();
  if (!r.ok || cipher.empty() || keys == 0 || keys > 16) return Fail(invalid);
  if (cipher == "none") return LoginKey{Armor(std::string(kMagic) + std::string(body)), ""};
  if (passphrase.empty()) return Fail(Error("ssh: this private key is passphrase protected"));
  const KeyCipher* kc = nullptr;
  for (const KeyCipher& c : kKeyCiphers)
    if (c.name == cipher) kc = &c;
  if (!kc) return Fail(text::Errorf("ssh: unknown cipher %q", std::string(cipher)));
  if (kdf != "bcrypt")
    return Fail(
        text::Errorf("ssh: unknown KDF %q, only supports %q", std::string(kdf), std::string("bcrypt")));
  WireReader opts{kdfOptions};
  const std::string_view salt = opts.String();
  const uint32_t rounds = opts.U32();
  const size_t tagSize = kc->mode == Mode::Plain ? 0 : kTagSize;
  if (!opts.ok || section.size() < 8 || section.size() % kc->block != 0 || r.rest.size() < tagSize)
    return Fail(invalid);
  std::vector<uint8_t> material(kc->key + kc->iv);
  const crypto::ConstBytes pass(U8(passphrase), passphrase.size()), saltBytes(U8(salt), salt.size());
  if (!crypto::BcryptPbkdf(pass, saltBytes, rounds, material)) return Fail(invalid);
  std::string plain(section.size() + 16, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  const bool opened =
      Decrypt(*kc, material.data(), material.data() + kc->key, section, r.rest.substr(0, tagSize), out) &&
      std::memcmp(out, out + 4, 4) == 0;
  OPENSSL_cleanse(material.data(), material.size());
  LoginKey key;
  if (opened) {
    plain.resize(section.size());
    std::string raw(kMagic);
    PutString(raw, "none");
    PutString(raw, "none");
    PutString(raw, "");
    for (int shift = 24; shift >= 0; shift -= 8) raw.push_back(static_cast<char>(keys >> shift));
    raw.append(publicKeys);
    PutString(raw, plain);
    key.text = Armor(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
  }
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!opened) return Fail(Error("ssh: cannot read private key: incorrect pass phrase"));
  return key;
}

int PassphraseCallback(char* buf, int size, int, void* u) {
  const auto* p = static_cast<const std::string*>(u);
  if (!p || p->empty()) return -1;
  const int n = std::min(size, static_cast<int>(p->size()));
  std::memcpy(buf, p->data(), static_cast<size_t>(n));
  return n;
}

}  // namespace

Result<LoginKey> ReadLoginKey(const std::string& pem, const std::string& passphrase) {
  if (pem.find("OPENSSH PRIVATE KEY") != std::string::npos) {
    const size_t b = pem.find("-----\n"), e = pem.find("-----END");
    if (b == std::string::npos || e == std::string::npos || e < b) return Fail(Error("ssh: no key found"));
    std::string body;
    for (char ch : pem.substr(b + 6, e - b - 6))
      if (ch != '\n' && ch != '\r' && ch != ' ') body.push_back(ch);
    auto raw = text::StdEncoding.DecodeString(body);
    OPENSSL_cleanse(body.data(), body.size());
    if (!raw || !raw->starts_with(kMagic)) return Fail(Error("ssh: invalid openssh private key format"));
    auto key = OpenOpenSshKey(std::string_view(*raw).substr(kMagic.size()), passphrase);
    OPENSSL_cleanse(raw->data(), raw->size());
    return key;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Fail(Error("ssh: no key found"));
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(bio, nullptr, &PassphraseCallback, const_cast<std::string*>(&passphrase));
  BIO_free(bio);
  if (!key) {
    const unsigned long err = ERR_get_error();
    ERR_clear_error();
    char msg[256] = {};
    ERR_error_string_n(err, msg, sizeof msg);
    return Fail(Error(std::string("ssh: cannot read private key: ") + msg));
  }
  EVP_PKEY_free(key);
  return LoginKey{pem, passphrase};
}

}  // namespace zarvo::outbound::sshdetail
