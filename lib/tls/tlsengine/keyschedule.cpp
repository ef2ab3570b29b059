#include "lib/tls/tlsengine/keyschedule.h"

#include "lib/crypto/kdf.h"

namespace zarvo::tlsengine {

namespace {
crypto::Digest DigestOf(Hash h) { return h == Hash::SHA256 ? crypto::Digest::SHA256 : crypto::Digest::SHA384; }
}  // namespace

size_t HashSize(Hash h) { return h == Hash::SHA256 ? 32 : 48; }

// Both over lib/crypto's digests, fetched once rather than on every call.
std::vector<uint8_t> HashOf(Hash h, ConstBytes data) { return crypto::Hash(DigestOf(h), data); }

std::vector<uint8_t> Hmac(Hash h, ConstBytes key, ConstBytes data) { return crypto::Hmac(DigestOf(h), key, data); }

std::vector<uint8_t> HkdfExtract(Hash h, ConstBytes salt, ConstBytes ikm) {
  return crypto::HkdfExtract(DigestOf(h), ikm, salt);  // an empty salt stands for HashLen zeros
}

std::vector<uint8_t> HkdfExpand(Hash h, ConstBytes prk, ConstBytes info, size_t length) {
  std::vector<uint8_t> out(length);
  crypto::HkdfExpand(DigestOf(h), prk, info, out);
  return out;
}

std::vector<uint8_t> ExpandLabel(Hash h, ConstBytes secret, std::string_view label, ConstBytes context,
                                 size_t length) {
  constexpr std::string_view kPrefix = "tls13 ";
  std::vector<uint8_t> info;
  info.reserve(4 + kPrefix.size() + label.size() + context.size());
  info.push_back(static_cast<uint8_t>(length >> 8));
  info.push_back(static_cast<uint8_t>(length));
  info.push_back(static_cast<uint8_t>(kPrefix.size() + label.size()));
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), label.begin(), label.end());
  info.push_back(static_cast<uint8_t>(context.size()));
  info.insert(info.end(), context.begin(), context.end());
  return HkdfExpand(h, secret, info, length);
}

std::vector<uint8_t> DeriveSecret(Hash h, ConstBytes secret, std::string_view label, ConstBytes transcript_hash) {
  return ExpandLabel(h, secret, label, transcript_hash, HashSize(h));
}

std::vector<uint8_t> HandshakeSecret(Hash h, ConstBytes psk, ConstBytes shared_secret) {
  std::vector<uint8_t> zeros(HashSize(h), 0);
  auto early = HkdfExtract(h, {}, psk.empty() ? ConstBytes(zeros) : psk);
  auto derived = DeriveSecret(h, early, "derived", HashOf(h, {}));
  return HkdfExtract(h, derived, shared_secret);
}

std::vector<uint8_t> MasterSecret(Hash h, ConstBytes handshake_secret) {
  std::vector<uint8_t> zeros(HashSize(h), 0);
  auto derived = DeriveSecret(h, handshake_secret, "derived", HashOf(h, {}));
  return HkdfExtract(h, derived, zeros);
}

std::vector<uint8_t> FinishedData(Hash h, ConstBytes traffic_secret, ConstBytes transcript_hash) {
  return Hmac(h, ExpandLabel(h, traffic_secret, "finished", {}, HashSize(h)), transcript_hash);
}

std::vector<uint8_t> PskBinder(Hash h, ConstBytes psk, ConstBytes transcript_hash) {
  auto early = HkdfExtract(h, {}, psk);
  return FinishedData(h, DeriveSecret(h, early, "res binder", HashOf(h, {})), transcript_hash);
}

std::vector<uint8_t> NextTrafficSecret(Hash h, ConstBytes secret) {
  return ExpandLabel(h, secret, "traffic upd", {}, HashSize(h));
}

std::vector<uint8_t> ResumptionPsk(Hash h, ConstBytes resumption_secret, ConstBytes ticket_nonce) {
  return ExpandLabel(h, resumption_secret, "resumption", ticket_nonce, HashSize(h));
}

std::vector<uint8_t> ExportKeyingMaterial13(Hash h, ConstBytes exporter_secret, std::string_view label,
                                            ConstBytes context, size_t length) {
  auto secret = DeriveSecret(h, exporter_secret, label, HashOf(h, {}));
  return ExpandLabel(h, secret, "exporter", HashOf(h, context), length);
}

const CipherSuite* FindTLS13Suite(uint16_t id) {
  static const CipherSuite kSuites[] = {
      {0x1301, Hash::SHA256, 16, false},
      {0x1302, Hash::SHA384, 32, false},
      {0x1303, Hash::SHA256, 32, true},
  };
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

const CipherSuite* FindTLS12Suite(uint16_t id) {
  constexpr auto S256 = Hash::SHA256, S384 = Hash::SHA384;
  constexpr auto kEcdhe = KeyExchange::ECDHE, kRsa = KeyExchange::RSA;
  constexpr auto kSha1 = RecordMac::SHA1, kSha256 = RecordMac::SHA256, kSha384 = RecordMac::SHA384;
  // id, PRF hash, key length, ChaCha20, ECDSA, key exchange, CBC MAC, 3DES
  static const CipherSuite kSuites[] = {
      {0xc02b, S256, 16, false, true},                        // ECDHE-ECDSA-AES128-GCM-SHA256
      {0xc02f, S256, 16, false, false},                       // ECDHE-RSA-AES128-GCM-SHA256
      {0xc02c, S384, 32, false, true},                        // ECDHE-ECDSA-AES256-GCM-SHA384
      {0xc030, S384, 32, false, false},                       // ECDHE-RSA-AES256-GCM-SHA384
      {0xcca9, S256, 32, true, true},                         // ECDHE-ECDSA-CHACHA20-POLY1305
      {0xcca8, S256, 32, true, false},                        // ECDHE-RSA-CHACHA20-POLY1305
      {0xc009, S256, 16, false, true, kEcdhe, kSha1},         // ECDHE-ECDSA-AES128-SHA
      {0xc00a, S256, 32, false, true, kEcdhe, kSha1},         // ECDHE-ECDSA-AES256-SHA
      {0xc013, S256, 16, false, false, kEcdhe, kSha1},        // ECDHE-RSA-AES128-SHA
      {0xc014, S256, 32, false, false, kEcdhe, kSha1},        // ECDHE-RSA-AES256-SHA
      {0xc023, S256, 16, false, true, kEcdhe, kSha256},       // ECDHE-ECDSA-AES128-SHA256
      {0xc024, S384, 32, false, true, kEcdhe, kSha384},       // ECDHE-ECDSA-AES256-SHA384
      {0xc027, S256, 16, false, false, kEcdhe, kSha256},      // ECDHE-RSA-AES128-SHA256
      {0xc028, S384, 32, false, false, kEcdhe, kSha384},      // ECDHE-RSA-AES256-SHA384
      {0xc008, S256, 24, false, true, kEcdhe, kSha1, true},   // ECDHE-ECDSA-DES-CBC3-SHA
      {0xc012, S256, 24, false, false, kEcdhe, kSha1, true},  // ECDHE-RSA-DES-CBC3-SHA
      {0x009c, S256, 16, false, false, kRsa},                 // AES128-GCM-SHA256
      {0x009d, S384, 32, false, false, kRsa},                 // AES256-GCM-SHA384
      {0x002f, S256, 16, false, false, kRsa, kSha1},          // AES128-SHA
      {0x0035, S256, 32, false, false, kRsa, kSha1},          // AES256-SHA
      {0x003c, S256, 16, false, false, kRsa, kSha256},        // AES128-SHA256
      {0x003d, S256, 32, false, false, kRsa, kSha256},        // AES256-SHA256
      {0x000a, S256, 24, false, false, kRsa, kSha1, true},    // DES-CBC3-SHA
  };
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

std::vector<uint8_t> Prf12(Hash h, ConstBytes secret, std::string_view label, ConstBytes seed, size_t length) {
  std::vector<uint8_t> ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  std::vector<uint8_t> out, a = Hmac(h, secret, ls), block;
  while (out.size() < length) {
    block.assign(a.begin(), a.end());
    block.insert(block.end(), ls.begin(), ls.end());
    auto p = Hmac(h, secret, block);
    out.insert(out.end(), p.begin(), p.end());
    a = Hmac(h, secret, a);
  }
  out.resize(length);
  return out;
}

}  // namespace zarvo::tlsengine
