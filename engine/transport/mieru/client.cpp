/*
 * Opens proxied sessions over a pool of shared underlays, stream or packet ones, that are dialled
 * when needed. Store checks a configuration, Start turns it into a Running snapshot, and
 * DialContext draws a target, takes an underlay from Pick or PickPacket, opens a session with the
 * encoded request and deals with the SOCKS5 reply. mu_ guards the configuration and the current
 * Running, while the lock inside Running guards its pools and stopped flag. A dial holds its own
 * reference to Running, so Stop may come in the middle of it; that is why the flag is checked
 * again after the dial.
 */
#include <algorithm>
#include <ctime>

#include "engine/common/async/runtime.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/text/format.h"
#include "engine/transport/mieru/mieru.h"
#include "lib/crypto/random.h"

namespace zarvo::mieru {

// The result is the limit passed to HasRoom when a pooled underlay is considered. A level without
// its own case gives 4.
size_t SessionsPerUnderlay(MultiplexingLevel l) {
  switch (l) {
    case MultiplexingLevel::kOff:
      return 1;
    case MultiplexingLevel::kMiddle:
      return 16;
    case MultiplexingLevel::kHigh:
      return 64;
    default:
      return 4;
  }
}

// A non-empty range wins over the single port. Both ends count, so "2012-2015" gives four ports,
// and success means at least one port, which the random pick relies on.
Result<std::vector<uint16_t>> BindingPorts(const PortBinding& b) {
  if (b.portRange.empty()) {
    if (b.port < 1 || b.port > 65535) return Fail(Error(text::Sprintf("mieru: invalid port %d", b.port)));
    return std::vector<uint16_t>{static_cast<uint16_t>(b.port)};
  }
  int lo = 0, hi = 0;
  if (std::sscanf(b.portRange.c_str(), "%d-%d", &lo, &hi) != 2 || lo < 1 || hi > 65535 || lo > hi)
    return Fail(Error(text::Sprintf("mieru: invalid port range %q", b.portRange)));
  std::vector<uint16_t> out;
  // The counter is an int because a uint16_t would wrap from 65535 to 0 and never pass hi when the
  // range ends there.
  for (int p = lo; p <= hi; ++p) out.push_back(static_cast<uint16_t>(p));
  return out;
}

// The name wins over the IP. With no name and an IP of neither 4 nor 16 bytes, the host part stays
// empty.
std::string NetAddrSpec::String() const {
  std::string host = fqdn;
  if (host.empty() && ip.size() == 4) host = netip::Addr::V4({ip[0], ip[1], ip[2], ip[3]}).ToString();
  if (host.empty() && ip.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(ip.begin(), ip.end(), a.begin());
    host = netip::Addr::V6(a).ToString();
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

// The state of one run, from Start to Stop. cfg, targets and perUnderlay are filled before Start
// publishes it and then only read, so they need no lock; mu covers the pools and stopped.
struct Client::Running {
  ClientConfig cfg;
  struct Target {
    std::string host;
    std::vector<uint16_t> ports;
    TransportProtocol protocol = TransportProtocol::kTCP;
  };
  std::vector<Target> targets;
  size_t perUnderlay = 4;
  std::mutex mu;
  std::vector<std::shared_ptr<Underlay>> underlays;
  std::vector<std::shared_ptr<PacketUnderlay>> packetUnderlays;
  bool stopped = false;
};

// Everything is checked before the assignment, so a refused configuration leaves the earlier one
// in place. A running client keeps the copy made by Start until it is stopped and started again.
Result<void> Client::Store(ClientConfig c) {
  if (c.user.empty()) return Fail(Error("mieru: user name is empty"));
  if (c.servers.empty()) return Fail(Error("mieru: no server"));
  for (const auto& s : c.servers) {
    if (s.ipAddress.empty() && s.domainName.empty()) return Fail(Error("mieru: server has no address"));
    if (s.bindings.empty()) return Fail(Error("mieru: server has no port binding"));
    for (const auto& b : s.bindings) {
      if (auto p = BindingPorts(b); !p) return Fail(p.error());
      if (b.protocol != TransportProtocol::kTCP && b.protocol != TransportProtocol::kUDP)
        return Fail(Error("mieru: unknown transport protocol"));
    }
  }
  if (c.pattern)
    if (auto v = ValidateTrafficPattern(*c.pattern); !v) return v;
  std::lock_guard lk(mu_);
  config_ = std::move(c);
  return {};
}

Result<ClientConfig> Client::Load() const {
  std::lock_guard lk(mu_);
  if (!config_) return Fail(Error("mieru: no client configuration"));
  return *config_;
}

// Starting a running client succeeds and changes nothing. running_ is set last, so a failure on
// the way leaves the client stopped.
Result<void> Client::Start() {
  std::lock_guard lk(mu_);
  if (!config_) return Fail(Error("mieru: no client configuration"));
  if (running_) return {};
  if (!config_->dialer) return Fail(Error("mieru: no dialer"));
  auto r = std::make_shared<Running>();
  r->cfg = *config_;
  if (!r->cfg.now) r->cfg.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  r->perUnderlay = SessionsPerUnderlay(r->cfg.multiplexing.value_or(MultiplexingLevel::kDefault));
  for (const auto& s : r->cfg.servers) {
    const std::string host = s.ipAddress.empty() ? s.domainName : s.ipAddress;
    for (const auto& b : s.bindings) {
      auto ports = BindingPorts(b);
      if (!ports) return Fail(ports.error());
      // Each binding becomes its own target, so a server with three bindings is drawn three times
      // as often as a server with one.
      r->targets.push_back(Running::Target{host, std::move(*ports), b.protocol});
    }
  }
  running_ = std::move(r);
  return {};
}

Result<void> Client::Stop() {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    // The move leaves running_ null, so a second Stop finds nothing to do and a later Start builds
    // fresh pools.
    r = std::move(running_);
  }
  if (!r) return {};
  std::vector<std::shared_ptr<Underlay>> all;
  std::vector<std::shared_ptr<PacketUnderlay>> packets;
  {
    std::lock_guard lk(r->mu);
    // The flag is set under the same lock that empties the pools: a dial still under way either
    // added its underlay before and it is closed here, or sees the flag and closes it itself.
    r->stopped = true;
    all.swap(r->underlays);
    packets.swap(r->packetUnderlays);
  }
  for (auto& u : all) u->Close();
  for (auto& u : packets) u->Close();
  return {};
}

bool Client::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_ != nullptr;
}

size_t Client::NumUnderlays() const {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    r = running_;
  }
  if (!r) return 0;
  std::lock_guard lk(r->mu);
  size_t n = 0;
  // Ended underlays stay in the pool until the next pick removes them, so they are skipped here.
  for (auto& u : r->underlays) n += u->IsEnded() ? 0 : 1;
  for (auto& u : r->packetUnderlays) n += u->IsEnded() ? 0 : 1;
  return n;
}

namespace {

// A random target of the configuration, and a random port of it.
std::pair<size_t, uint32_t> RandomPick(size_t targets) {
  uint8_t rnd[4];
  (void)crypto::RandomFill(rnd);
  const uint32_t pick = static_cast<uint32_t>(rnd[0]) << 24 | static_cast<uint32_t>(rnd[1]) << 16 |
                        static_cast<uint32_t>(rnd[2]) << 8 | rnd[3];
  // The remainder is the index and the quotient keeps the unused randomness: a draw of 10 among 3
  // gives index 1 and 3 left over. The count must not be zero; Store and BindingPorts see to that
  // for targets and ports.
  return {pick % targets, pick / static_cast<uint32_t>(targets)};
}

}  // namespace

// Returns the first pooled stream underlay with room, whichever target it was dialled for; target
// matters only when a new one has to be dialled.
Task<Result<std::shared_ptr<Underlay>>> Client::Pick(std::shared_ptr<Running> r, async::Context ctx,
                                                     size_t target) {
  {
    std::lock_guard lk(r->mu);
    if (r->stopped) co_return Fail(Error("mieru: client is stopped"));
    std::erase_if(r->underlays, [](const auto& u) { return u->IsEnded(); });
    for (auto& u : r->underlays)
      if (u->HasRoom(r->perUnderlay)) co_return u;
  }
  // The pool lock is released by now, as a mutex must not be held while the coroutine is suspended
  // and may resume on another thread. Two calls at once can therefore each dial an underlay.
  const auto& t = r->targets[target];
  const uint16_t port = t.ports[RandomPick(t.ports.size()).first];
  std::string address = netip::JoinHostPort(t.host, std::to_string(port));
  std::string network = "tcp";
  auto dial = r->cfg.dialer(ctx, std::move(network), std::move(address));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  // Key derivation (PBKDF2) is CPU work: off the I/O thread.
  auto derive = async::Offload([user = r->cfg.user, password = r->cfg.password, t = r->cfg.now()] {
    // Works on copies of the user, password and time, so the other thread touches none of the
    // client's state.
    return UserKey(user, password, t);
  });
  const auto key = co_await std::move(derive);
  const auto nonce = NewNonce(r->cfg.pattern.value_or(TrafficPattern{}), r->cfg.user);
  UnderlayOptions o;
  o.user = r->cfg.user;
  o.pattern = r->cfg.pattern.value_or(TrafficPattern{});
  o.nowSeconds = r->cfg.now;
  auto u = Underlay::NewClient(std::move(*c), key, nonce, std::move(o));
  std::lock_guard lk(r->mu);
  // Stop may have emptied the pool during the dial. An underlay added now would not be closed by
  // it, so it is closed here.
  if (r->stopped) {
    u->Close();
    co_return Fail(Error("mieru: client is stopped"));
  }
  r->underlays.push_back(u);
  co_return u;
}

// Follows the steps of Pick with a pool of its own, for targets reached over UDP.
Task<Result<std::shared_ptr<PacketUnderlay>>> Client::PickPacket(std::shared_ptr<Running> r,
                                                                 async::Context ctx, size_t target) {
  {
    std::lock_guard lk(r->mu);
    if (r->stopped) co_return Fail(Error("mieru: client is stopped"));
    std::erase_if(r->packetUnderlays, [](const auto& u) { return u->IsEnded(); });
    for (auto& u : r->packetUnderlays)
      if (u->HasRoom(r->perUnderlay)) co_return u;
  }
  const auto& t = r->targets[target];
  const uint16_t port = t.ports[RandomPick(t.ports.size()).first];
  // A socket sends to IPs only: a server name is resolved first.
  netip::Addr ip;
  if (auto parsed = netip::ParseAddr(t.host)) {
    ip = *parsed;
  } else {
    if (!r->cfg.resolver) co_return Fail(Error("mieru: no resolver for " + t.host));
    auto lookup = r->cfg.resolver(ctx, "ip", t.host);
    auto ips = co_await std::move(lookup);
    if (!ips) co_return Fail(ips.error());
    if (ips->empty()) co_return Fail(Error("mieru: no address for " + t.host));
    // Only the first address of the lookup is used; the others are not tried.
    ip = ips->front();
  }
  const netip::AddrPort server(ip.Unmap(), port);
  if (!r->cfg.packetDialer) co_return Fail(Error("mieru: no packet dialer"));
  auto dial = r->cfg.packetDialer(ctx, "udp", "", server.ToString());
  auto pc = co_await std::move(dial);
  if (!pc) co_return Fail(pc.error());
  // Key derivation (PBKDF2) is CPU work: off the I/O thread.
  auto derive = async::Offload([user = r->cfg.user, password = r->cfg.password, t = r->cfg.now()] {
    return UserKey(user, password, t);
  });
  const auto key = co_await std::move(derive);
  PacketOptions o;
  o.user = r->cfg.user;
  o.password = r->cfg.password;
  o.pattern = r->cfg.pattern.value_or(TrafficPattern{});
  o.nowSeconds = r->cfg.now;
  auto u = PacketUnderlay::NewClient(std::move(*pc), server, key, std::move(o));
  std::lock_guard lk(r->mu);
  if (r->stopped) {
    u->Close();
    co_return Fail(Error("mieru: client is stopped"));
  }
  r->packetUnderlays.push_back(u);
  co_return u;
}

namespace {

// Reads the SOCKS5 reply in front of a session's data.
Task<Result<void>> ReadReply(net::ConnPtr c) {
  // Five bytes are version, status, a reserved byte, the address type and the first byte of the
  // address, which for a domain is its length. That is enough to know how much follows.
  std::array<uint8_t, 5> head{};
  if (auto r = co_await net::ReadFull(c, head); !r) co_return r;
  if (head[0] != 5) co_return Fail(Error("mieru: bad reply version"));
  if (head[1] != 0) co_return Fail(Error(text::Sprintf("mieru: server replied %d", head[1])));
  // Counts what is left after the first five bytes, port included: 5 for IPv4, 17 for IPv6, and 13
  // for a domain of 11 bytes. It must be exact, or reply bytes would be taken for session data or
  // the other way round.
  size_t rest = 0;
  switch (head[3]) {
    case 1:
      rest = 4 - 1 + 2;
      break;
    case 4:
      rest = 16 - 1 + 2;
      break;
    case 3:
      rest = head[4] + 2;
      break;
    default:
      co_return Fail(Error("mieru: bad reply address"));
  }
  std::vector<uint8_t> tail(rest);
  co_return co_await net::ReadFull(c, tail);
}

// A session whose reply is read with its first read (the no-wait mode).
class LateReplyConn final : public net::Conn {
 public:
  // Writes pass at once, before any reply, so a refusal by the server shows up as an error of the
  // first Read and not of the dial.
  explicit LateReplyConn(net::ConnPtr s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(net::Bytes p) override {
    if (!replied_) {
      auto r = co_await ReadReply(s_);
      if (!r) co_return Fail(r.error());
      replied_ = true;
    }
    co_return co_await s_->Read(p);
  }
  Task<Result<size_t>> Write(net::ConstBytes p) override { return s_->Write(p); }
  Task<Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  netip::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  net::Conn* Upstream() const override { return s_.get(); }
  // Until the reply is consumed, reading directly from the upstream session would return reply
  // bytes in place of data.
  bool NeedHandshake() const override { return !replied_; }

 private:
  net::ConnPtr s_;
  bool replied_ = false;
};

}  // namespace

Task<Result<net::ConnPtr>> Client::DialContext(async::Context ctx, NetAddrSpec dst) {
  std::shared_ptr<Running> r;
  {
    std::lock_guard lk(mu_);
    r = running_;
  }
  if (!r) co_return Fail(Error("mieru: client is not running"));
  Request req;
  // The SOCKS5 command codes: 3 is UDP associate, 1 is connect.
  req.command = dst.network == "udp" ? 3 : 1;
  req.domain = dst.fqdn;
  req.ip = dst.ip;
  req.port = dst.port;
  if (req.domain.size() > 255) co_return Fail(Error("mieru: domain name too long"));
  auto payload = EncodeRequest(req);
  net::ConnPtr s;
  // Drawn once, so every retry below stays with the same target and transport.
  const size_t target = RandomPick(r->targets.size()).first;
  const bool overUDP = r->targets[target].protocol == TransportProtocol::kUDP;
  // At most four attempts, 0 to 3. The pool lock is not held between the pick and OpenSession, so
  // the underlay can change in between; only ErrRetired leads to another pick, while a failed dial
  // returns at once.
  for (int attempt = 0; !s; ++attempt) {
    Result<net::ConnPtr> opened = Fail(ErrRetired());
    if (overUDP) {
      auto u = co_await PickPacket(r, ctx, target);
      if (!u) co_return Fail(u.error());
      auto o = (*u)->OpenSession(payload);
      opened = o ? Result<net::ConnPtr>(net::ConnPtr(std::move(*o))) : Fail(o.error());
    } else {
      auto u = co_await Pick(r, ctx, target);
      if (!u) co_return Fail(u.error());
      auto o = (*u)->OpenSession(payload);
      opened = o ? Result<net::ConnPtr>(net::ConnPtr(std::move(*o))) : Fail(o.error());
    }
    if (opened) {
      s = std::move(*opened);
    } else if (attempt >= 3 || !Is(opened.error(), ErrRetired())) {
      co_return Fail(opened.error());
    }
  }
  if (r->cfg.handshakeMode.value_or(HandshakeMode::kDefault) == HandshakeMode::kNoWait)
    co_return net::ConnPtr(std::make_shared<LateReplyConn>(s));
  std::optional<net::ContextGuard> guard;
  if (ctx.Cancellable()) guard.emplace(net::SetupContextForConn(ctx, s));
  auto rep = co_await ReadReply(s);
  // The guard gets a pointer to the result, so it runs before the result is checked.
  if (guard) (*guard)(&rep);
  if (!rep) {
    // Closes only this session; its underlay stays in the pool for others.
    s->Close();
    co_return Fail(rep.error());
  }
  co_return s;
}

}  // namespace zarvo::mieru
