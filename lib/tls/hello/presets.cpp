#include "lib/tls/hello/presets.h"

#include <algorithm>
#include <functional>
#include <map>

#include "engine/common/netip/netip.h"

namespace zarvo::tlsengine::hello {

namespace {

// Marks a GREASE slot in cipher, group, version and key-share lists.
constexpr uint16_t G = 0x0a0a;

enum class Kind {
  Fixed,         // data as given
  Grease,        // a GREASE extension (first one empty, the second one byte)
  ServerName,    // SNI from the options
  ALPN,          // preset list or the options' list
  Groups,        // supported_groups from `list`
  Versions,      // supported_versions from `list`
  KeyShare,      // key shares for `list`
  Padding,       // BoringSSL padding, sized on Marshal
  PreSharedKey,  // added by the handshake when it has a session to resume
  GreaseECH,     // a GREASE encrypted_client_hello
};

struct Ext {
  Kind kind = Kind::Fixed;
  uint16_t type = 0;
  std::vector<uint8_t> data{};
  std::vector<uint16_t> list{};
};

struct Spec {
  std::vector<uint16_t> ciphers;
  std::vector<Ext> exts;
  std::vector<std::string> alpn{"h2", "http/1.1"};
  bool shuffle = false;  // Chrome 106+: extension order drawn per connection
  // What an Encrypted ClientHello offer compresses out of the inner hello:
  // everything the two hellos share. The server name, supported_versions
  // (TLS 1.3 only inside), padding and the ECH extension itself differ.
  std::vector<uint16_t> ech_compress = {kExtSupportedGroups,     kExtECPointFormats,   kExtSignatureAlgorithms,
                                        kExtKeyShare,            kExtPSKKeyExchangeModes, kExtCompressCertificate,
                                        kExtApplicationSettings, kExtApplicationSettingsOld, kExtStatusRequest,
                                        kExtSCT,                 kExtExtendedMasterSecret, kExtRenegotiationInfo,
                                        kExtALPN,                kExtSessionTicket,    kExtDelegatedCredentials,
                                        kExtRecordSizeLimit,     kExtSignatureAlgorithmsCert};
};

Ext Fixed(uint16_t type, std::vector<uint8_t> data = {}) { return {Kind::Fixed, type, std::move(data)}; }
Ext Grease() { return {Kind::Grease}; }
Ext SNI() { return {Kind::ServerName, kExtServerName}; }
Ext Alpn() { return {Kind::ALPN, kExtALPN}; }
Ext Groups(std::vector<uint16_t> g) { return {Kind::Groups, kExtSupportedGroups, {}, std::move(g)}; }
Ext Versions(std::vector<uint16_t> v) { return {Kind::Versions, kExtSupportedVersions, {}, std::move(v)}; }
Ext KeyShare(std::vector<uint16_t> g) { return {Kind::KeyShare, kExtKeyShare, {}, std::move(g)}; }
Ext Padding() { return {Kind::Padding, kExtPadding}; }
Ext Psk() { return {Kind::PreSharedKey, kExtPreSharedKey}; }
Ext GreaseECH() { return {Kind::GreaseECH, kExtEncryptedClientHello}; }
Ext SigAlgs(std::vector<uint16_t> v) { return Fixed(kExtSignatureAlgorithms, EncodeU16List(2, v)); }
Ext EMS() { return Fixed(kExtExtendedMasterSecret); }
Ext Reneg() { return Fixed(kExtRenegotiationInfo, {0}); }
Ext PointFormats() { return Fixed(kExtECPointFormats, {1, 0}); }
Ext Ticket() { return Fixed(kExtSessionTicket); }
Ext StatusRequest() { return Fixed(kExtStatusRequest, {1, 0, 0, 0, 0}); }
Ext SCT() { return Fixed(kExtSCT); }
Ext PskModes() { return Fixed(kExtPSKKeyExchangeModes, {1, 1}); }
Ext CompressCert(std::vector<uint16_t> algs) {
  Writer w;
  w.Block(1, [&] {
    for (auto a : algs) w.U16(a);
  });
  return Fixed(kExtCompressCertificate, w.Take());
}
Ext Alps(uint16_t type) { return Fixed(type, {0, 3, 2, 'h', '2'}); }
Ext RecordSizeLimit() { return Fixed(kExtRecordSizeLimit, {0x40, 0x01}); }
Ext DelegatedCredentials() { return Fixed(kExtDelegatedCredentials, EncodeU16List(2, {0x0403, 0x0503, 0x0603, 0x0203})); }

const std::vector<uint16_t> kChromeCiphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                              0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
constexpr uint16_t kBrotli = 2, kZlib = 1, kZstd = 3;

// Chromium from 100 on; `groups`/`shares` and the extras vary by version.
Spec Chrome(std::vector<uint16_t> groups, std::vector<uint16_t> shares, uint16_t alps, bool ech, bool psk,
            bool shuffle) {
  Spec s;
  s.ciphers = kChromeCiphers;
  s.shuffle = shuffle;
  s.exts = {Grease(),         SNI(),        EMS(),    Reneg(),          Groups(std::move(groups)), PointFormats(),
            Ticket(),         Alpn(),       StatusRequest(),            SigAlgs(kChromeSigAlgs),   SCT(),
            KeyShare(std::move(shares)),    PskModes(), Versions({G, kVersionTLS13, kVersionTLS12}),
            CompressCert({kBrotli}),        Alps(alps)};
  if (ech) s.exts.push_back(GreaseECH());
  s.exts.push_back(Grease());
  s.exts.push_back(Padding());
  if (psk) s.exts.push_back(Psk());
  return s;
}

// Chromium before ALPS (Edge 85, 360 Browser).
Spec OldChromium(bool compress_cert, bool legacy_3des) {
  Spec s;
  s.ciphers = kChromeCiphers;
  if (legacy_3des) s.ciphers.push_back(0x000a);
  s.exts = {Grease(), SNI(),           EMS(),           Reneg(),
            Groups({G, kX25519, kSecp256r1, kSecp384r1}),   PointFormats(),
            Ticket(),   Alpn(),        StatusRequest(), SigAlgs(kChromeSigAlgs),
            SCT(),      KeyShare({G, kX25519}),           PskModes(),
            Versions({G, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10})};
  if (compress_cert) s.exts.push_back(CompressCert({kBrotli}));
  s.exts.push_back(Grease());
  s.exts.push_back(Padding());
  return s;
}

Spec Firefox(bool pq) {
  Spec s;
  s.ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
               0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<uint16_t> groups = {kX25519, kSecp256r1, kSecp384r1, kSecp521r1, kFfdhe2048, kFfdhe3072};
  std::vector<uint16_t> shares = {kX25519, kSecp256r1};
  if (pq) {
    groups.insert(groups.begin(), kX25519MLKEM768);
    shares.insert(shares.begin(), kX25519MLKEM768);
  }
  s.exts = {SNI(), EMS(), Reneg(), Groups(groups), PointFormats(), Ticket(), Alpn(), StatusRequest(),
            DelegatedCredentials()};
  // Firefox asks for SCTs in the handshake since it enforces Certificate
  // Transparency (135 on).
  if (pq) s.exts.push_back(SCT());
  s.exts.insert(s.exts.end(),
                {KeyShare(shares), Versions({kVersionTLS13, kVersionTLS12}),
                 SigAlgs({0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201}),
                 PskModes(), RecordSizeLimit()});
  if (pq) s.exts.push_back(CompressCert({kZlib, kBrotli, kZstd}));
  s.exts.push_back(GreaseECH());
  return s;
}

const std::vector<uint16_t> kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};

// Apple's stack (Safari, iOS). `modern`: Safari 26 with the hybrid group and
// only TLS 1.2/1.3.
Spec Apple(bool safari16, bool modern) {
  Spec s;
  if (modern) {
    s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f};
  } else if (safari16) {
    s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
                 0xc009, 0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  } else {
    s.ciphers = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f,
                 0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009, 0xc028, 0xc027, 0xc014, 0xc013,
                 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  }
  std::vector<uint16_t> groups = {G, kX25519, kSecp256r1, kSecp384r1, kSecp521r1};
  std::vector<uint16_t> shares = {G, kX25519};
  std::vector<uint16_t> versions = {G, kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10};
  auto sigalgs = kAppleSigAlgs;
  if (modern) {
    groups.insert(groups.begin() + 1, kX25519MLKEM768);
    shares.insert(shares.begin() + 1, kX25519MLKEM768);
    versions = {G, kVersionTLS13, kVersionTLS12};
    sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  }
  s.exts = {Grease(), SNI(),           EMS(),           Reneg(),      Groups(groups), PointFormats(),
            Alpn(),   StatusRequest(), SigAlgs(sigalgs), SCT(),       KeyShare(shares), PskModes(),
            Versions(versions)};
  if (safari16 || modern) s.exts.push_back(CompressCert({kZlib}));
  s.exts.push_back(Grease());
  s.exts.push_back(Padding());
  return s;
}

// OkHttp on Android 11 (Conscrypt: BoringSSL without GREASE; OkHttp turns
// session tickets on).
Spec Android11() {
  Spec s;
  s.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030,
               0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  s.exts = {SNI(),    EMS(),           Reneg(),
            Groups({kX25519, kSecp256r1, kSecp384r1}),          PointFormats(), Ticket(),
            Alpn(),   StatusRequest(), SigAlgs({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}),
            KeyShare({kX25519}),       PskModes(),
            Versions({kVersionTLS13, kVersionTLS12, kVersionTLS11, kVersionTLS10}), Padding()};
  return s;
}

Spec Default() {
  Spec s;
  s.ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  s.alpn = {};
  s.exts = {SNI(),  StatusRequest(), Groups({kX25519, kSecp256r1, kSecp384r1, kSecp521r1}), PointFormats(),
            SigAlgs({0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603}),
            Reneg(), Alpn(), SCT(), KeyShare({kX25519}), Versions({kVersionTLS13, kVersionTLS12}), PskModes()};
  return s;
}

// A small deterministic generator for the randomized shape (the same seed
// gives the same shape for every connection of a run).
class SeededRng {
 public:
  explicit SeededRng(const Seed& seed) {
    for (int i = 0; i < 4; ++i) {
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v = v << 8 | seed[static_cast<size_t>(i * 8 + j)];
      s_[i] = v ? v : 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(i);
    }
  }
  uint64_t Next() {
    uint64_t r = Rotl(s_[1] * 5, 7) * 9, t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return r;
  }
  bool Flip(double p) { return static_cast<double>(Next() >> 11) / 9007199254740992.0 < p; }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[Below(i)]);
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return x << k | x >> (64 - k); }
  uint64_t s_[4];
};

Spec Randomized(const Seed& seed, const Weights& w) {
  SeededRng rng(seed);
  Spec s;
  bool grease = rng.Flip(0.5);
  bool tls13 = rng.Flip(w.TLSVersMax_Set_VersionTLS13);

  std::vector<uint16_t> c12 = {0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d};
  if (rng.Flip(w.CipherSuites_Remove_RandomCiphers)) {
    // Drop some, but keep ECDHE-ECDSA/RSA with AES-128-GCM so TLS 1.2
    // servers still find a suite.
    std::erase_if(c12, [&](uint16_t c) { return c != 0xc02b && c != 0xc02f && rng.Flip(0.5); });
  }
  rng.Shuffle(c12);
  std::vector<uint16_t> c13 = {0x1301, 0x1302, 0x1303};
  rng.Shuffle(c13);
  if (grease) s.ciphers.push_back(G);
  if (tls13) s.ciphers.insert(s.ciphers.end(), c13.begin(), c13.end());
  s.ciphers.insert(s.ciphers.end(), c12.begin(), c12.end());

  std::vector<uint16_t> sigalgs = {0x0403, 0x0401, 0x0503, 0x0501, 0x0601};
  if (rng.Flip(w.SigAndHashAlgos_Append_ECDSAWithSHA1)) sigalgs.push_back(0x0203);
  if (rng.Flip(w.SigAndHashAlgos_Append_ECDSAWithP521AndSHA512)) sigalgs.push_back(0x0603);
  // TLS 1.3 servers with RSA keys need PSS.
  if (tls13 || rng.Flip(w.SigAndHashAlgos_Append_PSSWithSHA256)) sigalgs.push_back(0x0804);
  if (rng.Flip(w.SigAndHashAlgos_Append_PSSWithSHA384_PSSWithSHA512)) {
    sigalgs.push_back(0x0805);
    sigalgs.push_back(0x0806);
  }

  bool p256_first = rng.Flip(w.FirstKeyShare_Set_CurveP256);
  std::vector<uint16_t> groups = {kSecp256r1, kSecp384r1};
  // The key share is X25519 unless P-256 is drawn first, so with TLS 1.3
  // X25519 is always offered then.
  bool x25519 = rng.Flip(w.CurveIDs_Append_X25519) || (tls13 && !p256_first);
  if (x25519) groups.insert(p256_first ? groups.begin() + 1 : groups.begin(), kX25519);
  if (rng.Flip(w.CurveIDs_Append_CurveP521)) groups.push_back(kSecp521r1);
  if (grease) groups.insert(groups.begin(), G);

  bool alpn = rng.Flip(w.Extensions_Append_ALPN);
  std::vector<Ext> body = {SNI(), Groups(groups), PointFormats(), SigAlgs(sigalgs)};
  if (alpn) body.push_back(Alpn());
  if (alpn && rng.Flip(w.Extensions_Append_ALPS)) body.push_back(Alps(kExtApplicationSettingsOld));
  if (rng.Flip(w.Extensions_Append_Status)) body.push_back(StatusRequest());
  if (rng.Flip(w.Extensions_Append_SCT)) body.push_back(SCT());
  if (rng.Flip(w.Extensions_Append_Reneg)) body.push_back(Reneg());
  if (rng.Flip(w.Extensions_Append_EMS)) body.push_back(EMS());
  body.push_back(Ticket());
  if (tls13) {
    std::vector<uint16_t> shares = {p256_first ? kSecp256r1 : kX25519};
    if (grease) shares.insert(shares.begin(), G);
    body.push_back(KeyShare(shares));
    body.push_back(PskModes());
    std::vector<uint16_t> v = {kVersionTLS13, kVersionTLS12};
    if (grease) v.insert(v.begin(), G);
    body.push_back(Versions(v));
  }
  rng.Shuffle(body);
  if (grease) s.exts.push_back(Grease());
  s.exts.insert(s.exts.end(), body.begin(), body.end());
  if (grease) s.exts.push_back(Grease());
  if (rng.Flip(w.Extensions_Append_Padding)) s.exts.push_back(Padding());
  return s;
}

using SpecFn = std::function<Spec()>;

const std::map<std::pair<std::string, std::string>, SpecFn>& Table() {
  static const auto* t = new std::map<std::pair<std::string, std::string>, SpecFn>{
      {{"Chrome", "133"},
       [] {
         return Chrome({G, kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1}, {G, kX25519MLKEM768, kX25519},
                       kExtApplicationSettings, true, false, true);
       }},
      {{"Chrome", "120"},
       [] {
         return Chrome({G, kX25519, kSecp256r1, kSecp384r1}, {G, kX25519}, kExtApplicationSettingsOld, true,
                       false, true);
       }},
      {{"Chrome", "100_PSK"},
       [] {
         return Chrome({G, kX25519, kSecp256r1, kSecp384r1}, {G, kX25519}, kExtApplicationSettingsOld, false,
                       true, false);
       }},
      {{"Chrome", "106"},
       [] {
         return Chrome({G, kX25519, kSecp256r1, kSecp384r1}, {G, kX25519}, kExtApplicationSettingsOld, false,
                       false, true);
       }},
      {{"Chrome", "114_PSK"},
       [] {
         return Chrome({G, kX25519, kSecp256r1, kSecp384r1}, {G, kX25519}, kExtApplicationSettingsOld, false,
                       true, true);
       }},
      {{"Chrome", "115_PQ"},
       [] {
         return Chrome({G, kX25519Kyber768Draft00, kX25519, kSecp256r1, kSecp384r1},
                       {G, kX25519Kyber768Draft00, kX25519}, kExtApplicationSettingsOld, false, false, true);
       }},
      {{"Chrome", "115_PQ_PSK"},
       [] {
         return Chrome({G, kX25519Kyber768Draft00, kX25519, kSecp256r1, kSecp384r1},
                       {G, kX25519Kyber768Draft00, kX25519}, kExtApplicationSettingsOld, false, true, true);
       }},
      {{"Firefox", "148"}, [] { return Firefox(true); }},
      {{"Firefox", "120"}, [] { return Firefox(false); }},
      {{"Safari", "26.3"}, [] { return Apple(false, true); }},
      {{"Safari", "16.0"}, [] { return Apple(true, false); }},
      {{"iOS", "14"}, [] { return Apple(false, false); }},
      {{"Android", "11"}, [] { return Android11(); }},
      // Chromium dropped 3DES only in 93.
      {{"Edge", "85"}, [] { return OldChromium(true, true); }},
      {{"360Browser", "7.5"}, [] { return OldChromium(false, true); }},
      {{"QQBrowser", "11.1"},
       [] {
         return Chrome({G, kX25519, kSecp256r1, kSecp384r1}, {G, kX25519}, kExtApplicationSettingsOld, false,
                       false, false);
       }},
      {{kDefaultClient, ""}, [] { return Default(); }},
  };
  return *t;
}

uint16_t RandomGrease() {
  uint8_t b;
  RandomBytes({&b, 1});
  uint8_t v = static_cast<uint8_t>((b & 0xf0) | 0x0a);
  return static_cast<uint16_t>(v << 8 | v);
}

bool IsIPLiteral(const std::string& s) {
  if (s.empty()) return false;
  auto a = netip::ParseAddr(s.front() == '[' && s.back() == ']' ? s.substr(1, s.size() - 2) : s);
  return a.has_value();
}

}  // namespace

const Weights& DefaultWeights() {
  static const Weights w;
  return w;
}

Seed NewSeed() {
  Seed s;
  RandomBytes(s);
  return s;
}

std::vector<std::pair<std::string, std::string>> PresetIDs() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, _] : Table())
    if (k.first != kDefaultClient) out.push_back(k);
  return out;
}

bool HasPreset(const std::string& client, const std::string& version) {
  return client == kRandomizedClient || Table().contains({client, version});
}

void SyncKeys(BuiltHello& b) {
  auto shares = b.hello.KeyShares().value_or(std::vector<KeyShareEntry>{});
  std::erase_if(b.keys, [&](const KeyShareKey& k) {
    return std::none_of(shares.begin(), shares.end(), [&](auto& s) { return s.group == k.group; });
  });
}

Result<BuiltHello> BuildClientHello(const HelloID& id, const BuildOptions& opts) {
  Spec spec;
  if (id.client == kRandomizedClient) {
    Seed seed = id.seed ? *id.seed : NewSeed();
    spec = Randomized(seed, id.weights ? *id.weights : DefaultWeights());
  } else {
    auto it = Table().find({id.client.empty() ? std::string(kDefaultClient) : id.client, id.version});
    if (it == Table().end()) return Fail(Errorf("tls: unknown ClientHello preset {} {}", id.client, id.version));
    spec = it->second();
  }

  // One GREASE value per role, fresh per connection (BoringSSL's choice);
  // the two GREASE extensions must differ.
  uint16_t g_cipher = RandomGrease(), g_group = RandomGrease(), g_version = RandomGrease();
  uint16_t g_ext1 = RandomGrease(), g_ext2 = RandomGrease();
  if (g_ext1 == g_ext2) g_ext2 ^= 0x1010;
  auto fill = [](std::vector<uint16_t> v, uint16_t g) {
    for (auto& x : v)
      if (x == G) x = g;
    return v;
  };

  BuiltHello out;
  out.ech_compress = spec.ech_compress;
  ClientHello& ch = out.hello;
  RandomBytes(ch.random);
  ch.session_id.resize(32);
  RandomBytes(ch.session_id);
  ch.cipher_suites = fill(spec.ciphers, g_cipher);
  const auto& alpn = opts.alpn ? *opts.alpn : spec.alpn;
  int grease_seen = 0;
  for (const auto& e : spec.exts) {
    switch (e.kind) {
      case Kind::Fixed: ch.extensions.push_back({e.type, e.data}); break;
      case Kind::Grease:
        if (grease_seen++ == 0)
          ch.extensions.push_back({g_ext1, {}});
        else
          ch.extensions.push_back({g_ext2, {0}});
        break;
      case Kind::ServerName:
        if (!opts.server_name.empty() && !IsIPLiteral(opts.server_name))
          ch.extensions.push_back({kExtServerName, EncodeServerName(opts.server_name)});
        break;
      case Kind::ALPN:
        if (!alpn.empty()) ch.extensions.push_back({kExtALPN, EncodeALPN(alpn)});
        break;
      case Kind::Groups: ch.extensions.push_back({kExtSupportedGroups, EncodeU16List(2, fill(e.list, g_group))}); break;
      case Kind::Versions:
        ch.extensions.push_back({kExtSupportedVersions, EncodeU16List(1, fill(e.list, g_version))});
        break;
      case Kind::KeyShare: {
        std::vector<KeyShareEntry> shares;
        for (auto g : e.list) {
          if (g == G) {
            shares.push_back({g_group, {0}});
            continue;
          }
          auto k = GenerateKeyShare(g);
          if (!k) return Fail(k.error());
          shares.push_back({g, k->public_key});
          out.keys.push_back(std::move(*k));
        }
        ch.extensions.push_back({kExtKeyShare, EncodeKeyShares(shares)});
        break;
      }
      case Kind::Padding:
        ch.extensions.push_back({kExtPadding, {}});
        ch.boring_padding = true;
        break;
      case Kind::PreSharedKey: out.resumes_with_psk = true; break;
      case Kind::GreaseECH: {
        // An outer ECH extension with a random config id, an X25519-sized
        // enc and a payload of one of the sizes Chrome uses.
        static constexpr uint16_t kSizes[] = {144, 176, 208, 240};
        uint8_t pick[2];
        RandomBytes(pick);
        std::vector<uint8_t> enc(32), payload(kSizes[pick[0] % 4]);
        RandomBytes(enc);
        RandomBytes(payload);
        Writer w;
        w.U8(0);  // outer
        w.U16(0x0001);  // HKDF-SHA256
        w.U16(0x0001);  // AES-128-GCM
        w.U8(pick[1]);
        w.Block(2, [&] { w.Raw(enc); });
        w.Block(2, [&] { w.Raw(payload); });
        ch.extensions.push_back({kExtEncryptedClientHello, w.Take()});
        break;
      }
    }
  }
  if (spec.shuffle) {
    // Chrome permutes every extension but GREASE, padding and
    // pre_shared_key (which must stay last).
    std::vector<size_t> slots;
    for (size_t i = 0; i < ch.extensions.size(); ++i) {
      auto t = ch.extensions[i].type;
      if (!IsGrease(t) && t != kExtPadding && t != kExtPreSharedKey) slots.push_back(i);
    }
    std::vector<Extension> moved;
    for (auto i : slots) moved.push_back(std::move(ch.extensions[i]));
    for (size_t i = moved.size(); i > 1; --i) {
      uint32_t r;
      RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r});
      std::swap(moved[i - 1], moved[r % i]);
    }
    for (size_t k = 0; k < slots.size(); ++k) ch.extensions[slots[k]] = std::move(moved[k]);
  }
  return out;
}

}  // namespace zarvo::tlsengine::hello
