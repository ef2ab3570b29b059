#include "lib/tls/tlsengine/ech.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include <openssl/crypto.h>

#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/hello/keyshare.h"
#include "lib/tls/hello/wire.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::tlsengine::ech {

using hello::Reader;
using hello::Writer;
namespace hpke = crypto::hpke;

namespace {

const Error& ErrMalformedList() {
  static const Error e("tls: malformed ECHConfigList");
  return e;
}
const Error& ErrMalformedConfig() {
  static const Error e("tls: malformed ECHConfig");
  return e;
}

// RFC 1035 host name of letters, digits and hyphens, not an IPv4 address
// in any of the forms resolvers accept (last label numeric or 0x-hex):
// clients skip configs whose public name is anything else.
bool ValidPublicName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::string_view last;
  size_t start = 0;
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    std::string_view label =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  bool numeric = std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool hex = last.size() > 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
             std::all_of(last.begin() + 2, last.end(),
                         [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  return !numeric && !hex;
}

Result<EchConfig> ParseContents(ConstBytes raw, ConstBytes contents) {
  EchConfig c;
  c.raw.assign(raw.begin(), raw.end());
  Reader r(contents), suites(ConstBytes{}), exts(ConstBytes{});
  hello::ConstBytes pk, name;
  if (!r.U8(c.config_id) || !r.U16(c.kem_id) || !r.Block(2, pk) || pk.empty() || !r.Block(2, suites) ||
      suites.remaining() == 0 || suites.remaining() % 4 != 0 || !r.U8(c.max_name_length) ||
      !r.Block(1, name) || name.empty() || !r.Block(2, exts) || !r.empty())
    return Fail(ErrMalformedConfig());
  c.public_key.assign(pk.begin(), pk.end());
  c.public_name.assign(name.begin(), name.end());
  while (!suites.empty()) {
    SymmetricSuite s;
    suites.U16(s.kdf);
    suites.U16(s.aead);
    c.suites.push_back(s);
  }
  while (!exts.empty()) {
    hello::Extension e;
    hello::ConstBytes data;
    if (!exts.U16(e.type) || !exts.Block(2, data)) return Fail(ErrMalformedConfig());
    e.data.assign(data.begin(), data.end());
    c.extensions.push_back(std::move(e));
  }
  return c;
}

size_t PublicKeySize(uint16_t kem) {
  return kem == static_cast<uint16_t>(hpke::KemId::kDhkemX25519HkdfSha256) ? 32 : 65;
}

std::vector<uint8_t> Info(const EchConfig& c) {
  static constexpr char kLabel[] = "tls ech";
  std::vector<uint8_t> info(kLabel, kLabel + sizeof kLabel);  // the label and its 0x00
  // GCC 12 false positive: growing a vector built from a constant array
  // is reported as reading past that array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  info.insert(info.end(), c.raw.begin(), c.raw.end());
#pragma GCC diagnostic pop
  return info;
}

hpke::Suite SuiteOf(uint16_t kem, SymmetricSuite s) {
  return {static_cast<hpke::KemId>(kem), static_cast<hpke::KdfId>(s.kdf), static_cast<hpke::AeadId>(s.aead)};
}

bool UsableSuite(SymmetricSuite s) {
  return s.aead != static_cast<uint16_t>(hpke::AeadId::kExportOnly) && hpke::Supported(s.kdf, s.aead);
}

// Where the data of an extension starts in a ClientHello (server_hello
// false) or ServerHello message, and its length.
std::optional<std::pair<size_t, size_t>> ExtensionSpan(ConstBytes msg, uint16_t type, bool client_hello) {
  Reader r(msg);
  hello::ConstBytes skip;
  uint8_t b;
  if (!r.Bytes(4 + 2 + 32, skip) || !r.Block(1, skip)) return std::nullopt;
  if (client_hello) {
    if (!r.Block(2, skip) || !r.Block(1, skip)) return std::nullopt;
  } else {
    if (!r.Bytes(2, skip) || !r.U8(b)) return std::nullopt;
  }
  Reader exts(ConstBytes{});
  size_t base = r.pos() + 2;
  if (!r.Block(2, exts)) return std::nullopt;
  while (!exts.empty()) {
    uint16_t t;
    hello::ConstBytes data;
    if (!exts.U16(t) || !exts.Block(2, data)) return std::nullopt;
    if (t == type) return std::pair{base + exts.pos() - data.size(), data.size()};
  }
  return std::nullopt;
}

std::vector<uint8_t> Concat(ConstBytes a, ConstBytes b) {
  std::vector<uint8_t> v(a.begin(), a.end());
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// The outer extension of an offer, parsed.
struct OuterOffer {
  SymmetricSuite suite;
  uint8_t config_id = 0;
  hello::ConstBytes enc, payload;
};

Result<OuterOffer> ParseOffer(const hello::Extension& ext) {
  Reader r(ext.data);
  uint8_t type;
  if (!r.U8(type))
    return Fail(AlertError(kAlertDecodeError, "tls: malformed encrypted_client_hello extension"));
  if (type == 1)
    return Fail(
        AlertError(kAlertIllegalParameter, "tls: inner encrypted_client_hello extension in the outer hello"));
  OuterOffer o;
  if (type != 0 || !r.U16(o.suite.kdf) || !r.U16(o.suite.aead) || !r.U8(o.config_id) || !r.Block(2, o.enc) ||
      !r.Block(2, o.payload) || !r.empty() || o.payload.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed encrypted_client_hello extension"));
  return o;
}

// The outer hello's bytes as authenticated data: the ClientHello without
// its message header, the payload zeroed.
Result<std::vector<uint8_t>> OuterAAD(ConstBytes outer_msg, size_t payload_size) {
  auto span = ExtensionSpan(outer_msg, hello::kExtEncryptedClientHello, true);
  if (!span || span->second < payload_size)
    return Fail(AlertError(kAlertDecodeError, "tls: malformed encrypted_client_hello extension"));
  std::vector<uint8_t> aad(outer_msg.begin() + 4, outer_msg.end());
  size_t at = span->first + span->second - payload_size - 4;
  std::fill(aad.begin() + static_cast<std::ptrdiff_t>(at),
            aad.begin() + static_cast<std::ptrdiff_t>(at + payload_size), 0);
  return aad;
}

Error Illegal(std::string text) { return AlertError(kAlertIllegalParameter, std::move(text)); }

}  // namespace

Result<EchConfig> ParseConfig(ConstBytes raw) {
  Reader r(raw);
  uint16_t version;
  hello::ConstBytes contents;
  if (!r.U16(version) || !r.Block(2, contents) || !r.empty() || version != kVersion)
    return Fail(ErrMalformedConfig());
  return ParseContents(raw, contents);
}

Result<std::vector<EchConfig>> ParseConfigList(ConstBytes list) {
  Reader r(list), body(ConstBytes{});
  if (!r.Block(2, body) || !r.empty()) return Fail(ErrMalformedList());
  std::vector<EchConfig> out;
  while (!body.empty()) {
    size_t start = body.pos();
    uint16_t version;
    hello::ConstBytes contents;
    if (!body.U16(version) || !body.Block(2, contents)) return Fail(ErrMalformedConfig());
    if (version != kVersion) continue;
    auto c = ParseContents(list.subspan(2 + start, 4 + contents.size()), contents);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<Choice> ChooseConfig(ConstBytes list) {
  auto configs = ParseConfigList(list);
  if (!configs) return Fail(configs.error());
  for (auto& c : *configs) {
    if (!hpke::Supported(c.kem_id) || c.public_key.size() != PublicKeySize(c.kem_id)) continue;
    if (std::any_of(c.extensions.begin(), c.extensions.end(), [](auto& e) { return (e.type & 0x8000) != 0; }))
      continue;
    if (!ValidPublicName(c.public_name)) continue;
    auto s = std::find_if(c.suites.begin(), c.suites.end(), UsableSuite);
    if (s == c.suites.end()) continue;
    auto suite = SuiteOf(c.kem_id, *s);
    return Choice{std::move(c), suite};
  }
  return Fail(Error("tls: EncryptedClientHelloConfigList contains no valid configs"));
}

Error NewRejectionError(std::vector<uint8_t> retry_config_list) {
  return Error::WithPayload("tls: server rejected ECH", RejectionError{std::move(retry_config_list)});
}

std::array<uint8_t, 8> Confirmation(Hash h, ConstBytes inner_random, ConstBytes transcript,
                                    bool hello_retry) {
  auto prk = HkdfExtract(h, {}, inner_random);
  auto th = HashOf(h, transcript);
  auto v =
      ExpandLabel(h, prk, hello_retry ? "hrr ech accept confirmation" : "ech accept confirmation", th, 8);
  std::array<uint8_t, 8> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

bool ServerHelloAccepts(Hash h, ConstBytes inner_random, ConstBytes before, ConstBytes server_hello) {
  constexpr size_t kAt = 4 + 2 + 24;  // the random's last 8 bytes
  if (server_hello.size() < kAt + 8) return false;
  std::vector<uint8_t> t = Concat(before, server_hello);
  auto* conf = t.data() + before.size() + kAt;
  std::fill(conf, conf + 8, 0);
  auto want = Confirmation(h, inner_random, t, false);
  return CRYPTO_memcmp(want.data(), server_hello.data() + kAt, 8) == 0;
}

Result<bool> HelloRetryAccepts(Hash h, ConstBytes inner_random, ConstBytes before, ConstBytes hello_retry) {
  auto span = ExtensionSpan(hello_retry, hello::kExtEncryptedClientHello, false);
  if (!span) return false;
  if (span->second != 8)
    return Fail(AlertError(kAlertDecodeError, "tls: malformed encrypted_client_hello extension"));
  std::vector<uint8_t> t = Concat(before, hello_retry);
  auto* conf = t.data() + before.size() + span->first;
  std::fill(conf, conf + 8, 0);
  auto want = Confirmation(h, inner_random, t, true);
  return CRYPTO_memcmp(want.data(), hello_retry.data() + span->first, 8) == 0;
}

Result<Client> Client::New(ConstBytes config_list) {
  auto choice = ChooseConfig(config_list);
  if (!choice) return Fail(choice.error());
  Client c;
  c.choice_ = std::move(*choice);
  return c;
}

Result<ClientHellos> Client::Seal(const hello::ClientHello& base, const std::vector<uint16_t>& compress) {
  using hello::Extension;
  const auto& cfg = choice_.config;
  if (!ctx_) {
    auto s = hpke::SetupBaseS(choice_.suite, cfg.public_key, Info(cfg));
    if (!s) return Fail(s.error());
    enc_ = std::move(s->enc);
    ctx_.emplace(std::move(s->context));
    hello::RandomBytes(inner_random_);
  }

  // The outer hello: the preset's shape with the public name, and the
  // offer where the preset puts its GREASE ECH (before padding otherwise).
  // Resumption and early data are not offered next to ECH.
  ClientHellos out;
  hello::ClientHello& outer = out.outer;
  outer = base;
  outer.extensions.clear();
  bool sni = false, offer = false;
  for (const auto& e : base.extensions) {
    if (e.type == hello::kExtServerName) {
      outer.extensions.push_back({e.type, hello::EncodeServerName(cfg.public_name)});
      sni = true;
    } else if (e.type == hello::kExtEncryptedClientHello) {
      outer.extensions.push_back({e.type, {}});
      offer = true;
    } else if (e.type != hello::kExtPreSharedKey && e.type != hello::kExtEarlyData) {
      outer.extensions.push_back(e);
    }
  }
  if (!sni)
    outer.extensions.insert(outer.extensions.begin(),
                            {hello::kExtServerName, hello::EncodeServerName(cfg.public_name)});
  if (!offer) {
    auto pad = std::find_if(outer.extensions.begin(), outer.extensions.end(),
                            [](auto& e) { return e.type == hello::kExtPadding; });
    outer.extensions.insert(pad, {hello::kExtEncryptedClientHello, {}});
  }

  // The inner hello: the real name, TLS 1.3 only, no padding extension
  // (the encoding pads). Extensions the outer hello carries unchanged are
  // compressed; they sit together, in outer order, where the first was.
  hello::ClientHello& inner = out.inner;
  inner.legacy_version = base.legacy_version;
  inner.random = inner_random_;
  inner.session_id = base.session_id;
  inner.cipher_suites = base.cipher_suites;
  inner.compression_methods = base.compression_methods;
  std::vector<Extension> own, shared;
  size_t shared_at = SIZE_MAX;
  bool marker = false;
  for (const auto& e : base.extensions) {
    switch (e.type) {
      case hello::kExtPadding:
      case hello::kExtPreSharedKey:
      case hello::kExtEarlyData:
        continue;
      case hello::kExtEncryptedClientHello:
        own.push_back({e.type, {1}});
        marker = true;
        continue;
      case hello::kExtSupportedVersions: {
        auto versions = base.SupportedVersions().value_or(std::vector<uint16_t>{});
        std::erase_if(versions, [](uint16_t v) { return !hello::IsGrease(v) && v < hello::kVersionTLS13; });
        if (std::find(versions.begin(), versions.end(), hello::kVersionTLS13) == versions.end())
          return Fail(Error("tls: ECH needs a ClientHello that offers TLS 1.3"));
        own.push_back({e.type, hello::EncodeU16List(1, versions)});
        continue;
      }
      default:
        break;
    }
    if (e.type != hello::kExtServerName &&
        std::find(compress.begin(), compress.end(), e.type) != compress.end()) {
      if (shared_at == SIZE_MAX) shared_at = own.size();
      shared.push_back(e);
    } else {
      own.push_back(e);
    }
  }
  if (!base.Find(hello::kExtSupportedVersions))
    return Fail(Error("tls: ECH needs a ClientHello that offers TLS 1.3"));
  if (!marker) own.push_back({hello::kExtEncryptedClientHello, {1}});

  hello::ClientHello encoded = inner;
  encoded.session_id.clear();
  inner.extensions = own;
  encoded.extensions = own;
  if (!shared.empty()) {
    std::vector<uint16_t> types;
    for (const auto& e : shared) types.push_back(e.type);
    auto at = static_cast<std::ptrdiff_t>(shared_at);
    inner.extensions.insert(inner.extensions.begin() + at, shared.begin(), shared.end());
    encoded.extensions.insert(encoded.extensions.begin() + at,
                              {kExtOuterExtensions, hello::EncodeU16List(1, types)});
  }
  out.inner_raw = inner.Marshal();

  // EncodedClientHelloInner: the hello without its message header, padded
  // so that the name's length does not show (up to maximum_name_length),
  // then to a multiple of 32.
  auto body = encoded.Marshal();
  std::vector<uint8_t> plain(body.begin() + 4, body.end());
  size_t pad = 0;
  if (auto name = base.ServerName(); name && base.Find(hello::kExtServerName))
    pad = cfg.max_name_length > name->size() ? cfg.max_name_length - name->size() : 0;
  else
    pad = static_cast<size_t>(cfg.max_name_length) + 9;
  size_t len = plain.size() + pad;
  pad += 31 - ((len - 1) % 32);
  plain.resize(plain.size() + pad, 0);

  // The offer: outer type, suite, config id, enc (first hello only) and a
  // payload that is zeros in the authenticated data, then the ciphertext.
  size_t payload_size = plain.size() + ctx_->Overhead();
  bool first = ctx_->Sequence() == 0;
  Writer w;
  w.U8(0);
  w.U16(static_cast<uint16_t>(choice_.suite.kdf));
  w.U16(static_cast<uint16_t>(choice_.suite.aead));
  w.U8(cfg.config_id);
  w.Block(2, [&] {
    if (first) w.Raw(enc_);
  });
  w.Block(2, [&] { w.Raw(std::vector<uint8_t>(payload_size, 0)); });
  outer.Set(hello::kExtEncryptedClientHello, w.Take());
  auto raw = outer.Marshal();
  auto span = ExtensionSpan(raw, hello::kExtEncryptedClientHello, true);
  if (!span) return Fail(Error("tls: ECH offer missing from the outer hello"));
  std::vector<uint8_t> aad(raw.begin() + 4, raw.end());
  auto ct = ctx_->Seal(plain, aad);
  if (!ct) return Fail(ct.error());
  size_t at = span->first + span->second - payload_size;
  std::copy(ct->begin(), ct->end(), raw.begin() + static_cast<std::ptrdiff_t>(at));
  auto* ext = outer.Find(hello::kExtEncryptedClientHello);
  std::copy(ct->begin(), ct->end(), ext->data.end() - static_cast<std::ptrdiff_t>(payload_size));
  out.outer_raw = std::move(raw);
  return out;
}

// --- Server side ---

Result<hello::ClientHello> DecodeInner(const hello::ClientHello& outer, ConstBytes encoded) {
  // The ClientHello structure has no length of its own: walk it to find
  // where the padding starts.
  Reader r(encoded);
  hello::ConstBytes skip;
  if (!r.Bytes(2 + 32, skip) || !r.Block(1, skip) || !r.Block(2, skip) || !r.Block(1, skip) ||
      !r.Block(2, skip))
    return Fail(Illegal("tls: malformed inner ClientHello"));
  size_t end = r.pos();
  if (std::any_of(encoded.begin() + static_cast<std::ptrdiff_t>(end), encoded.end(),
                  [](uint8_t b) { return b != 0; }))
    return Fail(Illegal("tls: inner ClientHello padding is not zero"));
  Writer w;
  w.U8(hello::kClientHello);
  w.U24(static_cast<uint32_t>(end));
  w.Raw(encoded.first(end));
  auto ch = hello::ParseClientHello(w.buf());
  if (!ch) return Fail(Illegal("tls: malformed inner ClientHello"));
  if (!ch->session_id.empty()) return Fail(Illegal("tls: inner ClientHello carries a session id"));
  ch->session_id = outer.session_id;

  auto ref = std::find_if(ch->extensions.begin(), ch->extensions.end(),
                          [](auto& e) { return e.type == kExtOuterExtensions; });
  if (ref != ch->extensions.end()) {
    Reader lr(ref->data), list(ConstBytes{});
    if (!lr.Block(1, list) || !lr.empty() || list.remaining() < 2 || list.remaining() % 2 != 0)
      return Fail(Illegal("tls: malformed ech_outer_extensions"));
    std::vector<hello::Extension> copied;
    size_t cursor = 0;
    while (!list.empty()) {
      uint16_t t = 0;
      list.U16(t);
      if (t == hello::kExtEncryptedClientHello || t == kExtOuterExtensions)
        return Fail(Illegal("tls: ech_outer_extensions names a forbidden extension"));
      // Each referenced extension is searched for after the previous one,
      // so the list cannot name one twice or out of order.
      while (cursor < outer.extensions.size() && outer.extensions[cursor].type != t) ++cursor;
      if (cursor == outer.extensions.size())
        return Fail(Illegal("tls: ech_outer_extensions names an extension the outer hello lacks"));
      copied.push_back(outer.extensions[cursor++]);
    }
    auto at = ch->extensions.erase(ref);
    ch->extensions.insert(at, copied.begin(), copied.end());
    std::set<uint16_t> seen;
    for (const auto& e : ch->extensions)
      if (!seen.insert(e.type).second)
        return Fail(Illegal("tls: duplicate extension in the inner ClientHello"));
    for (size_t i = 0; i + 1 < ch->extensions.size(); ++i)
      if (ch->extensions[i].type == hello::kExtPreSharedKey)
        return Fail(Illegal("tls: malformed inner ClientHello"));
  }

  const auto* marker = ch->Find(hello::kExtEncryptedClientHello);
  if (!marker || marker->data != std::vector<uint8_t>{1})
    return Fail(Illegal("tls: inner ClientHello lacks the inner encrypted_client_hello extension"));
  auto versions = ch->SupportedVersions();
  if (!versions || std::find(versions->begin(), versions->end(), hello::kVersionTLS13) == versions->end() ||
      std::any_of(versions->begin(), versions->end(),
                  [](uint16_t v) { return !hello::IsGrease(v) && v < hello::kVersionTLS13; }))
    return Fail(Illegal("tls: inner ClientHello must offer TLS 1.3 only"));
  return std::move(*ch);
}

Result<std::optional<Opened>> OpenClientHello(ConstBytes outer_msg, std::span<const EchServerKey> keys) {
  auto outer = hello::ParseClientHello(outer_msg);
  if (!outer) return Fail(AlertError(kAlertDecodeError, outer.error().Text()));
  const auto* ext = outer->Find(hello::kExtEncryptedClientHello);
  if (!ext) return std::optional<Opened>{};
  auto offer = ParseOffer(*ext);
  if (!offer) return Fail(offer.error());
  auto aad = OuterAAD(outer_msg, offer->payload.size());
  if (!aad) return Fail(aad.error());
  for (const auto& key : keys) {
    auto cfg = ParseConfig(key.config);
    if (!cfg || cfg->config_id != offer->config_id || !hpke::Supported(cfg->kem_id) ||
        !UsableSuite(offer->suite))
      continue;
    auto& suites = cfg->suites;
    if (std::none_of(suites.begin(), suites.end(),
                     [&](auto& s) { return s.kdf == offer->suite.kdf && s.aead == offer->suite.aead; }))
      continue;
    auto suite = SuiteOf(cfg->kem_id, offer->suite);
    auto ctx = hpke::SetupBaseR(suite, offer->enc, key.private_key, Info(*cfg));
    if (!ctx) continue;
    auto plain = ctx->Open(offer->payload, *aad);
    // Another key may share the config id; a failure here only rejects.
    if (!plain) continue;
    auto inner = DecodeInner(*outer, *plain);
    if (!inner) return Fail(inner.error());
    Opened o{std::move(*inner), {}, ServerContext{std::move(*ctx), suite, offer->config_id, {}}};
    o.inner_raw = o.inner.Marshal();
    o.context.inner_random = o.inner.random;
    return std::optional<Opened>(std::move(o));
  }
  return std::optional<Opened>{};
}

Result<Opened> OpenRetryClientHello(ConstBytes outer_msg, ServerContext context) {
  auto outer = hello::ParseClientHello(outer_msg);
  if (!outer) return Fail(AlertError(kAlertDecodeError, outer.error().Text()));
  const auto* ext = outer->Find(hello::kExtEncryptedClientHello);
  if (!ext) return Fail(AlertError(kAlertMissingExtension, "tls: second ClientHello lacks the ECH offer"));
  auto offer = ParseOffer(*ext);
  if (!offer) return Fail(offer.error());
  if (offer->config_id != context.config_id || offer->suite.kdf != static_cast<uint16_t>(context.suite.kdf) ||
      offer->suite.aead != static_cast<uint16_t>(context.suite.aead) || !offer->enc.empty())
    return Fail(Illegal("tls: second ECH offer differs from the first"));
  auto aad = OuterAAD(outer_msg, offer->payload.size());
  if (!aad) return Fail(aad.error());
  auto plain = context.hpke.Open(offer->payload, *aad);
  if (!plain)
    return Fail(AlertError(kAlertDecryptError, "tls: cannot open the second ECH offer", plain.error()));
  auto inner = DecodeInner(*outer, *plain);
  if (!inner) return Fail(inner.error());
  if (inner->random != context.inner_random)
    return Fail(Illegal("tls: second inner ClientHello changed its random"));
  Opened o{std::move(*inner), {}, std::move(context)};
  o.inner_raw = o.inner.Marshal();
  return o;
}

void ConfirmServerHello(Hash h, ConstBytes inner_random, ConstBytes before, hello::ServerHello& sh) {
  std::fill(sh.random.end() - 8, sh.random.end(), 0);
  auto conf = Confirmation(h, inner_random, Concat(before, sh.Marshal()), false);
  std::copy(conf.begin(), conf.end(), sh.random.end() - 8);
}

void ConfirmHelloRetry(Hash h, ConstBytes inner_random, ConstBytes before, hello::ServerHello& hrr) {
  auto* ext = [&]() -> hello::Extension* {
    for (auto& e : hrr.extensions)
      if (e.type == hello::kExtEncryptedClientHello) return &e;
    hrr.extensions.push_back({hello::kExtEncryptedClientHello, {}});
    return &hrr.extensions.back();
  }();
  ext->data.assign(8, 0);
  auto conf = Confirmation(h, inner_random, Concat(before, hrr.Marshal()), true);
  ext->data.assign(conf.begin(), conf.end());
}

std::optional<std::vector<uint8_t>> RetryConfigs(std::span<const EchServerKey> keys) {
  Writer w;
  bool any = false;
  w.Block(2, [&] {
    for (const auto& k : keys)
      if (k.send_as_retry) {
        w.Raw(k.config);
        any = true;
      }
  });
  if (!any) return std::nullopt;
  return w.Take();
}

}  // namespace zarvo::tlsengine::ech
