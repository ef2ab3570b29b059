#include "engine/transport/mieru/packet_underlay.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "engine/common/async/runtime.h"
#include "engine/transport/mieru/underlay.h"
#include "lib/crypto/random.h"

namespace zarvo::mieru {

namespace {

// A datagram, nonce and paddings included, stays within this.
constexpr size_t kMaxDatagram = 1400;
// Consecutive read failures after which the underlay gives up.
constexpr int kMaxReadErrors = 16;
// Bytes a writer hands the carriage in one go.
constexpr size_t kWriteChunk = 64 << 10;

}  // namespace

const Error& ErrPeerGone() {
  static const Error e("mieru: peer does not answer");
  return e;
}

size_t PacketMSS(const TrafficPattern& p) {
  const size_t overhead = kNonceSize + kSealedMetadataSize + kTagSize +
                          static_cast<size_t>(p.padding.maxMiddle) + static_cast<size_t>(p.padding.maxEnd);
  return kMaxDatagram - std::min(overhead, kMaxDatagram - 256);
}

PacketUnderlay::PacketUnderlay(net::PacketConnPtr pc, bool client, PacketOptions o)
    : pc_(std::move(pc)), client_(client), opt_(std::move(o)), mss_(PacketMSS(opt_.pattern)) {
  if (!opt_.nowSeconds) opt_.nowSeconds = [] { return static_cast<int64_t>(std::time(nullptr)); };
  opt_.arq.mss = mss_;
}

PacketUnderlay::~PacketUnderlay() = default;

std::shared_ptr<PacketUnderlay> PacketUnderlay::NewClient(net::PacketConnPtr pc, netip::AddrPort server,
                                                          ConstBytes key, PacketOptions o) {
  auto u = std::make_shared<PacketUnderlay>(std::move(pc), true, std::move(o));
  u->server_ = server;
  auto k = std::make_shared<PacketKeys>();
  k->user = u->opt_.user;
  std::copy_n(key.begin(), std::min(key.size(), k->key.size()), k->key.begin());
  u->peers_[server] = Peer{k};
  u->keyMinute_ = RoundedTime(u->opt_.nowSeconds());
  u->Start();
  return u;
}

std::shared_ptr<PacketUnderlay> PacketUnderlay::NewServer(net::PacketConnPtr pc, PacketAuthenticator auth,
                                                          NonceCheck fresh, PacketAcceptFn accept,
                                                          PacketOptions o) {
  o.retireWhenIdle = false;
  auto u = std::make_shared<PacketUnderlay>(std::move(pc), false, std::move(o));
  u->auth_ = std::move(auth);
  u->fresh_ = std::move(fresh);
  u->accept_ = std::move(accept);
  u->Start();
  return u;
}

void PacketUnderlay::Start() {
  auto self = shared_from_this();
  const auto ex = pc_->GetExecutor();
  async::Spawn(ex, ReadLoop(self));
  async::Spawn(ex, DriveLoop(self));
}

Millis PacketUnderlay::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_)
      .count();
}

bool PacketUnderlay::IsEnded() const {
  std::lock_guard lk(mu_);
  return cause_.has_value();
}

size_t PacketUnderlay::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool PacketUnderlay::HasRoom(size_t max) const {
  std::lock_guard lk(mu_);
  return !cause_ && !retired_ && sessions_.size() < max;
}

void PacketUnderlay::EndWith(const Error& e) {
  std::vector<PacketSessionPtr> all;
  {
    std::lock_guard lk(mu_);
    if (cause_) return;
    cause_ = e;
    for (auto& [k, s] : sessions_) all.push_back(s);
    sessions_.clear();
    tombs_.clear();
    extra_.clear();
  }
  pc_->Close();
  for (auto& s : all) s->UnderlayEnded();
  Kick();
}

void PacketUnderlay::Close() { EndWith(ErrClosedPipe()); }

Result<PacketSessionPtr> PacketUnderlay::OpenSession(std::vector<uint8_t> payload) {
  PacketSessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (cause_) return Fail(*cause_);
    if (retired_) return Fail(ErrRetired());
    uint32_t id = RandomSessionID();
    while (sessions_.contains({server_, id}) || tombs_.contains({server_, id})) id = RandomSessionID();
    s = std::make_shared<PacketSession>(shared_from_this(), server_, peers_[server_].keys, id, true,
                                        opt_.arq);
    sessions_[{server_, id}] = s;
    everOpened_ = true;
  }
  {
    std::lock_guard lk(s->mu_);
    s->arq_.SendOpen(std::move(payload));
  }
  Kick();
  return s;
}

std::vector<uint8_t> PacketUnderlay::Seal(const PacketKeys& k, const Segment& s) {
  Metadata md = s.md;
  md.timestamp = static_cast<uint32_t>(opt_.nowSeconds() / 60);
  const auto nonce = NewNonce(opt_.pattern, client_ ? opt_.user : k.user);
  const size_t prefix =
      IsDataType(md.type) && !s.payload.empty() ? RandomPadding(opt_.pattern.padding.maxMiddle) : 0;
  const size_t suffix = RandomPadding(opt_.pattern.padding.maxEnd);
  return SealDatagram(k.key, nonce, md, s.payload, prefix, suffix);
}

Task<std::optional<std::pair<std::shared_ptr<PacketKeys>, Segment>>> PacketUnderlay::Open(
    netip::AddrPort from, ConstBytes datagram) {
  using Out = std::optional<std::pair<std::shared_ptr<PacketKeys>, Segment>>;
  std::shared_ptr<PacketKeys> keys;
  std::array<uint8_t, kKeySize> key{};
  std::optional<std::array<uint8_t, kKeySize>> previous;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(from);
    if (it != peers_.end()) {
      keys = it->second.keys;
      key = keys->key;
      previous = keys->previous;
    }
  }
  if (client_) {
    // Only the server speaks to a client underlay; anything else is dropped.
    if (from != server_ || !keys) co_return Out();
    if (auto s = OpenDatagram(key, datagram)) co_return Out(std::in_place, keys, std::move(*s));
    if (previous)
      if (auto s = OpenDatagram(*previous, datagram)) co_return Out(std::in_place, keys, std::move(*s));
    co_return Out();
  }
  if (keys)
    if (auto s = OpenDatagram(key, datagram)) co_return Out(std::in_place, keys, std::move(*s));
  // A new peer, or one whose key moved on to the next minute.
  auto trial = auth_(std::vector<uint8_t>(datagram.begin(), datagram.end()));
  auto a = co_await std::move(trial);
  if (!a) co_return Out();
  std::lock_guard lk(mu_);
  if (cause_) co_return Out();
  auto& p = peers_[from];
  if (!p.keys || p.keys->user != a->user) {
    // Sessions keep the keys they started with when another user takes
    // the address over.
    p.keys = std::make_shared<PacketKeys>();
    p.keys->user = a->user;
  }
  p.keys->key = a->key;
  co_return Out(std::in_place, p.keys, std::move(a->seg));
}

void PacketUnderlay::HandleSegment(const netip::AddrPort& from, const std::shared_ptr<PacketKeys>& keys,
                                   Segment seg, ConstBytes nonce) {
  const SessionKey sk{from, seg.md.sessionID};
  const bool fromClient = !client_;
  const ProtocolType t = seg.md.type;
  // Segments must travel in their own direction.
  const bool clientType = t == ProtocolType::kOpenSessionRequest || t == ProtocolType::kDataClientToServer ||
                          t == ProtocolType::kAckClientToServer;
  const bool serverType = t == ProtocolType::kOpenSessionResponse || t == ProtocolType::kDataServerToClient ||
                          t == ProtocolType::kAckServerToClient;
  if ((fromClient && serverType) || (!fromClient && clientType)) return;
  if (t == ProtocolType::kCloseConnRequest || t == ProtocolType::kCloseConnResponse) return;
  // Every copy of an open request is sealed under a nonce of its own: one
  // seen before is a replay and gets no answer.
  if (fromClient && t == ProtocolType::kOpenSessionRequest && fresh_ && !fresh_(nonce)) return;
  PacketSessionPtr s;
  {
    std::lock_guard lk(mu_);
    if (cause_) return;
    if (auto it = sessions_.find(sk); it != sessions_.end()) {
      s = it->second;
    } else if (auto tb = tombs_.find(sk); tb != tombs_.end()) {
      // A late copy for an ended session: acknowledge what it had.
      if (IsSessionType(t) || IsDataType(t)) {
        Segment ack;
        ack.md.type = client_ ? ProtocolType::kAckClientToServer : ProtocolType::kAckServerToClient;
        ack.md.sessionID = seg.md.sessionID;
        ack.md.unAckSeq = tb->second.unAck;
        ack.md.window = static_cast<uint16_t>(opt_.arq.window);
        if (t != ProtocolType::kAckClientToServer && t != ProtocolType::kAckServerToClient)
          extra_.emplace_back(from, std::move(ack));
      }
    } else if (fromClient && t == ProtocolType::kOpenSessionRequest && seg.md.seq == 0) {
      s = std::make_shared<PacketSession>(shared_from_this(), from, keys, seg.md.sessionID, false, opt_.arq);
      sessions_[sk] = s;
    }
  }
  if (!s) {
    Kick();
    return;
  }
  std::optional<std::vector<uint8_t>> request;
  s->Input(seg, NowMs(), &request);
  if (request && accept_) accept_(s, std::move(*request));
  Kick();
}

Task<void> PacketUnderlay::ReadLoop(std::shared_ptr<PacketUnderlay> u) {
  std::vector<uint8_t> buf(64 << 10);
  int errors = 0;
  for (;;) {
    auto d = co_await u->pc_->ReadFrom(buf);
    if (!d) {
      if (u->IsEnded()) co_return;
      // A socket reports earlier sends' ICMP errors on reads; only a run
      // of failures ends the underlay.
      if (++errors >= kMaxReadErrors) {
        u->EndWith(d.error());
        co_return;
      }
      continue;
    }
    errors = 0;
    if (!d->from.IsIP()) continue;
    const netip::AddrPort from = d->from.Unmap().ToAddrPort();
    const ConstBytes datagram(buf.data(), std::min(d->size, buf.size()));
    if (datagram.size() < kNonceSize + kSealedMetadataSize) continue;
    auto open = u->Open(from, datagram);
    auto opened = co_await std::move(open);
    if (!opened) continue;
    u->HandleSegment(from, opened->first, std::move(opened->second), datagram.first(kNonceSize));
  }
}

Task<void> PacketUnderlay::RefreshKey() {
  const int64_t now = opt_.nowSeconds();
  const int64_t minute = RoundedTime(now);
  if (minute == keyMinute_) co_return;
  keyMinute_ = minute;
  // Key derivation (PBKDF2) is CPU work: off the I/O thread.
  auto derive = async::Offload(
      [user = opt_.user, password = opt_.password, now] { return UserKey(user, password, now); });
  const auto key = co_await std::move(derive);
  std::lock_guard lk(mu_);
  auto& k = peers_[server_].keys;
  if (!k) co_return;
  k->previous = k->key;
  k->key = key;
}

Task<void> PacketUnderlay::DriveLoop(std::shared_ptr<PacketUnderlay> u) {
  std::vector<std::pair<netip::AddrPort, std::vector<uint8_t>>> out;
  for (;;) {
    const uint64_t gen = u->kick_.Generation();
    if (u->client_) co_await u->RefreshKey();
    const Millis now = u->NowMs();
    const auto wall = std::chrono::steady_clock::now();
    std::vector<std::pair<SessionKey, PacketSessionPtr>> all;
    std::deque<std::pair<netip::AddrPort, Segment>> extra;
    {
      std::lock_guard lk(u->mu_);
      if (u->cause_) co_return;
      for (auto& kv : u->sessions_) all.emplace_back(kv.first, kv.second);
      extra.swap(u->extra_);
      std::erase_if(u->tombs_, [&](const auto& kv) { return kv.second.until < wall; });
    }
    std::optional<Millis> wake;
    std::vector<std::pair<SessionKey, PacketSessionPtr>> done;
    out.clear();
    for (auto& [k, s] : all) {
      bool finished = false;
      auto segs = s->Output(now, &finished, &wake);
      if (!segs.empty()) {
        PacketKeys keys;
        {
          std::lock_guard lk(u->mu_);
          keys = *s->keys_;
        }
        for (auto& seg : segs) out.emplace_back(k.first, u->Seal(keys, seg));
      }
      if (finished) done.emplace_back(k, s);
    }
    for (auto& [peer, seg] : extra) {
      PacketKeys keys;
      {
        std::lock_guard lk(u->mu_);
        auto it = u->peers_.find(peer);
        if (it == u->peers_.end() || !it->second.keys) continue;
        keys = *it->second.keys;
      }
      out.emplace_back(peer, u->Seal(keys, seg));
    }
    bool retire = false;
    if (!done.empty()) {
      std::lock_guard lk(u->mu_);
      for (auto& [k, s] : done) {
        u->sessions_.erase(k);
        u->tombs_[k] = Tombstone{wall + u->opt_.linger, s->NextExpected(), s->keys_};
      }
      if (u->client_) {
        if (u->opt_.retireWhenIdle && u->everOpened_ && u->sessions_.empty()) retire = u->retired_ = true;
      } else {
        // Peers without sessions are learnt again from their next datagram.
        std::set<netip::AddrPort> busy;
        for (auto& kv : u->sessions_) busy.insert(kv.first.first);
        std::erase_if(u->peers_, [&](const auto& kv) { return !busy.contains(kv.first); });
      }
    }
    for (auto& [to, d] : out) {
      auto w = co_await u->pc_->WriteTo(d, netip::Destination(to));
      if (!w && u->IsEnded()) co_return;
      // A datagram that could not go out is a lost one: the carriage sends
      // it again.
    }
    if (retire) {
      u->Close();
      co_return;
    }
    if (!done.empty()) continue;
    // Tombstones expire without a wake of their own: the next one comes
    // with traffic.
    auto sig = [&] {
      if (!wake) {
        u->timer_.Set(std::nullopt);
      } else {
        u->timer_.Set(wall + std::chrono::milliseconds(std::max<Millis>(*wake - now, 0)));
      }
      return u->timer_.Wait();
    }();
    if (wake && *wake <= now) continue;
    auto arm = async::Either(u->kick_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return;
  }
}

// ---- PacketSession ----

PacketSession::PacketSession(std::shared_ptr<PacketUnderlay> u, netip::AddrPort peer,
                             std::shared_ptr<PacketKeys> keys, uint32_t id, bool client, const ArqOptions& o)
    : u_(std::move(u)), peer_(peer), keys_(std::move(keys)), id_(id), client_(client), arq_(id, client, o) {}

void PacketSession::Input(const Segment& s, Millis now, std::optional<std::vector<uint8_t>>* request) {
  {
    std::lock_guard lk(mu_);
    arq_.Input(s, now);
    for (auto& item : arq_.Receive()) {
      switch (item.md.type) {
        case ProtocolType::kOpenSessionRequest:
          if (!client_ && !established_) {
            established_ = true;
            *request = std::move(item.payload);
            arq_.SendOpen({});
          }
          break;
        case ProtocolType::kOpenSessionResponse:
          established_ = true;
          break;
        case ProtocolType::kCloseSessionRequest:
        case ProtocolType::kCloseSessionResponse:
          peerFin_ = true;
          break;
        case ProtocolType::kDataClientToServer:
        case ProtocolType::kDataServerToClient:
          if (closed_ || item.payload.empty()) break;
          bufs_.Push(std::move(item.payload));
          break;
        default:
          break;
      }
    }
    UpdateBacklog();
  }
  changed_.Notify();
}

void PacketSession::UpdateBacklog() {
  const size_t mss = std::max<size_t>(u_->mss_, 1);
  if (arq_.SetBacklog((bufs_.Size() + mss - 1) / mss)) u_->Kick();
}

std::vector<Segment> PacketSession::Output(Millis now, bool* done, std::optional<Millis>* wake) {
  std::vector<Segment> out;
  bool notify = false;
  {
    std::lock_guard lk(mu_);
    const size_t before = arq_.Outstanding();
    out = arq_.Output(now);
    if (arq_.Failed()) {
      failed_ = true;
      *done = true;
      notify = true;
    } else {
      *done = peerFin_ && (finSent_ || closed_) && arq_.Idle();
      if (auto w = arq_.NextWake()) *wake = *wake ? std::min(**wake, *w) : *w;
      notify = arq_.Outstanding() < before || *done;
    }
  }
  if (notify) changed_.Notify();
  return out;
}

void PacketSession::UnderlayEnded() {
  {
    std::lock_guard lk(mu_);
    underlayEnded_ = true;
  }
  changed_.Notify();
}

uint32_t PacketSession::NextExpected() const {
  std::lock_guard lk(mu_);
  return arq_.NextExpected();
}

bool PacketSession::Established() const {
  std::lock_guard lk(mu_);
  return established_;
}

Task<Result<size_t>> PacketSession::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  for (;;) {
    const uint64_t gen = changed_.Generation();
    auto sig = readDeadline_.Wait();
    size_t n = 0;
    std::optional<Error> fail;
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        fail = errs::Closed();
      } else if (!bufs_.Empty()) {
        n = bufs_.Take(p);
        UpdateBacklog();
      } else if (peerFin_) {
        fail = errs::EOF_();
      } else if (failed_) {
        fail = ErrPeerGone();
      } else if (underlayEnded_) {
        fail = ErrClosedPipe();
      }
    }
    if (fail) co_return Fail(*fail);
    if (n > 0) co_return n;
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> PacketSession::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  size_t done = 0;
  while (done < p.size()) {
    const uint64_t gen = changed_.Generation();
    auto sig = writeDeadline_.Wait();
    std::optional<Error> fail;
    bool wrote = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || finSent_) {
        fail = errs::Closed();
      } else if (failed_) {
        fail = ErrPeerGone();
      } else if (underlayEnded_) {
        fail = ErrClosedPipe();
      } else if (arq_.Outstanding() < arq_.Window()) {
        // The carriage takes a chunk while less than a window waits.
        const size_t n = std::min(p.size() - done, kWriteChunk);
        arq_.Write(p.subspan(done, n));
        done += n;
        wrote = true;
      }
    }
    if (fail) co_return Fail(*fail);
    if (wrote) {
      u_->Kick();
      continue;
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
  co_return done;
}

Task<Result<void>> PacketSession::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    if (finSent_ || closed_) co_return Result<void>{};
    if (failed_) co_return Fail(ErrPeerGone());
    if (underlayEnded_) co_return Fail(ErrClosedPipe());
    finSent_ = true;
    arq_.SendClose();
  }
  u_->Kick();
  co_return Result<void>{};
}

void PacketSession::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    bufs_.Clear();
    arq_.SetBacklog(0);
    if (!finSent_) {
      finSent_ = true;
      arq_.SendClose();
    }
  }
  changed_.Notify();
  u_->Kick();
}

netip::AddrPort PacketSession::LocalAddr() const { return u_->LocalAddr(); }
Result<void> PacketSession::SetReadDeadline(net::Deadline d) {
  readDeadline_.Set(d);
  return {};
}
Result<void> PacketSession::SetWriteDeadline(net::Deadline d) {
  writeDeadline_.Set(d);
  return {};
}
net::Executor PacketSession::GetExecutor() const { return u_->conn()->GetExecutor(); }

}  // namespace zarvo::mieru
