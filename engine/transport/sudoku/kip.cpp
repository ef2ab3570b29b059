#include "engine/transport/sudoku/kip.h"

#include <algorithm>
#include <cstring>

#include "engine/common/pool/pool.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/crypto/record.h"
#include "lib/crypto/edwards25519/edwards25519.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/x25519.h"

namespace zarvo::sudoku {

namespace {

void PutBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}
uint64_t GetBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

std::string_view TrimKey(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The canonical lower-case hex of a 32-byte text that decodes as a point.
std::optional<std::string> PointSeed(const std::string& raw) {
  if (raw.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> b{};
  std::memcpy(b.data(), raw.data(), 32);
  auto p = edwards25519::Point::Decode(b);
  if (!p) return std::nullopt;
  return sudokucrypto::EncodePoint(*p);
}

}  // namespace

const Error& ErrKIPProtocol() {
  static const Error e("kip protocol error");
  return e;
}

Task<Result<void>> WriteKIPMessage(net::ConnPtr w, uint8_t type, std::vector<uint8_t> payload) {
  if (!w) co_return Fail(Errorf("{}: nil writer", ErrKIPProtocol()));
  if (payload.size() > 65535)
    co_return Fail(Errorf("{}: payload too large: {}", ErrKIPProtocol(), payload.size()));
  pool::Block buf(6 + payload.size());
  uint8_t* b = buf.data();
  b[0] = 'k';
  b[1] = 'i';
  b[2] = 'p';
  b[3] = type;
  PutBE(b + 4, payload.size(), 2);
  if (!payload.empty()) std::memcpy(b + 6, payload.data(), payload.size());
  auto r = co_await w->Write(buf.span());
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<KIPMessage>> ReadKIPMessage(net::ConnPtr r) {
  if (!r) co_return Fail(Errorf("{}: nil reader", ErrKIPProtocol()));
  uint8_t h[6];
  if (auto x = co_await net::ReadFull(r, h); !x) co_return Fail(x.error());
  if (h[0] != 'k' || h[1] != 'i' || h[2] != 'p') co_return Fail(Errorf("{}: bad magic", ErrKIPProtocol()));
  KIPMessage m;
  m.Type = h[3];
  m.Payload.resize(GetBE(h + 4, 2));
  if (!m.Payload.empty()) {
    if (auto x = co_await net::ReadFull(r, m.Payload); !x) co_return Fail(x.error());
  }
  co_return m;
}

std::vector<uint8_t> KIPClientHello::EncodePayload() const {
  std::vector<uint8_t> out(HasTableHint ? 72 : 68);
  PutBE(out.data(), static_cast<uint64_t>(Timestamp), 8);
  std::memcpy(out.data() + 8, UserHash.data(), 8);
  std::memcpy(out.data() + 16, Nonce.data(), 16);
  std::memcpy(out.data() + 32, ClientPub.data(), 32);
  PutBE(out.data() + 64, Features, 4);
  if (HasTableHint) PutBE(out.data() + 68, TableHint, 4);
  return out;
}

std::vector<uint8_t> KIPServerHello::EncodePayload() const {
  std::vector<uint8_t> out(52);
  std::memcpy(out.data(), Nonce.data(), 16);
  std::memcpy(out.data() + 16, ServerPub.data(), 32);
  PutBE(out.data() + 48, SelectedFeats, 4);
  return out;
}

Result<KIPClientHello> DecodeKIPClientHelloPayload(std::span<const uint8_t> b) {
  if (b.size() < 68) return Fail(Errorf("{}: client hello too short", ErrKIPProtocol()));
  KIPClientHello h;
  h.Timestamp = static_cast<int64_t>(GetBE(b.data(), 8));
  std::memcpy(h.UserHash.data(), b.data() + 8, 8);
  std::memcpy(h.Nonce.data(), b.data() + 16, 16);
  std::memcpy(h.ClientPub.data(), b.data() + 32, 32);
  h.Features = static_cast<uint32_t>(GetBE(b.data() + 64, 4));
  if (b.size() >= 72) {
    h.TableHint = static_cast<uint32_t>(GetBE(b.data() + 68, 4));
    h.HasTableHint = true;
  }
  return h;
}

Result<KIPServerHello> DecodeKIPServerHelloPayload(std::span<const uint8_t> b) {
  if (b.size() != 52) return Fail(Errorf("{}: server hello bad len: {}", ErrKIPProtocol(), b.size()));
  KIPServerHello h;
  std::memcpy(h.Nonce.data(), b.data(), 16);
  std::memcpy(h.ServerPub.data(), b.data() + 16, 32);
  h.SelectedFeats = static_cast<uint32_t>(GetBE(b.data() + 48, 4));
  return h;
}

std::string ClientAEADSeed(std::string_view key) {
  std::string_view k = TrimKey(key);
  if (k.empty()) return {};
  auto raw = text::HexDecode(k);
  if (!raw) return std::string(k);
  if (auto p = PointSeed(*raw)) return *p;
  if (raw->size() == 64 || raw->size() == 32) {
    if (auto pub = sudokucrypto::RecoverPublicKey(k)) return sudokucrypto::EncodePoint(*pub);
  }
  return std::string(k);
}

std::string ServerAEADSeed(std::string_view key) {
  std::string_view k = TrimKey(key);
  if (auto raw = text::HexDecode(k)) {
    if (auto p = PointSeed(*raw)) return *p;
  }
  return ClientAEADSeed(key);
}

std::array<uint8_t, 8> KIPUserHashFromKey(std::string_view key) {
  std::array<uint8_t, 8> out{};
  std::string_view k = TrimKey(key);
  if (k.empty()) return out;
  std::vector<uint8_t> d;
  if (auto raw = text::HexDecode(k); raw && !raw->empty()) {
    d = crypto::Hash(crypto::Digest::SHA256, AsBytes(*raw));
  } else {
    d = crypto::Hash(crypto::Digest::SHA256, AsBytes(k));
  }
  std::copy_n(d.begin(), 8, out.begin());
  return out;
}

DirectionalKeys DerivePSKDirectionalBases(std::string_view seed) {
  auto prk = crypto::Hash(crypto::Digest::SHA256, AsBytes(seed));
  DirectionalKeys k{std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
  crypto::HkdfExpand(crypto::Digest::SHA256, prk, AsBytes("sudoku-psk-c2s"), k.c2s);
  crypto::HkdfExpand(crypto::Digest::SHA256, prk, AsBytes("sudoku-psk-s2c"), k.s2c);
  return k;
}

Result<DirectionalKeys> DeriveSessionDirectionalBases(std::string_view seed, std::span<const uint8_t> shared,
                                                      std::span<const uint8_t> nonce) {
  auto salt = crypto::Hash(crypto::Digest::SHA256, AsBytes(seed));
  std::vector<uint8_t> ikm(shared.begin(), shared.end());
  ikm.insert(ikm.end(), nonce.begin(), nonce.end());
  auto prk = crypto::HkdfExtract(crypto::Digest::SHA256, ikm, salt);
  DirectionalKeys k{std::vector<uint8_t>(32), std::vector<uint8_t>(32)};
  crypto::HkdfExpand(crypto::Digest::SHA256, prk, AsBytes("sudoku-session-c2s"), k.c2s);
  crypto::HkdfExpand(crypto::Digest::SHA256, prk, AsBytes("sudoku-session-s2c"), k.s2c);
  return k;
}

Result<std::array<uint8_t, 32>> X25519SharedSecret(const std::array<uint8_t, 32>* priv,
                                                   std::span<const uint8_t> peer_pub) {
  if (!priv) return Fail(Error("nil priv"));
  if (peer_pub.size() != 32)
    return Fail(Errorf("parse peer pub: {}", Error("crypto/ecdh: invalid public key")));
  auto s = crypto::X25519SharedSecret(*priv, peer_pub);
  if (!s) return Fail(Errorf("ecdh: {}", s.error()));
  return *s;
}

void ReplayGuard::Prune(NonceSet& s, Clock::time_point now) {
  for (auto it = s.m.begin(); it != s.m.end();) {
    if (it->second <= now) {
      it = s.m.erase(it);
    } else {
      ++it;
    }
  }
  s.last_prune = now;
  while (s.m.size() > kMaxEntries) s.m.erase(s.m.begin());
}

// Drops the sets that hold nothing live any more. Runs at most once per
// window, under the users lock (then each set's lock: the same order as
// Allow never takes the users lock while holding a set's).
void ReplayGuard::Sweep(Clock::time_point now) {
  if (now - last_sweep_ < kWindow) return;
  last_sweep_ = now;
  for (auto it = users_.begin(); it != users_.end();) {
    // Keeps the set alive past its erasure: its lock is released after.
    std::shared_ptr<NonceSet> set = it->second;
    std::unique_lock lk(set->mu, std::try_to_lock);
    if (lk.owns_lock()) {
      Prune(*set, now);
      if (set->m.empty()) {
        set->dead = true;
        it = users_.erase(it);
        continue;
      }
    }
    ++it;
  }
}

bool ReplayGuard::Allow(const std::string& user_hash, Clock::time_point now,
                        const std::array<uint8_t, 16>& nonce) {
  const std::string user = user_hash.empty() ? "_" : user_hash;
  const std::string key(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  for (;;) {
    std::shared_ptr<NonceSet> set;
    {
      std::lock_guard lk(users_mu_);
      Sweep(now);
      auto& slot = users_[user];
      if (!slot) slot = std::make_shared<NonceSet>();
      set = slot;
    }
    std::lock_guard lk(set->mu);
    // A sweep dropped this set after it was looked up: look again.
    if (set->dead) continue;
    if (now - set->last_prune > kWindow / 2 || set->m.size() > kMaxEntries) Prune(*set, now);
    auto it = set->m.find(key);
    if (it != set->m.end() && it->second > now) return false;
    set->m[key] = now + kWindow;
    return true;
  }
}

size_t ReplayGuard::Users() const {
  std::lock_guard lk(users_mu_);
  return users_.size();
}

Task<Result<ServerSession>> ReadServerSession(net::ConnPtr c, std::optional<HandshakeMeta> meta) {
  if (!c) co_return Fail(Error("nil conn"));
  for (;;) {
    auto m = co_await ReadKIPMessage(c);
    if (!m) co_return Fail(m.error());
    ServerSession s;
    s.Conn = c;
    if (meta) s.UserHash = meta->UserHash;
    switch (m->Type) {
      case KIPTypeSkipped:
        continue;
      case KIPTypeOpenTCP: {
        auto t = DecodeAddress(m->Payload);
        if (!t) co_return Fail(Errorf("decode target address failed: {}", t.error()));
        s.Type = SessionType::TCP;
        s.Target = *t;
        co_return s;
      }
      case KIPTypeStartMux:
        s.Type = SessionType::Multiplex;
        co_return s;
      case KIPTypeStartUoT:
        s.Type = SessionType::UoT;
        co_return s;
      default:
        co_return Fail(Errorf("unknown kip message: {}", m->Type));
    }
  }
}

}  // namespace zarvo::sudoku
