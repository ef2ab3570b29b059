#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/transport/mieru/mieru.h"

namespace zarvo::mieru {

struct Server::State : std::enable_shared_from_this<Server::State> {
  ServerConfig cfg;
  std::chrono::seconds idle = kDefaultIdle;
  std::vector<std::shared_ptr<net::Listener>> listeners;
  std::vector<std::shared_ptr<PacketUnderlay>> packets;

  std::mutex mu;
  bool stopped = false;
  std::deque<Accepted> accepted;
  std::vector<std::weak_ptr<Underlay>> underlays;
  // Keys by (user index, rounded minute), and first nonces seen with the
  // time they may be forgotten.
  std::map<std::pair<size_t, int64_t>, std::array<uint8_t, kKeySize>> keys;
  std::map<std::array<uint8_t, kNonceSize>, int64_t> nonces;
  async::Notifier ready;

  std::array<uint8_t, kKeySize> Key(size_t user, int64_t rounded) {
    std::lock_guard lk(mu);
    auto it = keys.find({user, rounded});
    if (it != keys.end()) return it->second;
    // Keys older than the window are of no use any more.
    const int64_t oldest = RoundedTime(cfg.now()) - 60 * (kSaltWindowMinutes + 1);
    std::erase_if(keys, [&](const auto& kv) { return kv.first.second < oldest; });
    const auto hp = HashPassword(cfg.users[user].password, cfg.users[user].name);
    const auto salt = TimeSalt(rounded);
    const auto k = DeriveKey(hp, salt);
    keys[{user, rounded}] = k;
    return k;
  }

  // Records a first nonce; false when it was seen within the window.
  bool Fresh(ConstBytes nonce) {
    std::array<uint8_t, kNonceSize> n{};
    std::copy_n(nonce.begin(), std::min(nonce.size(), n.size()), n.begin());
    const int64_t now = cfg.now();
    std::lock_guard lk(mu);
    std::erase_if(nonces, [&](const auto& kv) { return kv.second < now; });
    return nonces.emplace(n, now + 60 * (2 * kSaltWindowMinutes + 1)).second;
  }

  void Push(Accepted a) {
    {
      std::lock_guard lk(mu);
      if (stopped) {
        a.conn->Close();
        return;
      }
      accepted.push_back(std::move(a));
    }
    ready.Notify();
  }
};

namespace {

using StatePtr = std::shared_ptr<Server::State>;

Task<void> ServeUnderlay(StatePtr st, std::shared_ptr<Underlay> u) {
  for (;;) {
    auto a = co_await u->AcceptSession();
    if (!a) co_return;
    auto req = DecodeRequest(a->second);
    if (!req) {
      a->first->Close();
      continue;
    }
    std::string user = a->first->UserName();
    st->Push(Accepted{std::move(a->first), std::move(*req), std::move(user)});
  }
}

// Finds the user and key that open the first segment.
struct Opened {
  size_t user = 0;
  std::array<uint8_t, kKeySize> key{};
};
// Users in the order they are tried for a first nonce: those the hint
// names first; with a mandatory hint only those.
std::vector<size_t> UserOrder(const StatePtr& st, ConstBytes nonce) {
  std::vector<size_t> order;
  for (size_t i = 0; i < st->cfg.users.size(); ++i)
    if (HintMatches(nonce, st->cfg.users[i].name)) order.push_back(i);
  if (!st->cfg.userHintIsMandatory)
    for (size_t i = 0; i < st->cfg.users.size(); ++i)
      if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  return order;
}

// 0, -1, +1, -2, +2 minutes: the likeliest first.
int SaltOffset(int d) { return (d + 1) / 2 * (d % 2 ? -1 : 1); }

// Finds the user and key that open a datagram.
std::optional<PacketAuth> TryDatagramKeys(const StatePtr& st, ConstBytes datagram) {
  const int64_t now = RoundedTime(st->cfg.now());
  for (size_t user : UserOrder(st, datagram.first(kNonceSize))) {
    for (int d = 0; d <= kSaltWindowMinutes * 2; ++d) {
      auto key = st->Key(user, now + 60 * SaltOffset(d));
      auto seg = OpenDatagram(key, datagram);
      if (!seg) continue;
      return PacketAuth{st->cfg.users[user].name, key, std::move(*seg)};
    }
  }
  return std::nullopt;
}

std::optional<Opened> TryKeys(const StatePtr& st, ConstBytes nonce, ConstBytes sealed) {
  const int64_t now = RoundedTime(st->cfg.now());
  for (size_t user : UserOrder(st, nonce)) {
    for (int d = 0; d <= kSaltWindowMinutes * 2; ++d) {
      auto key = st->Key(user, now + 60 * SaltOffset(d));
      Cipher c(key, nonce);
      std::array<uint8_t, kMetadataSize> plain{};
      if (!c.Open(plain, sealed)) continue;
      auto md = DecodeMetadata(plain);
      if (!md || md->type != ProtocolType::kOpenSessionRequest) continue;
      return Opened{user, key};
    }
  }
  return std::nullopt;
}

Task<std::optional<PacketAuth>> AuthDatagram(std::weak_ptr<Server::State> weak, std::vector<uint8_t> d) {
  auto st = weak.lock();
  if (!st) co_return std::nullopt;
  // Key derivation (PBKDF2) is CPU work: off the I/O thread.
  auto trial = async::Offload([st, d = std::move(d)] { return TryDatagramKeys(st, d); });
  co_return co_await std::move(trial);
}

Task<void> ServeConn(StatePtr st, net::ConnPtr c) {
  auto ticket = st->cfg.hold->Admit(c);
  std::array<uint8_t, kNonceSize + kSealedMetadataSize> first{};
  auto got = co_await net::ReadFull(c, first);
  if (!got) {
    c->Close();
    co_return;
  }
  std::array<uint8_t, kNonceSize> nonce{};
  std::copy_n(first.begin(), kNonceSize, nonce.begin());
  const ConstBytes sealed(first.data() + kNonceSize, kSealedMetadataSize);
  // Key derivation (PBKDF2) is CPU work: off the I/O thread.
  auto trial = async::Offload([st, first, nonce] {
    return TryKeys(st, nonce, ConstBytes(first.data() + kNonceSize, kSealedMetadataSize));
  });
  auto opened = co_await std::move(trial);
  // A stranger, a prober or a replay: no answer, no telling close.
  if (!opened || !st->Fresh(nonce)) {
    co_await ticket->Discard(c);
    co_return;
  }
  if (!ticket->Pass()) {
    c->Close();
    co_return;
  }
  auto reader = std::make_unique<SegmentReader>(std::make_unique<Cipher>(opened->key, nonce));
  reader->Feed(sealed);
  UnderlayOptions o;
  o.user = st->cfg.users[opened->user].name;
  o.pattern = st->cfg.pattern;
  o.nowSeconds = st->cfg.now;
  o.idle = st->idle;
  auto u = Underlay::NewServer(c, opened->key, std::move(reader), std::move(o));
  {
    std::lock_guard lk(st->mu);
    if (st->stopped) {
      u->Close();
      co_return;
    }
    std::erase_if(st->underlays, [](const auto& w) { return w.expired(); });
    st->underlays.push_back(u);
  }
  co_await ServeUnderlay(st, u);
}

Task<void> AcceptLoop(StatePtr st, std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) {
      std::lock_guard lk(st->mu);
      if (st->stopped) co_return;
      continue;
    }
    const auto ex = (*c)->GetExecutor();
    async::Spawn(ex, ServeConn(st, std::move(*c)));
  }
}

}  // namespace

Server::Server() = default;
Server::~Server() { (void)Stop(); }

Result<void> Server::Store(ServerConfig c) {
  if (c.users.empty()) return Fail(Error("mieru: no user"));
  if (c.bindings.empty()) return Fail(Error("mieru: no port binding"));
  for (const auto& b : c.bindings) {
    if (auto p = BindingPorts(b); !p) return Fail(p.error());
    if (b.protocol != TransportProtocol::kTCP && b.protocol != TransportProtocol::kUDP)
      return Fail(Error("mieru: unknown transport protocol"));
  }
  if (!c.tcpIdleTimeout.empty()) {
    int secs = 0;
    char unit = 0;
    if (std::sscanf(c.tcpIdleTimeout.c_str(), "%d%c", &secs, &unit) != 2 || unit != 's' || secs <= 0)
      return Fail(Error(text::Sprintf("mieru: invalid TCP idle timeout %q", c.tcpIdleTimeout)));
  }
  std::lock_guard lk(mu_);
  config_ = std::move(c);
  return {};
}

Result<void> Server::Start() {
  std::lock_guard lk(mu_);
  if (!config_) return Fail(Error("mieru: no server configuration"));
  if (st_) return {};
  auto st = std::make_shared<State>();
  st->cfg = *config_;
  if (!st->cfg.now) st->cfg.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (!st->cfg.tcpIdleTimeout.empty())
    st->idle = std::chrono::seconds(std::atoi(st->cfg.tcpIdleTimeout.c_str()));
  if (!st->cfg.hold) st->cfg.hold = net::AuthHold::New({.deadline = st->idle});
  std::vector<net::PacketConnPtr> pcs;
  auto fail = [&](Error e) -> Result<void> {
    for (auto& l : st->listeners) l->Close();
    for (auto& pc : pcs) pc->Close();
    return Fail(std::move(e));
  };
  for (const auto& b : st->cfg.bindings) {
    auto ports = BindingPorts(b);
    if (!ports) return fail(ports.error());
    const bool udp = b.protocol == TransportProtocol::kUDP;
    if (udp ? !st->cfg.listenPacket : !st->cfg.listen) return fail(Error("mieru: no listener factory"));
    for (uint16_t p : *ports) {
      const std::string address = netip::JoinHostPort(st->cfg.listenIP, std::to_string(p));
      if (udp) {
        auto pc = st->cfg.listenPacket(address);
        if (!pc) return fail(pc.error());
        pcs.push_back(std::move(*pc));
        continue;
      }
      auto l = st->cfg.listen(address);
      if (!l) return fail(l.error());
      st->listeners.push_back(std::move(*l));
    }
  }
  for (auto& l : st->listeners) async::Spawn(l->AcceptExecutor(), AcceptLoop(st, l));
  std::weak_ptr<State> weak = st;
  for (auto& pc : pcs) {
    PacketOptions o;
    o.pattern = st->cfg.pattern;
    o.nowSeconds = st->cfg.now;
    auto auth = [weak](std::vector<uint8_t> d) { return AuthDatagram(weak, std::move(d)); };
    auto fresh = [weak](ConstBytes nonce) {
      auto s = weak.lock();
      return s && s->Fresh(nonce);
    };
    auto accept = [weak](PacketSessionPtr session, std::vector<uint8_t> request) {
      auto s = weak.lock();
      auto req = DecodeRequest(request);
      if (!s || !req) {
        session->Close();
        return;
      }
      std::string user = session->UserName();
      s->Push(Accepted{std::move(session), std::move(*req), std::move(user)});
    };
    st->packets.push_back(
        PacketUnderlay::NewServer(pc, std::move(auth), std::move(fresh), std::move(accept), std::move(o)));
  }
  st_ = std::move(st);
  return {};
}

Result<void> Server::Stop() {
  std::shared_ptr<State> st;
  {
    std::lock_guard lk(mu_);
    st = std::move(st_);
  }
  if (!st) return {};
  std::vector<std::shared_ptr<Underlay>> us;
  std::deque<Accepted> pending;
  {
    std::lock_guard lk(st->mu);
    st->stopped = true;
    for (auto& w : st->underlays)
      if (auto u = w.lock()) us.push_back(std::move(u));
    st->underlays.clear();
    pending.swap(st->accepted);
  }
  for (auto& l : st->listeners) l->Close();
  for (auto& p : st->packets) p->Close();
  for (auto& u : us) u->Close();
  for (auto& a : pending) a.conn->Close();
  st->ready.Notify();
  return {};
}

bool Server::IsRunning() const {
  std::lock_guard lk(mu_);
  return st_ != nullptr;
}

std::vector<netip::AddrPort> Server::Addrs() const {
  std::lock_guard lk(mu_);
  std::vector<netip::AddrPort> out;
  if (st_)
    for (auto& l : st_->listeners) out.push_back(l->Addr());
  if (st_)
    for (auto& p : st_->packets) out.push_back(p->LocalAddr());
  return out;
}

std::optional<net::Executor> Server::AcceptExecutor() const {
  std::lock_guard lk(mu_);
  if (!st_) return std::nullopt;
  if (!st_->listeners.empty()) return st_->listeners.front()->AcceptExecutor();
  if (!st_->packets.empty()) return st_->packets.front()->conn()->GetExecutor();
  return std::nullopt;
}

Task<Result<Accepted>> Server::Accept() {
  std::shared_ptr<State> st;
  {
    std::lock_guard lk(mu_);
    st = st_;
  }
  if (!st) co_return Fail(Error("mieru: server is not running"));
  for (;;) {
    const uint64_t gen = st->ready.Generation();
    {
      std::lock_guard lk(st->mu);
      if (st->stopped) co_return Fail(Error("mieru: server is not running"));
      if (!st->accepted.empty()) {
        Accepted a = std::move(st->accepted.front());
        st->accepted.pop_front();
        co_return a;
      }
    }
    if (!co_await st->ready.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

}  // namespace zarvo::mieru
