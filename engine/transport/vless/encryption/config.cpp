/*
 * Turns the dotted configuration texts into client and server instances and supplies the keyed
 * ciphers and the padding plan their handshakes use. NewClient and NewServer split the text, check
 * the mode and lifetime words, and pass keys and padding to Init. Init derives what each relay
 * needs, and the total length of the relay blocks, before any connection starts. ParsePadding runs
 * once per instance, while CreatPadding draws fresh lengths and gaps from its entries for a hello.
 */
#include <cpuid.h>

#include <charconv>
#include <random>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/x25519.h"

namespace zarvo::encryption {

namespace {

// Empty parts are kept: "a..b" gives three parts and an empty text gives one empty part. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The whole text must be digits with an optional leading minus; a plus sign, a space, trailing
// characters or an overflow all give the same error.
Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return Fail(text::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(s)));
  return v;
}

// The parts of a configuration text: padding entries (under 20 characters)
// and keys (base64url without padding), each in order.
struct Parts {
  std::vector<std::string_view> head;
  std::vector<std::vector<uint8_t>> keys;
  std::string padding;
};

// Yields the mode and lifetime words in head, unchecked, then the decoded keys and the padding
// entries. A text with padding but no key passes here and is refused by Init. head views text, so
// text must outlive the result.
std::optional<Parts> SplitConfig(std::string_view text, std::initializer_list<size_t> keySizes) {
  auto parts = SplitOn(text, '.');
  if (parts.size() < 4 || parts[0] != "mlkem768x25519plus") return std::nullopt;
  Parts out;
  out.head = {parts[1], parts[2]};
  std::vector<std::string_view> pads;
  for (size_t i = 3; i < parts.size(); ++i) {
    // Length alone tells the two kinds apart: "100-111-1111" has 12 characters, while a 32-byte
    // key takes 43 in base64url.
    if (parts[i].size() < 20) {
      pads.push_back(parts[i]);
      continue;
    }
    auto d = text::RawURLEncoding.DecodeString(parts[i]);
    if (!d) return std::nullopt;
    if (std::find(keySizes.begin(), keySizes.end(), d->size()) == keySizes.end()) return std::nullopt;
    out.keys.emplace_back(d->begin(), d->end());
  }
  // Joined with dots again for ParsePadding, which tells lengths from gaps by position, so keys
  // standing between the entries do not shift that count.
  for (size_t i = 0; i < pads.size(); ++i) {
    if (i) out.padding += '.';
    out.padding += pads[i];
  }
  return out;
}

// Any mode but 0 masks the relay key blocks in the handshakes; the value also goes to WrapXor.
std::optional<uint32_t> XorModeOf(std::string_view mode) {
  if (mode == "native") return 0;
  if (mode == "xorpub") return 1;
  if (mode == "random") return 2;
  return std::nullopt;
}

// One generator per thread, so draws need no lock.
std::mt19937_64& FastRand() {
  thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

}  // namespace

// ---- key material ----

Result<std::unique_ptr<AEAD>> AEAD::New(ConstBytes context, ConstBytes key, bool useAES) {
  // The context may be raw bytes such as an iv or a key share; a different context gives a
  // different cipher key from the same input key.
  std::array<uint8_t, 32> k{};
  crypto::Blake3DeriveKey(std::string_view(reinterpret_cast<const char*>(context.data()), context.size()),
                          key, k);
  auto a = useAES ? crypto::NewAesGcm(k) : crypto::NewChaCha20Poly1305(k);
  if (!a) return Fail(a.error());
  return std::unique_ptr<AEAD>(new AEAD(std::move(*a)));
}

// Adds one from the last byte and carries left only while a byte wraps to zero: ..00 ff becomes
// ..01 00. It runs before each implicit use, so nonce_ holds the nonce used last.
void AEAD::Next() {
  for (size_t i = nonce_.size(); i-- > 0;)
    if (++nonce_[i] != 0) break;
}

// True once the last nonce has been used; the next step would wrap to zero.
bool AEAD::AtMaxNonce() const { return nonce_ == kMaxNonce; }

void AEAD::Seal(Bytes out, ConstBytes in, const std::array<uint8_t, 12>* nonce) {
  if (nonce) {
    aead_->Seal(out, *nonce, in, {});
    return;
  }
  SealAD(out, in, {});
}

void AEAD::SealAD(Bytes out, ConstBytes in, ConstBytes ad) {
  Next();
  aead_->Seal(out, nonce_, in, ad);
}

// With the implicit nonce the counter moves on even when opening fails, so a retry of the same
// bytes needs a new AEAD.
Result<void> AEAD::Open(Bytes out, ConstBytes in, const std::array<uint8_t, 12>* nonce, ConstBytes ad) {
  if (nonce) return aead_->Open(out, *nonce, in, ad);
  Next();
  return aead_->Open(out, nonce_, in, ad);
}

Result<std::unique_ptr<crypto::Stream>> NewCTR(ConstBytes key, ConstBytes iv) {
  std::array<uint8_t, 32> k{};
  crypto::Blake3DeriveKey("VLESS", key, k);
  return crypto::NewAesCtr(k, iv);
}

// Asked of the processor once and then remembered. GCM needs the carry-less multiply as well as
// AES, and a failed query counts as no support.
bool DefaultUseAES() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_AES) && (c & bit_PCLMUL) && (c & bit_SSSE3) && (c & bit_SSE4_1);
  }();
  return has;
}

// ---- padding ----

int64_t randBetween(int64_t a, int64_t b) {
  // Equal bounds return early because span - 1 would wrap below. Otherwise the larger bound is
  // never drawn: randBetween(0, 100) gives 0 to 99, and the bounds may come in either order.
  if (a == b) return a;
  const int64_t lo = std::min(a, b);
  const uint64_t span = static_cast<uint64_t>(std::max(a, b) - lo);
  return lo + static_cast<int64_t>(std::uniform_int_distribution<uint64_t>(0, span - 1)(FastRand()));
}

Result<void> ParsePadding(std::string_view text, std::vector<PaddingEntry>& lens,
                          std::vector<PaddingEntry>& gaps) {
  // Leaves both lists empty, which makes CreatPadding use its defaults.
  if (text.empty()) return {};
  int64_t total = 0;
  auto entries = SplitOn(text, '.');
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry is chance-min-max. A negative number shows up as an empty field and is refused;
    // fields after the third are ignored.
    auto f = SplitOn(entries[i], '-');
    if (f.size() < 3 || f[0].empty() || f[1].empty() || f[2].empty())
      return Fail(Error("invalid padding lenth/gap parameter: " + std::string(entries[i])));
    PaddingEntry e;
    for (auto [field, out] : {std::pair{f[0], &e.p}, std::pair{f[1], &e.min}, std::pair{f[2], &e.max}}) {
      auto v = ParseInt(field);
      if (!v) return Fail(v.error());
      *out = *v;
    }
    // The first length must be certain and at least 35, because both handshakes compute P - 34 for
    // the zeros they seal, which would wrap for a smaller total.
    if (i == 0 && (e.p < 100 || e.min < 35 || e.max < 35))
      return Fail(Error("first padding length must not be smaller than 35"));
    // Entries alternate: "100-111-1111.75-0-111.50-0-3333" gives two lengths with one gap between
    // them.
    if (i % 2 == 0) {
      lens.push_back(e);
      total += std::max(e.min, e.max);
    } else {
      gaps.push_back(e);
    }
  }
  // The handshakes send P - 18 as a 2-byte number, and 65553 - 18 is 65535, the largest that fits.
  if (total > 65553) return Fail(Error("total padding length must not be larger than 65553"));
  return {};
}

// Both defaults hang on lens, so configured lengths without gaps mean no pauses rather than the
// default ones.
Padding CreatPadding(const std::vector<PaddingEntry>& lens, const std::vector<PaddingEntry>& gaps) {
  static const std::vector<PaddingEntry> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<PaddingEntry> kGaps = {{75, 0, 111}};
  const auto& l = lens.empty() ? kLens : lens;
  const auto& g = lens.empty() ? kGaps : gaps;
  Padding out;
  for (const auto& e : l) {
    // The draw is 0 to 99, so p = 100 always keeps the entry and p = 50 keeps it for draws 0 to
    // 50. A skipped entry still adds a zero, which keeps lengths and gaps paired by index.
    const int64_t v = e.p < randBetween(0, 100) ? 0 : randBetween(e.min, e.max);
    out.lens.push_back(static_cast<size_t>(v));
    out.total += static_cast<size_t>(v);
  }
  for (const auto& e : g) {
    const int64_t v = e.p < randBetween(0, 100) ? 0 : randBetween(e.min, e.max);
    out.gaps.emplace_back(v);
  }
  return out;
}

// ---- instances ----

Result<void> ClientInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xorMode,
                                  uint32_t seconds, std::string_view padding) {
  if (!pkeysBytes_.empty()) return Fail(Error("already initialized"));
  if (keys.empty()) return Fail(Error("empty nfsPKeysBytes"));
  size_t relays = 0;
  for (const auto& k : keys) {
    // A 32-byte key is X25519; the empty slot marks it as such and keeps mlkem_ in step with the
    // keys. It takes 32 bytes for the public key and 32 for the hash of the next relay.
    if (k.size() == 32) {
      mlkem_.emplace_back();
      relays += 64;
    } else {
      auto ek = crypto::MlKem768EncapsulationKey::New(k);
      if (!ek) return Fail(ek.error());
      mlkem_.emplace_back(std::move(*ek));
      relays += 1120;
    }
    hash32s_.push_back(crypto::Blake3Hash(k));
  }
  pkeysBytes_ = keys;
  // The last relay has no next one to name, so one hash is taken off: ML-KEM followed by X25519 is
  // 1120 + 64 - 32 = 1152 bytes.
  relaysLength_ = relays - 32;
  xorMode_ = xorMode;
  seconds_ = seconds;
  return ParsePadding(padding, lens_, gaps_);
}

Result<void> ServerInstance::Init(const std::vector<std::vector<uint8_t>>& keys, uint32_t xorMode,
                                  int64_t secondsFrom, int64_t secondsTo, std::string_view padding) {
  if (!pkeysBytes_.empty()) return Fail(Error("already initialized"));
  if (keys.empty()) return Fail(Error("empty nfsSKeysBytes"));
  size_t relays = 0;
  for (const auto& k : keys) {
    // Clients know only public keys, so the masks and hashes must come from the public half
    // derived here, not from the configured private one.
    std::vector<uint8_t> pub;
    if (k.size() == 32) {
      std::array<uint8_t, 32> priv{};
      std::copy(k.begin(), k.end(), priv.begin());
      auto p = crypto::X25519PublicKey(priv);
      pub.assign(p.begin(), p.end());
      x25519_.push_back(priv);
      mlkem_.emplace_back();
      relays += 64;
    } else {
      // The 64-byte form is the seed from which the decapsulation key is expanded.
      auto dk = crypto::MlKem768DecapsulationKey::FromSeed(k);
      if (!dk) return Fail(dk.error());
      const auto& eb = dk->EncapsulationKey().Bytes();
      pub.assign(eb.begin(), eb.end());
      x25519_.push_back({});
      mlkem_.emplace_back(std::move(*dk));
      relays += 1120;
    }
    hash32s_.push_back(crypto::Blake3Hash(pub));
    pkeysBytes_.push_back(std::move(pub));
  }
  relaysLength_ = relays - 32;
  xorMode_ = xorMode;
  secondsFrom_ = secondsFrom;
  secondsTo_ = secondsTo;
  return ParsePadding(padding, lens_, gaps_);
}

Result<std::shared_ptr<ClientInstance>> NewClient(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<ClientInstance>();
  const Error refused(text::Sprintf("invaild vless encryption value: %s", std::string(text)));
  auto parts = SplitConfig(text, {32, 1184});
  if (!parts) return Fail(refused);
  auto xorMode = XorModeOf(parts->head[0]);
  if (!xorMode) return Fail(refused);
  uint32_t seconds = 0;
  // Only a switch for using tickets; the real lifetime comes from the server with each ticket.
  if (parts->head[1] == "0rtt") {
    seconds = 1;
  } else if (parts->head[1] != "1rtt") {
    return Fail(refused);
  }
  auto c = std::make_shared<ClientInstance>();
  if (auto r = c->Init(parts->keys, *xorMode, seconds, parts->padding); !r)
    return Fail(text::Errorf("failed to use encryption: %w", r.error()));
  return c;
}

Result<std::shared_ptr<ServerInstance>> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return std::shared_ptr<ServerInstance>();
  // The text holds the server's private keys: every part long enough to be
  // one is left out of the error, which is logged and shown.
  std::string shown;
  auto all = SplitOn(text, '.');
  for (size_t i = 0; i < all.size(); ++i) {
    if (i) shown += '.';
    if (all[i].size() >= 20) {
      shown += "***";
    } else {
      shown += all[i];
    }
  }
  const Error refused(text::Sprintf("invaild vless decryption value: %s", shown));
  auto parts = SplitConfig(text, {32, 64});
  if (!parts) return Fail(refused);
  auto xorMode = XorModeOf(parts->head[0]);
  if (!xorMode) return Fail(refused);
  std::string_view life = parts->head[1];
  // "600s" gives from 600 and to 0, "100-500s" gives 100 and 500, and "0s" gives two zeros, which
  // turns tickets off.
  if (!life.empty() && life.back() == 's') life.remove_suffix(1);
  const size_t dash = life.find('-');
  auto from = ParseInt(life.substr(0, dash));
  if (!from) return Fail(refused);
  int64_t to = 0;
  if (dash != std::string_view::npos) {
    auto t = ParseInt(life.substr(dash + 1));
    if (!t) return Fail(refused);
    to = *t;
  }
  auto s = std::make_shared<ServerInstance>();
  if (auto r = s->Init(parts->keys, *xorMode, *from, to, parts->padding); !r)
    return Fail(text::Errorf("failed to use decryption: %w", r.error()));
  return s;
}

}  // namespace zarvo::encryption
