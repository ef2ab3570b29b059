#include "engine/component/ech/ech.h"

#include <cstring>

#include "engine/component/ca/keyfile.h"
#include "lib/crypto/hpke.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::ech {

namespace {

void RaiseToTLS13(uint16_t& v) {
  if (v != 0 && v < ssl::VersionTLS13) v = ssl::VersionTLS13;
}

Task<Result<void>> Handle(std::shared_ptr<const Config> c, Context ctx, tls::ConfigPtr cfg) {
  if (!c) co_return Result<void>{};
  auto list = co_await c->GetEncryptedClientHelloConfigList(ctx, cfg->ServerName);
  if (!list) co_return Fail(Errorf("resolve ECH config error: {}", list.error()));
  cfg->EncryptedClientHelloConfigList = std::move(*list);
  RaiseToTLS13(cfg->MinVersion);
  RaiseToTLS13(cfg->MaxVersion);
  co_return Result<void>{};
}

using Keys = std::vector<tls::EncryptedClientHelloKey>;

Result<Keys> ReadKeysFile(const std::string& path) {
  auto data = ca::ReadWholeFile(path);
  if (!data) return Fail(data.error());
  return ReadECHKeys(*data);
}

}  // namespace

Task<Result<void>> Config::ClientHandle(std::shared_ptr<const Config> c, Context ctx, tls::ConfigPtr tlsConfig) {
  return Handle(std::move(c), std::move(ctx), std::move(tlsConfig));
}

Task<Result<void>> Config::ClientHandleUTLS(std::shared_ptr<const Config> c, Context ctx,
                                            tls::UConfigPtr tlsConfig) {
  return Handle(std::move(c), std::move(ctx), std::move(tlsConfig));
}

Result<Keys> UnmarshalECHKeys(std::span<const uint8_t> raw) {
  Keys keys;
  auto read = [&raw](std::vector<uint8_t>& out) {
    if (raw.size() < 2) return false;
    size_t n = static_cast<size_t>(raw[0] << 8 | raw[1]);
    if (raw.size() - 2 < n) return false;
    out.assign(raw.begin() + 2, raw.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    raw = raw.subspan(2 + n);
    return true;
  };
  while (!raw.empty()) {
    tls::EncryptedClientHelloKey k;
    if (!read(k.PrivateKey)) return Fail(Error("error parsing private key"));
    if (!read(k.Config)) return Fail(Error("error parsing config"));
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return Fail(Error("empty ECH keys"));
  return keys;
}

Result<Keys> ReadECHKeys(std::string_view text) {
  static const Error kInvalidPem("invalid ECH keys pem");
  auto blocks = ssl::DecodePEMBlocks(text);
  if (blocks.empty() || blocks[0].type != "ECH KEYS" || blocks[0].end_offset != text.size()) return Fail(kInvalidPem);
  auto keys = UnmarshalECHKeys(blocks[0].bytes);
  if (!keys) return Fail(Errorf("parse ECH keys: {}", keys.error()));
  return keys;
}

GeneratedECHKey GenerateECHKey(uint8_t configID, std::string_view publicName) {
  namespace hpke = crypto::hpke;
  auto kp = hpke::GenerateKeyPair(hpke::KemId::kDhkemX25519HkdfSha256);
  std::vector<uint8_t> body;
  // Appends through resize and memcpy: GCC 12 at -O3 reports push_back
  // after an insert as an overflow (-Warray-bounds), a false report that
  // stops the release build.
  auto put = [](std::vector<uint8_t>& out, const void* p, size_t n) {
    if (n == 0) return;
    const size_t at = out.size();
    out.resize(at + n);
    std::memcpy(out.data() + at, p, n);
  };
  auto u8 = [&put](std::vector<uint8_t>& out, size_t v) {
    const uint8_t b = static_cast<uint8_t>(v);
    put(out, &b, 1);
  };
  auto u16 = [&put](std::vector<uint8_t>& out, size_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    put(out, b, 2);
  };
  auto block16 = [&u16, &put](std::vector<uint8_t>& out, std::span<const uint8_t> data) {
    u16(out, data.size());
    put(out, data.data(), data.size());
  };
  u8(body, configID);
  u16(body, static_cast<uint16_t>(hpke::KemId::kDhkemX25519HkdfSha256));
  block16(body, kp.public_key);
  u16(body, 4);
  u16(body, static_cast<uint16_t>(hpke::KdfId::kHkdfSha256));
  u16(body, static_cast<uint16_t>(hpke::AeadId::kAes128Gcm));
  u8(body, 0);  // maximum_name_length: the client pads as it sees fit
  u8(body, publicName.size());
  put(body, publicName.data(), publicName.size());
  u16(body, 0);  // no extensions
  std::vector<uint8_t> config;
  u16(config, 0xfe0d);
  block16(config, body);
  GeneratedECHKey out;
  block16(out.ConfigList, config);
  std::vector<uint8_t> payload;
  block16(payload, kp.private_key);
  block16(payload, config);
  out.KeysPEM = ssl::EncodePEM("ECH KEYS", payload);
  return out;
}

Result<void> LoadECHKey(std::string key, tls::Config& tlsConfig) {
  if (key.empty()) return {};
  auto inline_keys = ReadECHKeys(key);
  if (inline_keys) {
    auto fixed = std::make_shared<const Keys>(std::move(*inline_keys));
    tlsConfig.GetEncryptedClientHelloKeys = [fixed](const tls::ClientHelloInfo&) -> Result<Keys> { return *fixed; };
    return {};
  }
  auto watched =
      ca::LoadWatchedFiles<Keys>({key}, [](const std::vector<std::string>& p) { return ReadKeysFile(p[0]); });
  if (!watched) return Fail(ca::ParseFailed("ECH keys", inline_keys.error().Text(), watched.error()));
  tlsConfig.GetEncryptedClientHelloKeys =
      [current = std::move(*watched)](const tls::ClientHelloInfo&) -> Result<Keys> { return *current(); };
  return {};
}

}  // namespace zarvo::ech
