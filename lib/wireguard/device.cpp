#include "lib/wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/aeads.h"
#include "lib/crypto/x25519.h"
#include "lib/wireguard/peer.h"

namespace zarvo::wireguard {

using detail::Keypair;

namespace {

constexpr size_t kMaxStaged = 128;
constexpr std::chrono::milliseconds kMaxJitter{333};

void Put32(uint8_t* p, uint32_t v) {  // little-endian, as on the wire
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  Put64(n.data() + 4, counter);
  return n;
}

std::span<const uint8_t> Text(const char* s) { return {reinterpret_cast<const uint8_t*>(s), std::strlen(s)}; }

bool Seal(const Key& key, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad,
          uint8_t* out) {
  auto aead = crypto::NewChaCha20Poly1305(key);
  if (!aead) return false;
  auto n = Nonce(counter);
  (*aead)->Seal({out, in.size() + kTagSize}, n, in, ad);
  return true;
}
bool Open(const Key& key, uint64_t counter, std::span<const uint8_t> in, std::span<const uint8_t> ad,
          uint8_t* out) {
  auto aead = crypto::NewChaCha20Poly1305(key);
  if (!aead || in.size() < kTagSize) return false;
  auto n = Nonce(counter);
  return static_cast<bool>((*aead)->Open({out, in.size() - kTagSize}, n, in, ad));
}

std::optional<Key> Dh(const Key& priv, const Key& pub) {
  auto s = crypto::X25519SharedSecret(priv, pub);
  if (!s) return std::nullopt;
  return *s;
}

void Mix(Key& h, std::span<const uint8_t> data) { h = Hash(h, data); }

// The destination and source of an IP packet; nothing when it is not one.
struct Ends {
  netip::Addr src, dst;
  size_t length;
};
std::optional<Ends> ParseEnds(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    size_t len = size_t{p[2]} << 8 | p[3];
    if (len < 20 || len > p.size()) return std::nullopt;
    return Ends{netip::Addr::V4({p[12], p[13], p[14], p[15]}), netip::Addr::V4({p[16], p[17], p[18], p[19]}), len};
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    size_t len = 40 + (size_t{p[4]} << 8 | p[5]);
    if (len > p.size()) return std::nullopt;
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    return Ends{netip::Addr::V6(s), netip::Addr::V6(d), len};
  }
  return std::nullopt;
}

}  // namespace

bool ReplayWindow::Accept(uint64_t c) {
  if (c >= kRejectAfterMessages) return false;
  if (!any_ || c > top_) {
    uint64_t shift = any_ ? c - top_ : kReplayWindow;
    if (shift >= kReplayWindow) {
      bits_.fill(0);
    } else {
      for (uint64_t i = 1; i <= shift; ++i) {
        uint64_t b = (top_ + i) % kReplayWindow;
        bits_[b / 64] &= ~(uint64_t{1} << (b % 64));
      }
    }
    top_ = c;
    any_ = true;
  } else if (top_ - c >= kReplayWindow) {
    return false;
  }
  uint64_t b = c % kReplayWindow;
  uint64_t bit = uint64_t{1} << (b % 64);
  if (bits_[b / 64] & bit) return false;
  bits_[b / 64] |= bit;
  return true;
}


Device::Device(const Key& private_key, DeviceEnv env) : env_(std::move(env)) { SetPrivateKey(private_key); }

void Device::SetPrivateKey(const Key& private_key) {
  private_key_ = private_key;
  public_key_ = crypto::X25519PublicKey(private_key_);
  mac1_key_ = Hash(Text(kLabelMac1), public_key_);
  cookie_key_ = Hash(Text(kLabelCookie), public_key_);
  for (auto& p : peers_) p->static_dh = Dh(private_key_, p->cfg.public_key);
}

const PeerConfig& Device::PeerAt(size_t i) const { return peers_.at(i)->cfg; }

Device::~Device() = default;

Key Device::PublicKey() const { return public_key_; }

size_t Device::AddPeer(PeerConfig config) {
  auto p = std::make_unique<Peer>();
  p->index = peers_.size();
  p->mac1_key = Hash(Text(kLabelMac1), config.public_key);
  p->cookie_key = Hash(Text(kLabelCookie), config.public_key);
  p->static_dh = Dh(private_key_, config.public_key);
  p->cfg = std::move(config);
  peers_.push_back(std::move(p));
  return peers_.size() - 1;
}

void Device::SetEndpoint(size_t peer, netip::AddrPort endpoint) { peers_.at(peer)->cfg.endpoint = endpoint; }

uint32_t Device::NewIndex() {
  for (;;) {
    std::array<uint8_t, 4> b;
    env_.random(b);
    uint32_t v = Get32(b.data());
    bool used = v == 0;
    for (const auto& p : peers_)
      for (const Keypair* k : {p->current.get(), p->previous.get(), p->next.get()})
        if ((k && k->local == v) || (p->hs != Peer::Hs::kNone && p->hs_local == v)) used = true;
    if (!used) return v;
  }
}

bool Device::HasSession(size_t peer, Time now) const {
  const Peer& p = *peers_.at(peer);
  return p.Usable(p.current.get(), now);
}
uint64_t Device::HandshakesSent(size_t peer) const { return peers_.at(peer)->initiations; }
bool Device::HoldsCookie(size_t peer) const { return peers_.at(peer)->cookie.has_value(); }

bool Device::HoldsKeys(size_t peer) const {
  const Peer& p = *peers_.at(peer);
  return p.current || p.previous || p.next;
}

// ---- sending ------------------------------------------------------------------

void Device::SendPacket(std::span<const uint8_t> packet, Time now, Output& out) {
  auto ends = ParseEnds(packet);
  if (!ends) return;
  Peer* best = nullptr;
  int best_bits = -1;
  for (auto& p : peers_)
    for (const auto& pre : p->cfg.allowed_ips)
      if (pre.Contains(ends->dst) && pre.bits() > best_bits) {
        best = p.get();
        best_bits = pre.bits();
      }
  if (!best || !best->cfg.endpoint) return;
  Peer& p = *best;
  if (!p.Usable(p.current.get(), now)) {
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.emplace_back(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(ends->length));
    if (!p.retry_at) StartHandshake(p, now, out, true);
    return;
  }
  SendTransport(p, packet.first(ends->length), now, out);
}

void Device::SendTransport(Peer& p, std::span<const uint8_t> packet, Time now, Output& out) {
  Keypair& k = *p.current;
  const size_t padded = (packet.size() + 15) / 16 * 16;
  std::vector<uint8_t> m(kTransportHeader + padded + kTagSize);
  m[0] = kTransport;
  Put32(m.data() + 4, k.remote);
  Put64(m.data() + 8, k.send_counter);
  std::vector<uint8_t> plain(padded);
  std::copy(packet.begin(), packet.end(), plain.begin());
  if (!Seal(k.send, k.send_counter, plain, {}, m.data() + kTransportHeader)) return;
  ++k.send_counter;
  Emit(out, p.index, *p.cfg.endpoint, std::move(m));
  // We said something: no passive keep-alive due; expect an answer.
  p.keepalive_at.reset();
  if (!packet.empty() && !p.new_hs_at) p.new_hs_at = now + kKeepaliveTimeout + kRekeyTimeout;
  if (p.cfg.persistent_keepalive.count() > 0) p.persistent_at = now + p.cfg.persistent_keepalive;
  if (k.initiator && (now - k.created >= kRekeyAfterTime || k.send_counter >= kRekeyAfterMessages) && !p.retry_at)
    StartHandshake(p, now, out, true);
}

void Device::FlushStaged(Peer& p, Time now, Output& out) {
  while (!p.staged.empty() && p.Usable(p.current.get(), now)) {
    auto pkt = std::move(p.staged.front());
    p.staged.pop_front();
    SendTransport(p, pkt, now, out);
  }
}

void Device::StartHandshake(Peer& p, Time now, Output& out, bool fresh_attempt) {
  if (!p.cfg.endpoint || !p.static_dh) return;
  // One initiation per REKEY_TIMEOUT at most.
  if (fresh_attempt && p.retry_at) return;
  if (fresh_attempt || !p.attempt_start) p.attempt_start = now;
  SendInitiation(p, now, out);
}

void Device::SendInitiation(Peer& p, Time now, Output& out) {
  std::vector<uint8_t> m(kInitiationSize);
  m[0] = kInitiation;
  p.hs_local = NewIndex();
  Put32(m.data() + 4, p.hs_local);
  p.chain = Hash(Text(kConstruction));
  p.hash = Hash(p.chain, Text(kIdentifier));
  Mix(p.hash, p.cfg.public_key);
  env_.random(p.e_priv);
  Key e_pub = crypto::X25519PublicKey(p.e_priv);
  std::memcpy(m.data() + 8, e_pub.data(), 32);
  Kdf(p.chain, e_pub, &p.chain);
  Mix(p.hash, e_pub);
  Key k;
  auto es = Dh(p.e_priv, p.cfg.public_key);
  if (!es) return;
  Kdf(p.chain, *es, &p.chain, &k);
  if (!Seal(k, 0, public_key_, p.hash, m.data() + 40)) return;
  Mix(p.hash, std::span(m).subspan(40, 48));
  Kdf(p.chain, *p.static_dh, &p.chain, &k);
  Tai64n ts = Timestamp(env_.wall());
  if (!Seal(k, 0, ts, p.hash, m.data() + 88)) return;
  Mix(p.hash, std::span(m).subspan(88, 28));
  Mac mac1 = KeyedMac(p.mac1_key, std::span(m).first(116));
  std::memcpy(m.data() + 116, mac1.data(), 16);
  if (p.cookie && now - p.cookie_at < kCookieLifetime) {
    Mac mac2 = KeyedMac(*p.cookie, std::span(m).first(132));
    std::memcpy(m.data() + 132, mac2.data(), 16);
  }
  p.last_mac1 = mac1;
  p.hs = Peer::Hs::kInitSent;
  ++p.initiations;
  std::array<uint8_t, 2> j;
  env_.random(j);
  auto jitter = std::chrono::milliseconds((uint32_t{j[0]} << 8 | j[1]) % (kMaxJitter.count() + 1));
  p.retry_at = now + kRekeyTimeout + jitter;
  Emit(out, p.index, *p.cfg.endpoint, std::move(m));
}

// ---- receiving ----------------------------------------------------------------

Mac Device::CookieFor(const netip::AddrPort& from, Time now) {
  if (!cookie_secret_at_ || now - *cookie_secret_at_ >= kCookieLifetime) {
    env_.random(cookie_secret_);
    cookie_secret_at_ = now;
  }
  auto a = from.addr().As16();
  std::array<uint8_t, 18> in;
  std::memcpy(in.data(), a.data(), 16);
  in[16] = static_cast<uint8_t>(from.port() >> 8);
  in[17] = static_cast<uint8_t>(from.port());
  return KeyedMac(cookie_secret_, in);
}

bool Device::CheckMacs(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out) {
  const size_t mac1_at = m.size() - 32, mac2_at = m.size() - 16;
  Mac want = KeyedMac(mac1_key_, m.first(mac1_at));
  if (std::memcmp(want.data(), m.data() + mac1_at, 16) != 0) return false;
  if (!under_load_) return true;
  Mac cookie = CookieFor(from, now);
  Mac mac2 = KeyedMac(cookie, m.first(mac2_at));
  if (std::memcmp(mac2.data(), m.data() + mac2_at, 16) == 0) return true;
  // Busy: the sender proves its address first.
  std::vector<uint8_t> r(kCookieReplySize);
  r[0] = kCookieReply;
  std::memcpy(r.data() + 4, m.data() + 4, 4);  // the sender's index
  env_.random(std::span(r).subspan(8, 24));
  auto aead = crypto::NewXChaCha20Poly1305(cookie_key_);
  if (!aead) return false;
  (*aead)->Seal(std::span(r).subspan(32, 32), std::span(r).subspan(8, 24), cookie, m.subspan(mac1_at, 16));
  Emit(out, SIZE_MAX, from, std::move(r));
  return false;
}

void Device::Emit(Output& out, size_t peer, const netip::AddrPort& to, std::vector<uint8_t> m) {
  if (amnezia_.Plain()) {
    out.datagrams.push_back({peer, to, std::move(m)});
    return;
  }
  const Amnezia& a = amnezia_;
  const uint8_t type = m[0];
  const uint32_t h = type == kInitiation ? a.h1 : type == kResponse ? a.h2 : type == kCookieReply ? a.h3 : a.h4;
  Put32(m.data(), h);
  const int pad = type == kInitiation ? a.s1 : type == kResponse ? a.s2 : 0;
  if (type == kInitiation) {
    // The junk train before each initiation.
    for (int i = 0; i < a.jc; ++i) {
      std::array<uint8_t, 2> r;
      env_.random(r);
      const int span = a.jmax - a.jmin + 1;
      size_t n = static_cast<size_t>(a.jmin + (span > 0 ? (r[0] << 8 | r[1]) % span : 0));
      std::vector<uint8_t> junk(n);
      env_.random(junk);
      out.datagrams.push_back({peer, to, std::move(junk)});
    }
  }
  if (pad > 0) {
    std::vector<uint8_t> framed(static_cast<size_t>(pad) + m.size());
    env_.random(std::span(framed).first(static_cast<size_t>(pad)));
    std::copy(m.begin(), m.end(), framed.begin() + pad);
    m = std::move(framed);
  }
  out.datagrams.push_back({peer, to, std::move(m)});
}

std::optional<std::vector<uint8_t>> Device::Unframe(std::span<const uint8_t> d) const {
  const Amnezia& a = amnezia_;
  auto at = [&](size_t off, size_t size, uint32_t h, uint8_t type) -> std::optional<std::vector<uint8_t>> {
    if (d.size() != off + size || Get32(d.data() + off) != h) return std::nullopt;
    std::vector<uint8_t> m(d.begin() + static_cast<std::ptrdiff_t>(off), d.end());
    m[0] = type;
    m[1] = m[2] = m[3] = 0;
    return m;
  };
  if (auto m = at(static_cast<size_t>(a.s1), kInitiationSize, a.h1, kInitiation)) return m;
  if (auto m = at(static_cast<size_t>(a.s2), kResponseSize, a.h2, kResponse)) return m;
  if (auto m = at(0, kCookieReplySize, a.h3, kCookieReply)) return m;
  if (d.size() >= kKeepaliveSize && Get32(d.data()) == a.h4) return at(0, d.size(), a.h4, kTransport);
  return std::nullopt;
}

void Device::Receive(std::span<const uint8_t> wire, const netip::AddrPort& from, Time now, Output& out) {
  std::optional<std::vector<uint8_t>> plain;
  if (!amnezia_.Plain()) {
    plain = Unframe(wire);
    if (!plain) return;  // junk and strangers alike
    wire = *plain;
  }
  std::span<const uint8_t> d = wire;
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return;
  switch (d[0]) {
    case kInitiation:
      if (d.size() == kInitiationSize && CheckMacs(d, from, now, out)) ConsumeInitiation(d, from, now, out);
      return;
    case kResponse:
      if (d.size() == kResponseSize && CheckMacs(d, from, now, out)) ConsumeResponse(d, from, now, out);
      return;
    case kCookieReply:
      if (d.size() == kCookieReplySize) ConsumeCookie(d, now);
      return;
    case kTransport:
      if (d.size() >= kKeepaliveSize) ConsumeTransport(d, from, now, out);
      return;
    default:
      return;
  }
}

void Device::ConsumeInitiation(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out) {
  Key chain = Hash(Text(kConstruction));
  Key hash = Hash(chain, Text(kIdentifier));
  Mix(hash, public_key_);
  Key e_remote;
  std::memcpy(e_remote.data(), m.data() + 8, 32);
  Kdf(chain, e_remote, &chain);
  Mix(hash, e_remote);
  auto es = Dh(private_key_, e_remote);
  if (!es) return;
  Key k;
  Kdf(chain, *es, &chain, &k);
  Key s_remote;
  if (!Open(k, 0, m.subspan(40, 48), hash, s_remote.data())) return;
  Mix(hash, m.subspan(40, 48));
  Peer* p = nullptr;
  for (auto& q : peers_)
    if (q->cfg.public_key == s_remote) p = q.get();
  if (!p || !p->static_dh) return;
  Kdf(chain, *p->static_dh, &chain, &k);
  Tai64n ts;
  if (!Open(k, 0, m.subspan(88, 28), hash, ts.data())) return;
  Mix(hash, m.subspan(88, 28));
  // Replays and older initiations are dropped.
  if (p->last_timestamp && std::memcmp(ts.data(), p->last_timestamp->data(), ts.size()) <= 0) return;
  p->last_timestamp = ts;
  p->last_init_at = now;
  // The response.
  std::vector<uint8_t> r(kResponseSize);
  r[0] = kResponse;
  uint32_t local = NewIndex();
  Put32(r.data() + 4, local);
  std::memcpy(r.data() + 8, m.data() + 4, 4);
  Key e_priv;
  env_.random(e_priv);
  Key e_pub = crypto::X25519PublicKey(e_priv);
  std::memcpy(r.data() + 12, e_pub.data(), 32);
  Kdf(chain, e_pub, &chain);
  Mix(hash, e_pub);
  auto ee = Dh(e_priv, e_remote);
  auto se = Dh(e_priv, s_remote);
  if (!ee || !se) return;
  Kdf(chain, *ee, &chain);
  Kdf(chain, *se, &chain);
  Key t, k2;
  Kdf(chain, p->cfg.preshared_key, &chain, &t, &k2);
  Mix(hash, t);
  if (!Seal(k2, 0, {}, hash, r.data() + 44)) return;
  Mac mac1 = KeyedMac(p->mac1_key, std::span(r).first(60));
  std::memcpy(r.data() + 60, mac1.data(), 16);
  if (p->cookie && now - p->cookie_at < kCookieLifetime) {
    Mac mac2 = KeyedMac(*p->cookie, std::span(r).first(76));
    std::memcpy(r.data() + 76, mac2.data(), 16);
  }
  p->last_mac1 = mac1;
  auto kp = std::make_unique<Keypair>();
  Kdf(chain, {}, &kp->recv, &kp->send);
  kp->local = local;
  kp->remote = Get32(m.data() + 4);
  kp->created = now;
  kp->initiator = false;
  // Used for sending once the initiator has used it (its first data).
  p->next = std::move(kp);
  p->wipe_at = now + kZeroKeysAfter;
  p->cfg.endpoint = from;
  Emit(out, p->index, from, std::move(r));
}

void Device::ConsumeResponse(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out) {
  const uint32_t receiver = Get32(m.data() + 8);
  Peer* p = nullptr;
  for (auto& q : peers_)
    if (q->hs == Peer::Hs::kInitSent && q->hs_local == receiver) p = q.get();
  if (!p) return;
  Key chain = p->chain, hash = p->hash;
  Key e_remote;
  std::memcpy(e_remote.data(), m.data() + 12, 32);
  Kdf(chain, e_remote, &chain);
  Mix(hash, e_remote);
  auto ee = Dh(p->e_priv, e_remote);
  auto se = Dh(private_key_, e_remote);
  if (!ee || !se) return;
  Kdf(chain, *ee, &chain);
  Kdf(chain, *se, &chain);
  Key t, k;
  Kdf(chain, p->cfg.preshared_key, &chain, &t, &k);
  Mix(hash, t);
  uint8_t none[1];
  if (!Open(k, 0, m.subspan(44, 16), hash, none)) return;
  auto kp = std::make_unique<Keypair>();
  Kdf(chain, {}, &kp->send, &kp->recv);
  kp->local = p->hs_local;
  kp->remote = Get32(m.data() + 4);
  kp->created = now;
  kp->initiator = true;
  p->previous = std::move(p->current);
  p->current = std::move(kp);
  p->next.reset();
  p->wipe_at = now + kZeroKeysAfter;
  p->hs = Peer::Hs::kNone;
  p->retry_at.reset();
  p->attempt_start.reset();
  p->new_hs_at.reset();
  p->cfg.endpoint = from;
  // The responder learns of the session from our first message.
  if (p->staged.empty())
    SendTransport(*p, {}, now, out);
  else
    FlushStaged(*p, now, out);
}

void Device::ConsumeCookie(std::span<const uint8_t> m, Time now) {
  const uint32_t receiver = Get32(m.data() + 4);
  for (auto& p : peers_) {
    if (!p->last_mac1) continue;
    bool ours = p->hs == Peer::Hs::kInitSent && p->hs_local == receiver;
    for (const Keypair* k : {p->next.get(), p->current.get()})
      if (k && k->local == receiver) ours = true;
    if (!ours) continue;
    auto aead = crypto::NewXChaCha20Poly1305(p->cookie_key);
    if (!aead) return;
    Mac cookie;
    if (!(*aead)->Open(cookie, m.subspan(8, 24), m.subspan(32, 32), *p->last_mac1)) return;
    p->cookie = cookie;
    p->cookie_at = now;
    return;
  }
}

void Device::ConsumeTransport(std::span<const uint8_t> m, const netip::AddrPort& from, Time now, Output& out) {
  const uint32_t receiver = Get32(m.data() + 4);
  const uint64_t counter = Get64(m.data() + 8);
  Peer* p = nullptr;
  Keypair* k = nullptr;
  for (auto& q : peers_)
    for (Keypair* c : {q->current.get(), q->previous.get(), q->next.get()})
      if (c && c->local == receiver) {
        p = q.get();
        k = c;
      }
  if (!k || now - k->created >= kRejectAfterTime || counter >= kRejectAfterMessages) return;
  std::span<const uint8_t> ct = m.subspan(kTransportHeader);
  std::vector<uint8_t> plain(ct.size() - kTagSize);
  if (!Open(k->recv, counter, ct, {}, plain.data())) return;
  if (!k->replay.Accept(counter)) return;
  p->cfg.endpoint = from;
  if (k == p->next.get()) {
    // The initiator used the new session: it becomes ours too.
    p->previous = std::move(p->current);
    p->current = std::move(p->next);
    FlushStaged(*p, now, out);
  }
  p->new_hs_at.reset();
  if (p->current && p->current->initiator &&
      now - p->current->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout && !p->retry_at)
    StartHandshake(*p, now, out, true);
  if (plain.empty()) return;  // a keep-alive
  if (!p->keepalive_at) p->keepalive_at = now + kKeepaliveTimeout;
  auto ends = ParseEnds(plain);
  if (!ends) return;
  bool allowed = false;
  for (const auto& pre : p->cfg.allowed_ips)
    if (pre.Contains(ends->src)) allowed = true;
  if (!allowed) return;
  plain.resize(ends->length);
  out.packets.push_back(std::move(plain));
}

// ---- timers -------------------------------------------------------------------

void Device::OnTimer(Time now, Output& out) {
  for (auto& pp : peers_) {
    Peer& p = *pp;
    if (p.retry_at && now >= *p.retry_at) {
      p.retry_at.reset();
      if (p.attempt_start && now - *p.attempt_start >= kRekeyAttemptTime) {
        // Given up: what waited is dropped.
        p.attempt_start.reset();
        p.hs = Peer::Hs::kNone;
        p.staged.clear();
      } else {
        StartHandshake(p, now, out, false);
      }
    }
    if (p.keepalive_at && now >= *p.keepalive_at) {
      p.keepalive_at.reset();
      if (p.Usable(p.current.get(), now)) SendTransport(p, {}, now, out);
    }
    if (p.new_hs_at && now >= *p.new_hs_at) {
      p.new_hs_at.reset();
      StartHandshake(p, now, out, true);
    }
    if (p.wipe_at && now >= *p.wipe_at) p.Wipe();
    if (p.persistent_at && now >= *p.persistent_at) {
      p.persistent_at.reset();
      if (p.Usable(p.current.get(), now))
        SendTransport(p, {}, now, out);
      else
        StartHandshake(p, now, out, true);
    }
  }
}

std::optional<Time> Device::NextWake() const {
  std::optional<Time> w;
  for (const auto& p : peers_)
    for (const auto* t : {&p->retry_at, &p->keepalive_at, &p->new_hs_at, &p->persistent_at, &p->wipe_at})
      if (*t && (!w || **t < *w)) w = **t;
  return w;
}

}  // namespace zarvo::wireguard
