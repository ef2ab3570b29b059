/*
 * Builds and parses the key method 2 record and turns both sides' randoms into data-channel keys.
 * On the way out, BuildClientKeyMethod2 draws fresh random sources, adds the options and peer info
 * strings and marshals them all. On the way in, takeServerKeyMethod2Record parses the server's
 * record from the buffer and reports how much it consumed. DeriveClientKeyMaterial needs the
 * client sources that were sent together with the server sources that were parsed;
 * shortenCipherKeys then trims its result to a cipher's key length.
 */
#include "engine/transport/openvpn/keys.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"

namespace zarvo::openvpn {

namespace {

// 4 + 1 + 32 + 32 = 69. The server sends no pre-master, so its strings start here, not at 117 as
// in the client record.
constexpr size_t kServerFixed = 69;  // prefix, method byte and the two randoms
constexpr size_t kMaxString = 65534;

// Writes a big-endian length that counts the terminator, the text and a zero byte: "ab" becomes 00
// 03 61 62 00. An empty string is just 00 00. Text beyond kMaxString is cut silently, so that l is
// at most 65535 and fits two bytes.
void AppendString(std::vector<uint8_t>& out, std::string_view s) {
  if (s.empty()) {
    out.push_back(0);
    out.push_back(0);
    return;
  }
  s = s.substr(0, kMaxString);
  const size_t l = s.size() + 1;
  out.push_back(static_cast<uint8_t>(l >> 8));
  out.push_back(static_cast<uint8_t>(l));
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// Where a whole string starting at off ends, or nothing.
std::optional<size_t> StringEnd(ConstBytes b, size_t off) {
  // off is checked first because the unsigned b.size() - off would wrap if off lay past the end.
  if (off > b.size() || b.size() - off < 2) return std::nullopt;
  const size_t l = size_t{b[off]} << 8 | b[off + 1];
  if (b.size() - off - 2 < l) return std::nullopt;
  return off + 2 + l;
}

bool ZeroPrefix(ConstBytes b) { return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0; }

// OPENSSL_cleanse is not optimised away, as a memset just before memory is freed may be.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace

// The declared destructor suppresses the implicit moves, so moving a KeySource copies its arrays.
// The object left behind keeps the secrets until this runs for it too.
KeySource::~KeySource() {
  Wipe(PreMaster.data(), PreMaster.size());
  Wipe(Random1.data(), Random1.size());
  Wipe(Random2.data(), Random2.size());
}

KeyMethod2Record::~KeyMethod2Record() {
  if (!Password.empty()) Wipe(Password.data(), Password.size());
}

KeyMaterial::~KeyMaterial() {
  for (auto* v : {&SendCipherKey, &SendHMACKey, &RecvCipherKey, &RecvHMACKey})
    if (!v->empty()) Wipe(v->data(), v->size());
}

Result<void> FillRandom(const RandomSource& rnd, Bytes out) {
  return rnd ? rnd(out) : crypto::RandomFill(out);
}

const Error& ErrKeyMethod2TooShort() {
  static const Error e("key method 2 packet too short");
  return e;
}

const Error& ErrStringTruncated() {
  static const Error e("openvpn string truncated");
  return e;
}

Result<KeyMethod2Record> NewClientKeyMethod2Record(std::string options, std::string peerInfo,
                                                   std::string username, std::string password,
                                                   const RandomSource& rnd) {
  KeyMethod2Record r;
  KeySource& c = r.Sources.Client;
  // The parts are views into r, filled in a fixed order, so a pinned source gives a repeatable
  // record. If a fill fails, r dies on return and wipes what it already holds.
  for (Bytes part : {Bytes(c.PreMaster), Bytes(c.Random1), Bytes(c.Random2)})
    if (auto ok = FillRandom(rnd, part); !ok) return Fail(ok.error());
  r.Options = std::move(options);
  r.PeerInfo = std::move(peerInfo);
  r.Username = std::move(username);
  r.Password = std::move(password);
  return r;
}

Result<std::vector<uint8_t>> MarshalClient(const KeyMethod2Record* rec) {
  if (rec == nullptr) return Fail(Error("nil key method 2 record"));
  const KeySource& c = rec->Sources.Client;
  std::vector<uint8_t> out;
  out.reserve(117 + 8 + rec->Options.size() + rec->Username.size() + rec->Password.size() + rec->PeerInfo.size());
  out.insert(out.end(), {0, 0, 0, 0, 2});
  out.insert(out.end(), c.PreMaster.begin(), c.PreMaster.end());
  out.insert(out.end(), c.Random1.begin(), c.Random1.end());
  out.insert(out.end(), c.Random2.begin(), c.Random2.end());
  for (const std::string* s : {&rec->Options, &rec->Username, &rec->Password, &rec->PeerInfo}) AppendString(out, *s);
  return out;
}

std::optional<size_t> RecordComplete(ConstBytes b) {
  // The first size test guards ZeroPrefix and b[4], which read unchecked. Only the low four bits
  // of the method byte count.
  if (b.size() < kServerFixed || !ZeroPrefix(b) || (b[4] & 0x0F) != 2 || b.size() < kServerFixed + 2)
    return std::nullopt;
  std::optional<size_t> off = kServerFixed;
  // Each string starts where the previous one ended. The first incomplete one empties off, which
  // stops the loop and becomes the result.
  for (int i = 0; i < 4 && off; ++i) off = StringEnd(b, *off);
  return off;
}

std::string keyMethod2Cipher(const ClientConfig& cfg) {
  return cfg.DataCiphers.empty() ? cfg.Cipher : normalizeCipher(cfg.DataCiphers.front());
}

ClientKeyMethod2::~ClientKeyMethod2() {
  if (!Bytes.empty()) Wipe(Bytes.data(), Bytes.size());
}

Result<ClientKeyMethod2> BuildClientKeyMethod2(const ClientConfig& cfg, std::string username, std::string password,
                                               const RandomSource& rnd) {
  const std::string cipher = keyMethod2Cipher(cfg);
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(cfg.Proto, cipher, cfg.Auth, cfg.CompLZO),
                                       InstallScriptPeerInfo(cipher, cfg.DataCiphers, cfg.CompLZO, &cfg.PeerInfo),
                                       std::move(username), std::move(password), rnd);
  if (!rec) return Fail(rec.error());
  ClientKeyMethod2 out;
  out.Record = std::move(*rec);
  auto bytes = MarshalClient(&out.Record);
  if (!bytes) return Fail(bytes.error());
  out.Bytes = std::move(*bytes);
  return out;
}

size_t dataCipherKeyLength(std::string_view cipher) {
  if (cipher == "AES-256-CBC" || cipher == "AES-256-GCM" || cipher == "CHACHA20-POLY1305") return 32;
  if (cipher == "AES-192-CBC" || cipher == "AES-192-GCM") return 24;
  return 16;
}

void shortenCipherKeys(KeyMaterial& km, std::string_view cipher) {
  const size_t n = dataCipherKeyLength(cipher);
  for (std::vector<uint8_t>* k : {&km.SendCipherKey, &km.RecvCipherKey})
    if (k->size() > n) {
      // resize leaves the old bytes in the buffer, beyond the reach of the destructor's wipe, so
      // the tail is cleared first. For AES-128-GCM a 32-byte key loses bytes 16 to 31.
      Wipe(k->data() + n, k->size() - n);
      k->resize(n);
    }
}

namespace detail {

Result<StringRead> readOpenVPNString(ConstBytes b, size_t off) {
  const auto end = StringEnd(b, off);
  if (!end) return Fail(ErrStringTruncated());
  const uint8_t* p = b.data() + off + 2;
  size_t l = *end - off - 2;
  // For 00 03 61 62 00 at offset 0, end is 5 and l is 3; dropping the zero leaves "ab". A string
  // without a terminator is kept whole.
  if (l > 0 && p[l - 1] == 0) --l;
  return StringRead{std::string(reinterpret_cast<const char*>(p), l), *end};
}

bool looksLikeFollowingTLSControl(ConstBytes b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (i == b.size()) return false;
  const std::string_view rest(reinterpret_cast<const char*>(b.data() + i), b.size() - i);
  // A keyword must be present in full: a buffer that ends at "PUSH_RE" does not match yet.
  for (std::string_view kw : {"PUSH_REPLY", "AUTH_FAILED", "PUSH_REQUEST", "AUTH_PENDING", "INFO_PRE", "INFO",
                              "RESTART", "HALT", "EXIT", "CR_RESPONSE"})
    if (rest.starts_with(kw)) return true;
  return false;
}

Result<StringRead> readKM2TrailingString(ConstBytes b, size_t off) {
  // If the server left the string out, the letters of the next message are read as a length: "PU"
  // is 0x5055, or 20565, usually more than is buffered, so the read fails as truncated. The string
  // then counts as empty and off stays put, leaving the message unread.
  auto s = readOpenVPNString(b, off);
  if (!s && Is(s.error(), ErrStringTruncated()) && off <= b.size() && looksLikeFollowingTLSControl(b.subspan(off)))
    return StringRead{{}, off};
  return s;
}

namespace {

// P_hash of RFC 2246 section 5, XORed into out.
void PHashXor(crypto::Digest d, ConstBytes secret, ConstBytes seed, Bytes out) {
  // a starts as A(1), the HMAC of the seed. Each round emits the HMAC of A(i) + seed, then steps a
  // to A(i+1).
  std::vector<uint8_t> a = crypto::Hmac(d, secret, seed), block;
  size_t done = 0;
  while (done < out.size()) {
    block.assign(a.begin(), a.end());
    block.insert(block.end(), seed.begin(), seed.end());
    const std::vector<uint8_t> p = crypto::Hmac(d, secret, block);
    // The last digest is cut to fit: for 48 bytes, SHA-1 runs three rounds, makes 60 and drops 12.
    for (size_t i = 0; i < p.size() && done < out.size(); ++i) out[done++] ^= p[i];
    a = crypto::Hmac(d, secret, a);
  }
  Wipe(a.data(), a.size());
  if (!block.empty()) Wipe(block.data(), block.size());
}

}  // namespace

std::vector<uint8_t> openvpnPRF(ConstBytes secret, std::string_view label, std::initializer_list<ConstBytes> seed,
                                size_t length) {
  std::vector<uint8_t> s(label.begin(), label.end());
  for (ConstBytes part : seed) s.insert(s.end(), part.begin(), part.end());
  // Rounded up, so the halves of an odd-length secret share the middle byte: 5 bytes give 0 to 2
  // and 2 to 4. A 48-byte secret splits evenly.
  const size_t half = (secret.size() + 1) / 2;
  std::vector<uint8_t> out(length, 0);
  PHashXor(crypto::Digest::MD5, secret.first(half), s, out);
  PHashXor(crypto::Digest::SHA1, secret.last(half), s, out);
  return out;
}

}  // namespace detail

Result<ParsedServerRecord> ParseServerKeyMethod2RecordConsumed(ConstBytes b) {
  if (b.size() < kServerFixed) return Fail(ErrKeyMethod2TooShort());
  if (!ZeroPrefix(b)) return Fail(Error("invalid key method 2 prefix"));
  if ((b[4] & 0x0F) != 2) return Fail(Errorf("unsupported key method {}", int{b[4]}));
  ParsedServerRecord r;
  std::copy_n(b.data() + 5, 32, r.Record.Sources.Server.Random1.data());
  std::copy_n(b.data() + 37, 32, r.Record.Sources.Server.Random2.data());
  auto opts = detail::readOpenVPNString(b, kServerFixed);
  if (!opts) return Fail(Errorf("read options: {}", opts.error()));
  r.Record.Options = std::move(opts->Text);
  size_t off = opts->Offset;
  // Once a string is taken as left out, off does not move, so the remaining ones meet the same
  // control message and come out empty too. Consumed then stops just before it.
  for (std::string* s : {&r.Record.Username, &r.Record.Password, &r.Record.PeerInfo}) {
    auto t = detail::readKM2TrailingString(b, off);
    if (!t) return Fail(t.error());
    *s = std::move(t->Text);
    off = t->Offset;
  }
  r.Consumed = off;
  return r;
}

Result<std::optional<ParsedServerRecord>> takeServerKeyMethod2Record(ConstBytes buf) {
  auto r = ParseServerKeyMethod2RecordConsumed(buf);
  if (r) return std::optional<ParsedServerRecord>(std::move(*r));
  if (Is(r.error(), ErrKeyMethod2TooShort()) || Is(r.error(), ErrStringTruncated()))
    return std::optional<ParsedServerRecord>();
  return Fail(r.error());
}

Result<KeyMaterial> DeriveClientKeyMaterial(const KeySource2& sources, const SessionID& clientSession,
                                            const SessionID& serverSession, size_t keyLen) {
  if (keyLen != 16 && keyLen != 24 && keyLen != 32)
    return Fail(Errorf("unsupported data cipher key length {}", keyLen));
  const KeySource& c = sources.Client;
  const KeySource& s = sources.Server;
  // Client parts precede server parts in both seeds; another order would give keys the server does
  // not share.
  std::vector<uint8_t> master =
      detail::openvpnPRF(c.PreMaster, "OpenVPN master secret", {c.Random1, s.Random1}, 48);
  std::vector<uint8_t> block = detail::openvpnPRF(master, "OpenVPN key expansion",
                                                  {c.Random2, s.Random2, clientSession, serverSession}, 256);
  KeyMaterial km;
  const auto cut = [&](size_t from, size_t n) {
    return std::vector<uint8_t>(block.begin() + static_cast<ptrdiff_t>(from),
                                block.begin() + static_cast<ptrdiff_t>(from + n));
  };
  // Each direction owns 128 bytes of the block: a 64-byte slot for the cipher key, then 64 for the
  // HMAC key. With keyLen 16 the send key is bytes 0 to 15 and the receive key 128 to 143.
  km.SendCipherKey = cut(0, keyLen);
  km.SendHMACKey = cut(64, 64);
  km.RecvCipherKey = cut(128, keyLen);
  km.RecvHMACKey = cut(192, 64);
  Wipe(master.data(), master.size());
  Wipe(block.data(), block.size());
  return km;
}

std::string InstallScriptOptionsString(std::string_view proto, std::string_view cipher, std::string_view auth,
                                       std::string_view compLZO) {
  const bool lzo = compLZO == "yes";
  const bool k256 = cipher == "AES-256-GCM" || cipher == "AES-256-CBC" || cipher == "CHACHA20-POLY1305";
  std::string s = "V4,dev-type tun,link-mtu ";
  s += lzo ? "1544" : "1550";
  s += ",tun-mtu 1500,proto ";
  s += proto == "tcp" ? "TCPv4_CLIENT" : "UDPv4";
  s += ',';
  if (lzo) s += "comp-lzo,";
  s += "cipher ";
  s += cipher;
  s += ",auth ";
  s += auth;
  s += ",keysize ";
  s += k256 ? "256" : "128";
  s += ",key-method 2,tls-client";
  return s;
}

std::string InstallScriptPeerInfo(std::string_view cipher, std::span<const std::string> dataCiphers,
                                  std::string_view compLZO, const std::map<std::string, std::string>* peerInfo) {
  const bool lzo = compLZO == "yes";
  std::string s = "IV_VER=";
  const std::string* ver = nullptr;
  if (peerInfo)
    if (auto it = peerInfo->find("IV_VER"); it != peerInfo->end()) ver = &it->second;
  // The user's IV_VER takes the place of the default here and is skipped in the loop below, so the
  // key appears once.
  s += ver ? std::string_view(*ver) : std::string_view("harlun-openvpn");
  s += "\nIV_PROTO=22\n";
  if (lzo) s += "IV_LZO=1\n";
  s += "IV_CIPHERS=";
  if (dataCiphers.empty()) {
    s += cipher;
  } else {
    for (size_t i = 0; i < dataCiphers.size(); ++i) {
      if (i) s += ':';
      s += normalizeCipher(dataCiphers[i]);
    }
  }
  s += '\n';
  if (peerInfo) {
    // std::map orders std::string keys by their bytes, unsigned.
    for (const auto& [k, v] : *peerInfo) {
      // A user's IV_PROTO or IV_CIPHERS is ignored in favour of the lines above. IV_LZO is ignored
      // only when it was already written; otherwise the user's entry goes through.
      if (k == "IV_VER" || k == "IV_PROTO" || k == "IV_CIPHERS" || (lzo && k == "IV_LZO")) continue;
      s += k;
      s += '=';
      s += v;
      s += '\n';
    }
  }
  return s;
}

}  // namespace zarvo::openvpn
