#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/listener/reality/proof.h"
#include "engine/listener/reality/reality.h"
#include "engine/ntp/clock.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"

namespace zarvo::reality {

namespace hello = tlsengine::hello;

namespace {

constexpr size_t kSessionIdSize = 32;
constexpr std::string_view kInfo = "REALITY";

// The client's X25519 public key: its classic share, else the X25519 half
// (the last 32 bytes) of its hybrid X25519MLKEM768 share.
std::optional<std::vector<uint8_t>> ClientX25519(const hello::ClientHello& ch) {
  auto shares = ch.KeyShares();
  if (!shares) return std::nullopt;
  for (const auto& s : *shares)
    if (s.group == hello::kX25519 && s.key.size() == 32) return s.key;
  for (const auto& s : *shares)
    if (s.group == hello::kX25519MLKEM768 && s.key.size() >= 32)
      return std::vector<uint8_t>(s.key.end() - 32, s.key.end());
  return std::nullopt;
}

uint64_t ClientUnixTime(const std::array<uint8_t, 16>& p) {
  uint64_t t = 0;
  for (size_t i = 3; i < 8; ++i) t = t << 8 | p[i];
  return t;
}

}  // namespace

Result<std::shared_ptr<ServerConfig>> Build(const lconfig::RealityConfig& cfg, camouflage::DialFunc dial) {
  auto out = std::make_shared<ServerConfig>();
  out->Dest = cfg.Dest;
  out->ServerNames.insert(cfg.ServerNames.begin(), cfg.ServerNames.end());
  out->Now = [] { return ntp::Now(); };
  auto key = text::RawURLEncoding.DecodeString(cfg.PrivateKey);
  if (!key) return Fail(text::Errorf("decode private key: %w", key.error()));
  if (key->size() != 32) return Fail(Error("invalid private key"));
  std::copy(key->begin(), key->end(), out->PrivateKey.begin());
  // Microseconds as written: the value is taken times 1,000 ns.
  constexpr int64_t kMaxMicros = std::numeric_limits<int64_t>::max() / 1000;
  out->MaxTimeDifference =
      std::chrono::nanoseconds(std::clamp(cfg.MaxTimeDifference, -kMaxMicros, kMaxMicros) * 1000);
  for (size_t i = 0; i < cfg.ShortID.size(); ++i) {
    const auto& s = cfg.ShortID[i];
    if (s.size() / 2 > 8) return Fail(text::Errorf("invalid short_id[%d]: %s", i, s));
    auto raw = text::HexDecode(s);
    if (!raw) return Fail(text::Errorf("decode short_id[%d] '%s': %w", i, s, raw.error()));
    std::array<uint8_t, 8> id{};
    std::copy(raw->begin(), raw->end(), id.begin());
    out->ShortIds.insert(id);
  }
  out->Dial = std::move(dial);
  out->Upload = {cfg.LimitFallbackUpload.AfterBytes, cfg.LimitFallbackUpload.BytesPerSec,
                 cfg.LimitFallbackUpload.BurstBytesPerSec};
  out->Download = {cfg.LimitFallbackDownload.AfterBytes, cfg.LimitFallbackDownload.BytesPerSec,
                   cfg.LimitFallbackDownload.BurstBytesPerSec};
  auto proof = NewProofKey();
  if (!proof) return Fail(proof.error());
  out->Proof = std::move(*proof);
  return out;
}

Result<Auth> CheckClientHello(const ServerConfig& cfg, const hello::ClientHello& ch, net::ConstBytes raw,
                              SystemTime now) {
  if (ch.session_id.size() != kSessionIdSize ||
      raw.size() < hello::kClientHelloSessionIdOffset + kSessionIdSize ||
      raw[hello::kClientHelloSessionIdOffset - 1] != kSessionIdSize)
    return Fail(Error("reality: not a sealed session id"));
  auto name = ch.ServerName().value_or("");
  if (!cfg.ServerNames.contains(name)) return Fail(Errorf("reality: server name {:?} not accepted", name));
  auto peer = ClientX25519(ch);
  if (!peer) return Fail(Error("reality: no X25519 key share"));
  auto shared = crypto::X25519SharedSecret(cfg.PrivateKey, *peer);
  if (!shared) return Fail(shared.error());

  Auth a;
  crypto::Hkdf(crypto::Digest::SHA256, *shared, {ch.random.data(), 20},
               {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()}, a.Key);
  std::vector<uint8_t> ad(raw.begin(), raw.end());
  std::fill_n(ad.begin() + hello::kClientHelloSessionIdOffset, kSessionIdSize, 0);
  auto aead = crypto::NewAesGcm(a.Key);
  if (!aead) return Fail(aead.error());
  if (auto r = (*aead)->Open(a.Plaintext, {ch.random.data() + 20, 12}, ch.session_id, ad); !r)
    return Fail(Error("reality: session id does not open"));

  std::array<uint8_t, 8> shortId{};
  std::copy(a.Plaintext.begin() + 8, a.Plaintext.end(), shortId.begin());
  if (!cfg.ShortIds.contains(shortId)) return Fail(Error("reality: unknown short id"));
  if (cfg.MaxTimeDifference.count() != 0) {
    auto client = SystemTime(std::chrono::seconds(ClientUnixTime(a.Plaintext)));
    auto diff = now > client ? now - client : client - now;
    if (diff > cfg.MaxTimeDifference) return Fail(Error("reality: client time out of range"));
  }
  return a;
}

}  // namespace zarvo::reality
