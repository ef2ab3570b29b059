/*
 * Runs both ends of the handshake and returns a CommonConn holding the united key and the ciphers
 * for its records. The client sends an iv, one block per relay, and a sealed length that tells a
 * ticket (32) from a full key share (1232 or more). The full path exchanges shares, a ticket and
 * padding; the ticket path reuses a stored key and leaves its first bytes in preWrite_. Tickets
 * are state shared by connections: the client keeps the latest one, and the server keeps a session
 * for each until Sweep drops it. Both ends must seal and open in the same order, since the nonces
 * are counted and not sent.
 */
#include <cstring>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "lib/crypto/random.h"
#include "lib/crypto/x25519.h"

namespace zarvo::encryption {

namespace {

constexpr size_t kClientShare = 1216;  // ML-KEM-768 encapsulation key, X25519 public key
constexpr size_t kServerShare = 1120;  // ML-KEM-768 ciphertext, X25519 public key
constexpr size_t kHelloTag = 16;

std::vector<uint8_t> Cat(ConstBytes a, ConstBytes b) {
  std::vector<uint8_t> out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Works in place and moves the keystream on, so a second call with the same stream continues where
// the first stopped.
void XorWith(crypto::Stream& s, Bytes b) { s.XorKeyStream(b, b); }

// Decimal bytes in brackets, such as "[1 2 255]", for the error text.
std::string HashList(ConstBytes b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

Result<void> Random(Bytes b) { return crypto::RandomFill(b); }

// Writes buf in fragments: fragment 0 is head + lens[0] bytes, fragment k
// the next lens[k]; after fragment k the gap k (if any) is slept.
Task<Result<void>> SendFragments(async::Context ctx, net::ConnPtr c, std::vector<uint8_t> buf, size_t head,
                                 Padding pad) {
  // buf is taken by value so that it lives across the suspensions.
  size_t at = 0;
  for (size_t k = 0; k < pad.lens.size(); ++k) {
    size_t n = pad.lens[k] + (k == 0 ? head : 0);
    // Clamped to what is left. A zero length writes nothing, but its gap is still slept.
    n = std::min(n, buf.size() - at);
    if (n > 0) {
      auto w = co_await c->Write(ConstBytes(buf).subspan(at, n));
      if (!w) co_return Fail(w.error());
      at += n;
    }
    if (k < pad.gaps.size() && pad.gaps[k].count() > 0) {
      auto s = co_await async::Sleep(ctx, pad.gaps[k]);
      if (!s) co_return Fail(s.error());
    }
  }
  // Sends what the lengths did not cover; when head plus pad.total equals the buffer size, nothing
  // is left here.
  if (at < buf.size()) {
    auto w = co_await c->Write(ConstBytes(buf).subspan(at));
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

// Seals the 2-byte value v with a (implicit nonce) into out (18 bytes).
void SealLength(AEAD& a, Bytes out, size_t v) {
  // Big-endian; the 2 bytes and the 16-byte tag make 18.
  const uint8_t len[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  a.Seal(out, len);
}

}  // namespace

bool ClientInstance::HasTicket() {
  // expire_ starts at the epoch, so this is false until a ticket has been stored.
  std::shared_lock lk(mu_);
  return now() < expire_;
}

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(async::Context ctx, net::ConnPtr c) {
  if (pkeysBytes_.empty()) co_return Fail(Error("uninitialized"));
  auto cc = std::make_shared<CommonConn>(c, useAES);
  const Padding pad = CreatPadding(lens_, gaps_);
  const size_t R = relaysLength_, P = pad.total;
  // The 1250 bytes are 18 for the sealed length, 1216 for the share and 16 for its tag.
  std::vector<uint8_t> hello(16 + R + 1250 + P, 0);
  std::array<uint8_t, 16> ivBytes{};
  if (auto r = Random(ivBytes); !r) co_return Fail(r.error());
  std::memcpy(hello.data(), ivBytes.data(), 16);
  // A view of the local copy and not of hello, which is resized or moved away while iv is still
  // needed.
  const ConstBytes iv = ivBytes;

  // Relay blocks.
  std::vector<uint8_t> secret;
  std::unique_ptr<crypto::Stream> prev;
  size_t at = 16;
  // Each pass overwrites secret. An earlier relay's secret only hides the hash and the first 32
  // bytes of the next block; the last one keys the rest of the hello.
  for (size_t j = 0; j < pkeysBytes_.size(); ++j) {
    size_t elen = 0;
    if (!mlkem_[j]) {
      auto priv = crypto::X25519NewPrivateKey();
      auto pub = crypto::X25519PublicKey(priv);
      auto s = crypto::X25519SharedSecret(priv, pkeysBytes_[j]);
      if (!s) co_return Fail(s.error());
      std::memcpy(hello.data() + at, pub.data(), 32);
      secret.assign(s->begin(), s->end());
      elen = 32;
    } else {
      auto enc = mlkem_[j]->Encapsulate();
      std::memcpy(hello.data() + at, enc.ciphertext.data(), enc.ciphertext.size());
      secret.assign(enc.shared_key.begin(), enc.shared_key.end());
      elen = enc.ciphertext.size();
    }
    Bytes e = Bytes(hello).subspan(at, elen);
    // Masked under the relay's own public key, so removing the mask takes knowledge of that key.
    if (xorMode_ != 0) {
      auto k = NewCTR(pkeysBytes_[j], iv);
      if (!k) co_return Fail(k.error());
      XorWith(**k, e);
    }
    // Continues the previous relay's keystream after the 32 bytes spent on the hash. It covers a
    // whole X25519 key but only the start of an ML-KEM ciphertext.
    if (prev) XorWith(*prev, e.first(32));
    at += elen;
    // Names the next relay by the hash of its public key, readable only with this relay's secret.
    // The last block has none, which is why relaysLength_ is 32 short of full blocks.
    if (j + 1 < pkeysBytes_.size()) {
      auto k = NewCTR(secret, iv);
      if (!k) co_return Fail(k.error());
      Bytes d = Bytes(hello).subspan(at, 32);
      std::memcpy(d.data(), hash32s_[j + 1].data(), 32);
      XorWith(**k, d);
      prev = std::move(*k);
      at += 32;
    }
  }
  auto relay = AEAD::New(iv, secret, cc->useAES_);
  if (!relay) co_return Fail(relay.error());

  if (seconds_ != 0) {
    // The lock covers the expiry check and both copies, so pfsKey_ and ticket_ belong to the same
    // handshake.
    std::shared_lock lk(mu_);
    if (now() < expire_) {
      cc->client_ = shared_from_this();
      cc->unitedKey_ = Cat(pfsKey_, secret);
      // Cut down to 18 bytes of sealed length and 32 of sealed ticket; this path carries no
      // padding.
      hello.resize(16 + R + 50);
      SealLength(**relay, Bytes(hello).subspan(16 + R, 18), 32);
      (*relay)->Seal(Bytes(hello).subspan(34 + R, 32), ticket_);
      lk.unlock();
      // The sealed ticket is the context, and the server uses the same bytes. The relay secret is
      // fresh, so the key differs between connections that reuse one ticket.
      auto a = AEAD::New(ConstBytes(hello).subspan(34 + R, 32), cc->unitedKey_, cc->useAES_);
      if (!a) co_return Fail(a.error());
      cc->aead_ = std::move(*a);
      const size_t helloLen = hello.size();
      // Nothing has been sent yet: the hello waits here, and NeedHandshake stays true meanwhile.
      // peerAead_ stays unset because its context is the 16 random bytes the server has still to
      // send.
      cc->preWrite_ = std::move(hello);
      if (auto x = cc->WrapXor(xorMode_, iv, {}, helloLen, 16); !x) co_return Fail(x.error());
      co_return cc;
    }
  }

  // 1-RTT.
  SealLength(**relay, Bytes(hello).subspan(16 + R, 18), 1232);
  auto dk = crypto::MlKem768DecapsulationKey::Generate();
  auto xpriv = crypto::X25519NewPrivateKey();
  auto xpub = crypto::X25519PublicKey(xpriv);
  std::vector<uint8_t> share = Cat(dk.EncapsulationKey().Bytes(), xpub);
  (*relay)->Seal(Bytes(hello).subspan(34 + R, kClientShare + kHelloTag), share);
  // The padding is sealed in two pieces: with P = 135 the length says 117, which is 101 zeros and
  // a 16-byte tag.
  SealLength(**relay, Bytes(hello).subspan(1266 + R, 18), P - 18);
  std::vector<uint8_t> zeros(P - 34, 0);
  (*relay)->Seal(Bytes(hello).subspan(1284 + R, P - 18), zeros);
  auto sent = co_await SendFragments(ctx, c, std::move(hello), 16 + R + 1250, pad);
  if (!sent) co_return Fail(sent.error());

  std::vector<uint8_t> sh(kServerShare + kHelloTag);
  if (auto r = co_await net::ReadFull(c, sh); !r) co_return Fail(r.error());
  Bytes serverShare = Bytes(sh).first(kServerShare);
  // Opened in place, so serverShare is plain text from here on. The explicit nonce matches the
  // server's and leaves the relay counter alone.
  if (auto o = (*relay)->Open(serverShare, sh, &kMaxNonce); !o) co_return Fail(o.error());
  auto mk = dk.Decapsulate(serverShare.first(1088));
  if (!mk) co_return Fail(mk.error());
  auto xk = crypto::X25519SharedSecret(xpriv, serverShare.subspan(1088, 32));
  if (!xk) co_return Fail(xk.error());
  // ML-KEM secret first, X25519 second; the server must join them in the same order or the united
  // keys differ.
  std::array<uint8_t, 64> pfs{};
  std::memcpy(pfs.data(), mk->data(), 32);
  std::memcpy(pfs.data() + 32, xk->data(), 32);
  cc->unitedKey_ = Cat(pfs, secret);
  // Each direction takes its sender's share as context, so the two keys differ and both counters
  // can start from the same nonce.
  auto a = AEAD::New(share, cc->unitedKey_, cc->useAES_);
  if (!a) co_return Fail(a.error());
  auto pa = AEAD::New(serverShare, cc->unitedKey_, cc->useAES_);
  if (!pa) co_return Fail(pa.error());
  cc->aead_ = std::move(*a);
  cc->peerAead_ = std::move(*pa);

  std::array<uint8_t, 32> tk{};
  if (auto r = co_await net::ReadFull(c, tk); !r) co_return Fail(r.error());
  if (auto o = cc->peerAead_->Open(Bytes(tk).first(16), tk); !o) co_return Fail(o.error());
  std::array<uint8_t, 16> ticket{};
  std::memcpy(ticket.data(), tk.data(), 16);
  // The first two ticket bytes are the lifetime in seconds: 0x02 0x58 is 600. Zero means the
  // ticket must not be kept.
  const int lifetime = ticket[0] << 8 | ticket[1];
  if (seconds_ != 0 && lifetime != 0) {
    // The three fields change together under the lock; a newer ticket replaces the one before it.
    std::unique_lock lk(mu_);
    expire_ = now() + std::chrono::seconds(lifetime);
    pfsKey_ = pfs;
    ticket_ = ticket;
  }
  std::array<uint8_t, 18> pl{};
  if (auto r = co_await net::ReadFull(c, pl); !r) co_return Fail(r.error());
  if (auto o = cc->peerAead_->Open(Bytes(pl).first(2), pl); !o) co_return Fail(o.error());
  // Only the length is read here. The sealed padding is still on the wire, so its size is kept in
  // peerPadding_ and passed on as the incoming skip.
  const size_t peerPad = size_t{pl[0]} << 8 | pl[1];
  cc->peerPadding_ = peerPad;
  if (auto x = cc->WrapXor(xorMode_, iv, ticket, 0, peerPad); !x) co_return Fail(x.error());
  co_return cc;
}

ServerInstance::~ServerInstance() = default;

void ServerInstance::Close() {
  std::unique_lock lk(mu_);
  // Only sets the flag; a running expiry task ends at its next sweep, and the sessions stay until
  // then.
  closed_ = true;
}

size_t ServerInstance::TicketCount() {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

bool ServerInstance::Sweep(std::chrono::system_clock::time_point t) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  const int64_t m = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 60;
  // The entry for a minute is the newest ticket due in it; all zeros stands for none.
  std::array<uint8_t, 16> last{};
  if (auto it = lasts_.find(m); it != lasts_.end()) last = it->second;
  lasts_.erase(m);
  lasts_.erase(m - 1);
  if (last != std::array<uint8_t, 16>{}) {
    // The queue is in order of issue, so everything up to and including last is due and leaves
    // with its session.
    while (!tickets_.empty()) {
      const auto t16 = tickets_.front();
      sessions_.erase(t16);
      tickets_.pop_front();
      if (t16 == last) break;
    }
  }
  return true;
}

namespace {
// Holds the server weakly while asleep, so the task does not keep it alive; it ends when the
// server is gone or closed.
Task<void> ExpiryLoop(std::weak_ptr<ServerInstance> weak) {
  for (;;) {
    auto wait = async::Sleep(async::Context::Background(), std::chrono::seconds(60));
    auto s = co_await std::move(wait);
    (void)s;
    auto self = weak.lock();
    if (!self || !self->Sweep(self->now())) co_return;
  }
}
}  // namespace

void ServerInstance::StartExpiry(net::Executor ex) {
  // With both lifetimes zero no ticket is ever stored, so there is nothing to expire. The instance
  // must be owned by a shared_ptr for the weak reference to work.
  if (secondsFrom_ > 0 || secondsTo_ > 0) async::Spawn(ex, ExpiryLoop(weak_from_this()));
}

Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(async::Context ctx, net::ConnPtr c) {
  if (pkeysBytes_.empty()) co_return Fail(Error("uninitialized"));
  auto cc = std::make_shared<CommonConn>(c, true);
  const size_t R = relaysLength_;
  // The length of the relay blocks follows from the configured keys, so they can be read in one go
  // before anything is opened.
  std::vector<uint8_t> head(16 + R);
  if (auto r = co_await net::ReadFull(c, head); !r) co_return Fail(r.error());
  const ConstBytes iv = ConstBytes(head).first(16);
  std::vector<uint8_t> secret;
  std::unique_ptr<crypto::Stream> prev;
  size_t at = 16;
  for (size_t j = 0; j < pkeysBytes_.size(); ++j) {
    const size_t elen = mlkem_[j] ? 1088 : 32;
    Bytes e = Bytes(head).subspan(at, elen);
    // Undoes the client's masks; prev has already spent 32 bytes on the hash, as on the client's
    // side.
    if (prev) XorWith(*prev, e.first(32));
    if (xorMode_ != 0) {
      auto k = NewCTR(pkeysBytes_[j], iv);
      if (!k) co_return Fail(k.error());
      XorWith(**k, e);
    }
    if (!mlkem_[j]) {
      // X25519 ignores this bit, so without the check two encodings of one key would both be
      // accepted.
      if (e[31] & 0x80)
        co_return Fail(Error("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      auto s = crypto::X25519SharedSecret(x25519_[j], e);
      if (!s) co_return Fail(s.error());
      secret.assign(s->begin(), s->end());
    } else {
      auto s = mlkem_[j]->Decapsulate(e);
      if (!s) co_return Fail(s.error());
      secret.assign(s->begin(), s->end());
    }
    at += elen;
    if (j + 1 < pkeysBytes_.size()) {
      auto k = NewCTR(secret, iv);
      if (!k) co_return Fail(k.error());
      Bytes d = Bytes(head).subspan(at, 32);
      XorWith(**k, d);
      // A mismatch means that the client's next relay is not the one configured here.
      if (!std::equal(d.begin(), d.end(), hash32s_[j + 1].begin()))
        co_return Fail(text::Errorf("unexpected hash32: %s", HashList(d)));
      prev = std::move(*k);
      at += 32;
    }
  }
  std::array<uint8_t, 18> lenSealed{};
  if (auto r = co_await net::ReadFull(c, lenSealed); !r) co_return Fail(r.error());
  auto relay = AEAD::New(iv, secret, true);
  if (!relay) co_return Fail(relay.error());
  std::array<uint8_t, 2> len{};
  if (auto o = (*relay)->Open(len, lenSealed); !o) {
    // The client seals with ChaCha20-Poly1305 when it lacks AES-GCM.
    cc->useAES_ = false;
    // A new AEAD and not just another cipher: the failed attempt moved the old counter, and the
    // client sealed the length with the first nonce.
    relay = AEAD::New(iv, secret, false);
    if (!relay) co_return Fail(relay.error());
    if (auto o2 = (*relay)->Open(len, lenSealed); !o2) co_return Fail(o2.error());
  }
  const size_t L = size_t{len[0]} << 8 | len[1];
  if (L == 32) {
    if (secondsFrom_ == 0 && secondsTo_ == 0) co_return Fail(Error("0-RTT is not allowed"));
    std::array<uint8_t, 32> sealed{};
    if (auto r = co_await net::ReadFull(c, sealed); !r) co_return Fail(r.error());
    std::array<uint8_t, 16> ticket{};
    if (auto o = (*relay)->Open(ticket, sealed); !o) co_return Fail(o.error());
    std::shared_ptr<Session> session;
    {
      // The shared_ptr keeps the session usable if Sweep drops it after the lock is released.
      std::shared_lock lk(mu_);
      if (auto it = sessions_.find(ticket); it != sessions_.end()) session = it->second;
    }
    if (!session) {
      // Noise that never starts with a valid record header.
      std::vector<uint8_t> noise(static_cast<size_t>(randBetween(1279, 2279)));
      do {
        if (auto r = Random(noise); !r) co_return Fail(r.error());
      } while (DecodeHeader(ConstBytes(noise).first(5)));
      (void)co_await c->Write(noise);
      co_return Fail(Error("expired ticket"));
    }
    // A resent hello repeats the same relay secret, so one seen before under this ticket is
    // refused. The check and the insert are one step under the session's lock, so of two copies
    // arriving together only one passes.
    std::array<uint8_t, 32> relaySecret{};
    std::copy_n(secret.begin(), 32, relaySecret.begin());
    {
      std::lock_guard lk(session->mu);
      if (!session->nfsKeys.insert(relaySecret).second) co_return Fail(Error("replay detected"));
    }
    cc->unitedKey_ = Cat(session->pfsKey, secret);
    // The context of the sending key and the iv of its mask. They wait in preWrite_ to go out
    // first, and the 16 passed to WrapXor as the outgoing skip is their length.
    std::vector<uint8_t> random(16);
    if (auto r = Random(random); !r) co_return Fail(r.error());
    auto a = AEAD::New(random, cc->unitedKey_, cc->useAES_);
    if (!a) co_return Fail(a.error());
    // Takes the bytes as received, which are the context the client used; the ticket was opened
    // into its own array, so they are unchanged.
    auto pa = AEAD::New(sealed, cc->unitedKey_, cc->useAES_);
    if (!pa) co_return Fail(pa.error());
    cc->aead_ = std::move(*a);
    cc->peerAead_ = std::move(*pa);
    cc->preWrite_ = random;
    if (auto x = cc->WrapXor(xorMode_, random, iv, 16, 0); !x) co_return Fail(x.error());
    co_return cc;
  }
  // Longer bodies are accepted, but only the first 1216 opened bytes are used.
  if (L < 1232) co_return Fail(Error("too short length"));

  std::vector<uint8_t> body(L);
  if (auto r = co_await net::ReadFull(c, body); !r) co_return Fail(r.error());
  Bytes clientShare = Bytes(body).first(L - kHelloTag);
  if (auto o = (*relay)->Open(clientShare, body); !o) co_return Fail(o.error());
  auto ek = crypto::MlKem768EncapsulationKey::New(clientShare.first(1184));
  if (!ek) co_return Fail(ek.error());
  auto enc = ek->Encapsulate();
  auto xpriv = crypto::X25519NewPrivateKey();
  auto xpub = crypto::X25519PublicKey(xpriv);
  auto xk = crypto::X25519SharedSecret(xpriv, clientShare.subspan(1184, 32));
  if (!xk) co_return Fail(xk.error());
  std::array<uint8_t, 64> pfs{};
  std::memcpy(pfs.data(), enc.shared_key.data(), 32);
  std::memcpy(pfs.data() + 32, xk->data(), 32);
  const std::vector<uint8_t> serverShare = Cat(enc.ciphertext, xpub);
  cc->unitedKey_ = Cat(pfs, secret);
  auto a = AEAD::New(serverShare, cc->unitedKey_, cc->useAES_);
  if (!a) co_return Fail(a.error());
  // Cut to the share itself, so the context equals the client's even when the body was longer.
  auto pa = AEAD::New(clientShare.first(kClientShare), cc->unitedKey_, cc->useAES_);
  if (!pa) co_return Fail(pa.error());
  cc->aead_ = std::move(*a);
  cc->peerAead_ = std::move(*pa);

  std::array<uint8_t, 16> ticket{};
  if (auto r = Random(ticket); !r) co_return Fail(r.error());
  // A range "100-500s" draws 100 to 499. A single value draws 50 to 99 percent of itself, so 600
  // gives 300 to 594.
  const int64_t s =
      secondsTo_ != 0 ? randBetween(secondsFrom_, secondsTo_) : randBetween(50, 100) * secondsFrom_ / 100;
  // Overwrites two random bytes with the lifetime, which leaves 14 random ones to tell tickets
  // apart.
  ticket[0] = static_cast<uint8_t>(s >> 8);
  ticket[1] = static_cast<uint8_t>(s);
  if (s > 0) {
    std::unique_lock lk(mu_);
    const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    // Filed by the longest possible lifetime, not the drawn one, so a ticket outlasts what the
    // client was told. At second 6000 with 600 the key is 6600 / 60 + 2 = 112. A later ticket
    // under the same minute replaces the entry.
    lasts_[(unix + std::max(secondsFrom_, secondsTo_)) / 60 + 2] = ticket;
    tickets_.push_back(ticket);
    auto session = std::make_shared<Session>();
    session->pfsKey = pfs;
    sessions_[ticket] = std::move(session);
  }
  const Padding pad = CreatPadding(lens_, gaps_);
  const size_t P = pad.total;
  // The fixed part is 1136 bytes of sealed share and 32 of sealed ticket. The share is sealed
  // under the relay key with kMaxNonce, since the client's own messages count up from one under
  // that same key.
  std::vector<uint8_t> hello(1168 + P, 0);
  (*relay)->Seal(Bytes(hello).first(kServerShare + kHelloTag), serverShare, &kMaxNonce);
  cc->aead_->Seal(Bytes(hello).subspan(1136, 32), ticket);
  SealLength(*cc->aead_, Bytes(hello).subspan(1168, 18), P - 18);
  std::vector<uint8_t> zeros(P - 34, 0);
  cc->aead_->Seal(Bytes(hello).subspan(1186, P - 18), zeros);
  auto sent = co_await SendFragments(ctx, c, std::move(hello), 1168, pad);
  if (!sent) co_return Fail(sent.error());

  // The client's padding is read only now, after the reply, so its pauses do not delay the
  // server's hello. It must be consumed in full, since records follow it.
  std::array<uint8_t, 18> ml{};
  if (auto r = co_await net::ReadFull(c, ml); !r) co_return Fail(r.error());
  if (auto o = (*relay)->Open(Bytes(ml).first(2), ml); !o) co_return Fail(o.error());
  const size_t M = size_t{ml[0]} << 8 | ml[1];
  std::vector<uint8_t> padding(M);
  if (auto r = co_await net::ReadFull(c, padding); !r) co_return Fail(r.error());
  // Checked before the subtraction below, which would wrap for a shorter body.
  if (M < kHelloTag) co_return Fail(crypto::ErrOpen());
  if (auto o = (*relay)->Open(Bytes(padding).first(M - kHelloTag), padding); !o) co_return Fail(o.error());
  // Mirrors the client's call: the ticket is the iv for what the server sends and the hello's iv
  // for what it receives.
  if (auto x = cc->WrapXor(xorMode_, ticket, iv, 0, 0); !x) co_return Fail(x.error());
  co_return cc;
}

}  // namespace zarvo::encryption
