/*
 * Turns a method name, plus either a raw key or a password, into a cipher object that wraps
 * connections. The name is upper-cased, rewritten by Canonical to its table spelling and looked up
 * in two constant tables; Build then settles the key and calls the entry's constructor. The
 * resulting wrapper holds the cipher and its key, and passes the cipher to the connections it
 * wraps. Failures come back as Result errors.
 */
#include "engine/transport/shadowsocks/core/core.h"

#include <string>

#include "lib/crypto/kdf.h"

namespace zarvo::shadowsocks::core {
namespace {

template <class Ctor>
struct Entry {
  std::string_view name;
  // Exact key length in bytes: the length Kdf is asked for, and the one length accepted for a
  // caller's key.
  size_t key;
  Ctor make;
};

using AeadCtor = Result<shadowaead::CipherPtr> (*)(net::ConstBytes);
using StreamCtor = Result<shadowstream::CipherPtr> (*)(net::ConstBytes);

const Entry<AeadCtor> kAead[] = {
    {"AEAD_AES_128_GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", 32, shadowaead::AESGCM},
    {"AEAD_AES_128_CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", 32, shadowaead::AESCCM},
    {"AEAD_CHACHA20_POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", 32, shadowaead::XChacha8Poly1305},
};

const Entry<StreamCtor> kStream[] = {
    {"RC4-MD5", 16, shadowstream::RC4MD5},
    {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},
    {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},
    {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},
    {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF},
    {"XCHACHA20", 32, shadowstream::Xchacha20},
};

// The accepted short names of AEAD methods.
std::string Canonical(std::string name) {
  // Expects upper case. AES-128-GCM becomes AES_128_GCM and then AEAD_AES_128_GCM.
  static const std::string_view kAesShort[] = {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM",
                                               "AES-128-CCM", "AES-192-CCM", "AES-256-CCM"};
  for (auto s : kAesShort)
    if (name == s) {
      for (auto& ch : name)
        if (ch == '-') ch = '_';
      return "AEAD_" + name;
    }
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  for (auto [from, to] : kAliases)
    if (name == from) return std::string(to);
  // Stream names, full table names and unknown names pass unchanged; the table lookup decides on
  // them.
  return name;
}

// Derives or checks the key, then builds the family's cipher.
template <class Wrapper, class Ctor>
Result<CipherPtr> Build(const Entry<Ctor>& e, std::vector<uint8_t> key, std::string_view password) {
  if (key.empty()) key = Kdf(password, e.key);
  // A derived key already has this length, so this refuses only a caller's key. The AES
  // constructors are shared between key sizes, so the length has to be tied to the name here.
  if (key.size() != e.key) return Fail(sscommon::NewKeySizeError(e.key));
  // The constructor reads key before it is moved into the wrapper below; the order matters.
  auto c = e.make(key);
  if (!c) return Fail(c.error());
  return std::make_shared<const Wrapper>(std::move(*c), std::move(key));
}

}  // namespace

const Error& ErrCipherNotSupported() {
  static const Error e("cipher not supported");
  return e;
}

std::vector<uint8_t> Kdf(std::string_view password, size_t length) {
  const net::ConstBytes pw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
  std::vector<uint8_t> out, prev, material;
  // MD5 gives 16 bytes a round, so 24 bytes take two rounds and the resize drops the last 8. prev
  // is empty in round one, which makes that round a plain hash of the password.
  while (out.size() < length) {
    material.assign(prev.begin(), prev.end());
    material.insert(material.end(), pw.begin(), pw.end());
    prev = crypto::Hash(crypto::Digest::MD5, material);
    out.insert(out.end(), prev.begin(), prev.end());
  }
  out.resize(length);
  return out;
}

net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), cipher_);
}
net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr c) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(c), cipher_);
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), cipher_);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr c) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(c), cipher_);
}

Result<CipherPtr> PickCipher(std::string_view name, std::vector<uint8_t> key, std::string_view password) {
  std::string upper(name);
  for (auto& ch : upper)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  // Returned ahead of the key check, so key and password are ignored whatever they hold.
  if (upper == "DUMMY") return std::make_shared<const DummyCipher>();
  upper = Canonical(std::move(upper));
  for (const auto& e : kAead)
    if (upper == e.name) return Build<AeadCipher>(e, std::move(key), password);
  for (const auto& e : kStream)
    if (upper == e.name) return Build<StreamCipher>(e, std::move(key), password);
  return Fail(ErrCipherNotSupported());
}

}  // namespace zarvo::shadowsocks::core
