#include "engine/adapter/outbound/wireguard.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include <boost/asio/socket_base.hpp>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/component/slowdown/slowdown.h"
#include "engine/dns/config.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"
#include "lib/crypto/random.h"
#include "lib/wireguard/device.h"

namespace zarvo::outbound {

const structure::RecordInfo& WireGuardPeerOption::Fields() {
  using S = WireGuardPeerOption;
  static const structure::RecordInfo info(
      "WireGuardPeerOption",
      {
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::PublicKey>("PublicKey", R"(proxy:"public-key,omitempty")"),
          structure::Field<&S::PreSharedKey>("PreSharedKey", R"(proxy:"pre-shared-key,omitempty")"),
          structure::Field<&S::Reserved>("Reserved", R"(proxy:"reserved,omitempty")"),
          structure::Field<&S::AllowedIPs>("AllowedIPs", R"(proxy:"allowed-ips,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& AmneziaWGOption::Fields() {
  using S = AmneziaWGOption;
  static const structure::RecordInfo info(
      "AmneziaWGOption",
      {
          structure::Field<&S::Version>("Version", R"(proxy:"version,omitempty")"),
          structure::Field<&S::JC>("JC", R"(proxy:"jc,omitempty")"),
          structure::Field<&S::JMin>("JMin", R"(proxy:"jmin,omitempty")"),
          structure::Field<&S::JMax>("JMax", R"(proxy:"jmax,omitempty")"),
          structure::Field<&S::S1>("S1", R"(proxy:"s1,omitempty")"),
          structure::Field<&S::S2>("S2", R"(proxy:"s2,omitempty")"),
          structure::Field<&S::S3>("S3", R"(proxy:"s3,omitempty")"),
          structure::Field<&S::S4>("S4", R"(proxy:"s4,omitempty")"),
          structure::Field<&S::H1>("H1", R"(proxy:"h1,omitempty")"),
          structure::Field<&S::H2>("H2", R"(proxy:"h2,omitempty")"),
          structure::Field<&S::H3>("H3", R"(proxy:"h3,omitempty")"),
          structure::Field<&S::H4>("H4", R"(proxy:"h4,omitempty")"),
          structure::Field<&S::I1>("I1", R"(proxy:"i1,omitempty")"),
          structure::Field<&S::I2>("I2", R"(proxy:"i2,omitempty")"),
          structure::Field<&S::I3>("I3", R"(proxy:"i3,omitempty")"),
          structure::Field<&S::I4>("I4", R"(proxy:"i4,omitempty")"),
          structure::Field<&S::I5>("I5", R"(proxy:"i5,omitempty")"),
          structure::Field<&S::J1>("J1", R"(proxy:"j1,omitempty")"),
          structure::Field<&S::J2>("J2", R"(proxy:"j2,omitempty")"),
          structure::Field<&S::J3>("J3", R"(proxy:"j3,omitempty")"),
          structure::Field<&S::Itime>("Itime", R"(proxy:"itime,omitempty")"),
          structure::Field<&S::HeaderProtectionKey>("HeaderProtectionKey",
                                                    R"(proxy:"header-protection-key,omitempty")"),
          structure::Field<&S::ContentPaddingAddition>("ContentPaddingAddition",
                                                       R"(proxy:"content-padding-addition,omitempty")"),
          structure::Field<&S::RekeyAfterTime>("RekeyAfterTime", R"(proxy:"rekey-after-time,omitempty")"),
          structure::Field<&S::RekeyTimeout>("RekeyTimeout", R"(proxy:"rekey-timeout,omitempty")"),
          structure::Field<&S::RejectAfterTime>("RejectAfterTime", R"(proxy:"reject-after-time,omitempty")"),
          structure::Field<&S::KeepaliveTimeout>("KeepaliveTimeout",
                                                 R"(proxy:"keepalive-timeout,omitempty")"),
          structure::Field<&S::MaxHandshakeAttempts>("MaxHandshakeAttempts",
                                                     R"(proxy:"max-handshake-attempts,omitempty")"),
          structure::Field<&S::RandomTrailers>("RandomTrailers", R"(proxy:"random-trailers,omitempty")"),
          structure::Field<&S::DisableCookies>("DisableCookies", R"(proxy:"disable-cookies,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& WireGuardOption::Fields() {
  using S = WireGuardOption;
  static const structure::RecordInfo info(
      "WireGuardOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Embed<&S::Peer>("WireGuardPeerOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Ip>("Ip", R"(proxy:"ip,omitempty")"),
          structure::Field<&S::Ipv6>("Ipv6", R"(proxy:"ipv6,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key")"),
          structure::Field<&S::Workers>("Workers", R"(proxy:"workers,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::PersistentKeepalive>("PersistentKeepalive",
                                                    R"(proxy:"persistent-keepalive,omitempty")"),
          structure::Field<&S::IPStack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
          structure::Field<&S::AmneziaWG>("AmneziaWGOption", R"(proxy:"amnezia-wg-option,omitempty")"),
          structure::Field<&S::Peers>("Peers", R"(proxy:"peers,omitempty")"),
          structure::Field<&S::RemoteDnsResolve>("RemoteDnsResolve",
                                                 R"(proxy:"remote-dns-resolve,omitempty")"),
          structure::Field<&S::Dns>("Dns", R"(proxy:"dns,omitempty")"),
          structure::Field<&S::RefreshServerIPInterval>("RefreshServerIPInterval",
                                                        R"(proxy:"refresh-server-ip-interval,omitempty")"),
      });
  return info;
}

Result<std::vector<netip::Prefix>> WireGuardOption::Prefixes() const {
  std::vector<netip::Prefix> out;
  if (!Ip.empty()) {
    std::string s = Ip.find('/') == std::string::npos ? Ip + "/32" : Ip;
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(text::Errorf("ip address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    std::string s = Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6;
    auto p = netip::ParsePrefix(s);
    if (!p) return Fail(text::Errorf("ipv6 address parse error: %w", p.error()));
    out.push_back(*p);
  }
  if (out.empty()) return Fail(Error("missing local address"));
  return out;
}

namespace {

using Reserved = std::array<uint8_t, 3>;

bool IsIPv4(const netip::Prefix& p) { return p.addr().Unmap().Is4(); }

// The engine log lines of the device ("[WG](name) ...").
struct wgLogger {
  std::string name;
  void Debug(const std::string& m) const { log::Debugln("[WG](%s) %s", name, m); }
  void Error(const std::string& m) const { log::Errorln("[WG](%s) %s", name, m); }
};

Result<std::string> Base64ToHex(const std::string& s) {
  auto b = text::StdEncoding.DecodeString(s);
  if (!b) return Fail(b.error());
  return text::HexEncode(std::string_view(*b));
}

}  // namespace

// Only a closed or reset connection, a time-out or a cancellation.
bool IsQuietError(const Error& err) {
  return Is(err, errs::Closed()) || Is(err, errs::EOF_()) || Is(err, errs::Canceled()) ||
         Is(err, errs::ContextDeadline()) || Is(err, errs::DeadlineExceeded()) ||
         Is(err, std::errc::connection_reset) || Is(err, std::errc::connection_aborted) ||
         Is(err, std::errc::timed_out) || Is(err, std::errc::operation_canceled);
}

// Receives the bind's errors.
struct wgSingErrorHandler {
  std::string name;
  void NewError(const Error& err) const {
    if (IsQuietError(err))
      log::Debugln("[WG](%s) connection closed: %s", name, err.Text());
    else
      log::Errorln("[WG](%s) %s", name, err.Text());
  }
};

// The client bind: one UDP socket through the dialer, opened on first use
// and again after an error; the reserved bytes written into bytes 1-3 of
// every datagram sent and cleared in every one received, unless AmneziaWG
// is on. Below two peers it is the connection to the one endpoint: it
// sends there only and takes datagrams from there only.
class wgBind : public std::enable_shared_from_this<wgBind> {
 public:
  // A burst of datagrams with their senders, handed over together.
  using Deliver = std::function<void(std::vector<std::pair<std::vector<uint8_t>, netip::AddrPort>>&)>;

  async::Context ctx = async::Context::Background();
  wgSingErrorHandler errorHandler;
  constant::DialerPtr dialer;
  bool connectMode = false;
  Reserved defaultReserved{};
  bool rewriteReserved = true;

  void SetConnectAddr(netip::AddrPort a) {
    std::lock_guard lock(mu_);
    connectAddr_ = a;
  }
  void ResetReserved() {
    std::lock_guard lock(mu_);
    reserved_.clear();
  }
  void SetReserved(netip::AddrPort a, Reserved r) {
    std::lock_guard lock(mu_);
    reserved_[a] = r;
  }
  Reserved ReservedFor(const netip::AddrPort& a) const {
    std::lock_guard lock(mu_);
    auto it = reserved_.find(a);
    return it != reserved_.end() ? it->second : defaultReserved;
  }

  // Starts the sender on ex; datagrams that come in go to deliver.
  void Open(const async::Executor& ex, Deliver deliver) {
    {
      std::lock_guard lock(mu_);
      deliver_ = std::move(deliver);
      ex_ = ex;
    }
    async::Spawn(ex, Pump(shared_from_this()));
  }
  // Any thread.
  void Send(std::vector<wireguard::Output::Datagram> ds) {
    if (ds.empty()) return;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      for (auto& d : ds) queue_.push_back(std::move(d));
    }
    wake_.Notify();
  }
  void Close() {
    net::PacketConnPtr s;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      deliver_ = nullptr;
      s = std::move(sock_);
      queue_.clear();
    }
    if (s) s->Close();
    wake_.Notify();
  }

 private:
  // The kernel's default (about 150 full datagrams) overflows under a
  // peer's burst and turns it into losses; the system caps the size.
  static constexpr int kReceiveBuffer = 4 << 20;
  static constexpr int kBurst = 64;

  static Task<void> Pump(std::shared_ptr<wgBind> self) {
    std::vector<uint8_t> out;
    for (;;) {
      const uint64_t gen = self->wake_.Generation();
      std::deque<wireguard::Output::Datagram> batch;
      net::PacketConnPtr s;
      netip::AddrPort connectAddr;
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_) co_return;
        batch.swap(self->queue_);
        s = self->sock_;
        connectAddr = self->connectAddr_;
      }
      if (batch.empty()) {
        if (!co_await self->wake_.Wait(gen)) co_return;
        continue;
      }
      if (!s) {
        auto opened = co_await self->OpenSocket(connectAddr);
        if (!opened) {
          self->errorHandler.NewError(text::Errorf("connect to server: %w", opened.error()));
          continue;  // these datagrams are lost; the handshake retries
        }
        s = *opened;
      }
      for (auto& d : batch) {
        // A connection sends to its endpoint only.
        const netip::AddrPort to = self->connectMode ? connectAddr : d.to;
        out = std::move(d.bytes);
        if (self->rewriteReserved && out.size() > 3) {
          const Reserved r = self->ReservedFor(to);
          std::copy(r.begin(), r.end(), out.begin() + 1);
        }
        auto w = co_await s->WriteTo(out, netip::Destination(to));
        if (!w) {
          self->Drop(s);
          break;
        }
      }
    }
  }

  Task<Result<net::PacketConnPtr>> OpenSocket(netip::AddrPort connectAddr) {
    const netip::AddrPort toward = connectMode ? connectAddr : netip::AddrPort();
    auto listen = dialer->ListenPacket(ctx, "udp", "", toward);
    auto pc = co_await std::move(listen);
    if (!pc) co_return Fail(pc.error());
    net::PacketConnPtr s = std::move(*pc);
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        s->Close();
        co_return Fail(errs::Closed());
      }
      sock_ = s;
    }
    async::Spawn(ex_, Reader(shared_from_this(), s));
    co_return s;
  }

  // The socket failed: the next datagram opens another.
  void Drop(const net::PacketConnPtr& s) {
    {
      std::lock_guard lock(mu_);
      if (sock_ == s) sock_ = nullptr;
    }
    s->Close();
  }

  // One datagram: its reserved bytes cleared, dropped when a connection's
  // peer did not send it.
  void Take(std::span<uint8_t> d, const netip::Destination& from, const netip::AddrPort& peer,
            std::vector<std::pair<std::vector<uint8_t>, netip::AddrPort>>& burst) const {
    netip::AddrPort f = from.ToAddrPort();
    f = netip::AddrPort(f.addr().Unmap(), f.port());
    if (connectMode && f != peer) return;
    if (d.size() > 3 && rewriteReserved) std::fill(d.begin() + 1, d.begin() + 4, uint8_t{0});
    burst.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), f);
  }

  static Task<void> Reader(std::shared_ptr<wgBind> self, net::PacketConnPtr s) {
    // A kernel socket is read in bursts: what is queued goes to the device
    // together.
    auto udp = std::dynamic_pointer_cast<net::UdpConn>(s);
    if (udp) {
      boost::asio::socket_base::receive_buffer_size have;
      boost::system::error_code ec;
      udp->Socket().get_option(have, ec);
      if (!ec && have.value() < kReceiveBuffer)
        udp->Socket().set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
    }
    std::vector<uint8_t> buf(65536);
    std::vector<std::pair<std::vector<uint8_t>, netip::AddrPort>> burst;
    for (;;) {
      burst.clear();
      netip::AddrPort peer;  // where a connection's datagrams come from now
      {
        std::lock_guard lock(self->mu_);
        peer = netip::AddrPort(self->connectAddr_.addr().Unmap(), self->connectAddr_.port());
      }
      if (udp) {
        auto ready = co_await udp->WaitReadable();
        if (!ready) {
          self->ReadFailed(s, ready.error());
          co_return;
        }
        for (int i = 0; i < kBurst; ++i) {
          auto d = udp->TryReadFrom(buf);
          if (!d) {
            if (Is(d.error(), std::errc::operation_would_block)) break;
            self->ReadFailed(s, d.error());
            co_return;
          }
          self->Take(std::span(buf).first(d->size), d->from, peer, burst);
        }
      } else {
        auto r = co_await s->ReadFrom(buf);
        if (!r) {
          self->ReadFailed(s, r.error());
          co_return;
        }
        self->Take(std::span(buf).first(r->size), r->from, peer, burst);
      }
      Deliver deliver;
      {
        std::lock_guard lock(self->mu_);
        deliver = self->deliver_;
      }
      if (!deliver) co_return;
      if (!burst.empty()) deliver(burst);
    }
  }

  void ReadFailed(const net::PacketConnPtr& s, const Error& e) {
    bool closed;
    {
      std::lock_guard lock(mu_);
      closed = closed_;
    }
    if (!closed) errorHandler.NewError(text::Errorf("read packet: %w", e));
    Drop(s);
  }

  mutable std::mutex mu_;
  std::map<netip::AddrPort, Reserved> reserved_;
  netip::AddrPort connectAddr_;
  std::deque<wireguard::Output::Datagram> queue_;
  net::PacketConnPtr sock_;
  Deliver deliver_;
  async::Executor ex_;
  bool closed_ = false;
  async::Notifier wake_;
};

namespace {

// The protocol device: our sans-I/O device driven by real time. One thread
// carries the stack's packets into the device (after the tun device says
// it is up), one runs its timers; the bind's reader hands it the datagrams.
// The packets of a flow stay in order that way, so the worker count (kept
// within DeviceWorkers' bound) starts no further threads.
class wgDevice final : public wireguardGoDevice, public std::enable_shared_from_this<wgDevice> {
 public:
  enum class Kind { WireGuard, Amnezia1, Amnezia3 };

  wgDevice(wireguardDevicePtr tun, std::shared_ptr<wgBind> bind, wgLogger logger, int workers, Kind kind)
      : tun_(std::move(tun)),
        bind_(std::move(bind)),
        logger_(std::move(logger)),
        workers_(workers),
        kind_(kind),
        dev_(wireguard::Key{}, wireguard::DeviceEnv{[](std::span<uint8_t> b) { (void)crypto::RandomFill(b); },
                                                    [] { return std::chrono::system_clock::now(); }}) {}
  ~wgDevice() override { Close(); }

  // Starts the pumps; before IpcSet, so nothing is sent until configured.
  void Run(const async::Executor& ex) {
    std::weak_ptr<wgDevice> weak = weak_from_this();
    bind_->Open(ex, [weak](std::vector<std::pair<std::vector<uint8_t>, netip::AddrPort>>& burst) {
      if (auto self = weak.lock()) self->Receive(burst);
    });
    tunThread_ = std::thread([this] { TunLoop(); });
    timerThread_ = std::thread([this] { TimerLoop(); });
  }

  Result<void> IpcSet(const std::string& text) override {
    if (kind_ == Kind::Amnezia3) return Fail(Error("AmneziaWG version 3 is not available in this build"));
    std::lock_guard lock(mu_);
    auto r = dev_.IpcSet(text);
    Rearm();
    return r;
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    bind_->Close();
    (void)tun_->Close();
    if (tunThread_.joinable()) tunThread_.join();
    if (timerThread_.joinable()) timerThread_.join();
    logger_.Debug("device closed");
  }

  int Workers() const { return workers_; }

 private:
  void Receive(std::vector<std::pair<std::vector<uint8_t>, netip::AddrPort>>& burst) {
    wireguard::Output o;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      const auto now = std::chrono::steady_clock::now();
      for (auto& [d, from] : burst) dev_.Receive(d, from, now, o);
      Rearm();
    }
    Dispatch(o);
  }

  void Dispatch(wireguard::Output& o) {
    bind_->Send(std::move(o.datagrams));
    if (o.packets.empty()) return;
    std::vector<std::span<const uint8_t>> spans(o.packets.begin(), o.packets.end());
    (void)tun_->Write(spans, 0);
  }

  // Under mu_: wakes the timer thread when the device wants it earlier.
  void Rearm() {
    auto next = dev_.NextWake();
    if (next && (!armed_ || *next < *armed_)) cv_.notify_all();
  }

  void TunLoop() {
    for (;;) {
      auto ev = tun_->Events().Receive();
      if (!ev) return;
      if (*ev == DeviceEvent::Up) break;
    }
    logger_.Debug("interface up");
    const size_t batch = std::max<size_t>(1, tun_->BatchSize());
    const uint32_t mtu = tun_->MTU().value_or(1500);
    std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(mtu + 64));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(batch);
    for (;;) {
      auto n = tun_->Read(spans, sizes, 0);
      if (!n) return;
      wireguard::Output o;
      {
        std::lock_guard lock(mu_);
        if (closed_) return;
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < *n; ++i) dev_.SendPacket(std::span(bufs[i]).first(sizes[i]), now, o);
        Rearm();
      }
      Dispatch(o);
    }
  }

  void TimerLoop() {
    std::unique_lock lock(mu_);
    while (!closed_) {
      armed_ = dev_.NextWake();
      if (armed_)
        cv_.wait_until(lock, *armed_);
      else
        cv_.wait(lock);
      if (closed_) break;
      wireguard::Output o;
      dev_.OnTimer(std::chrono::steady_clock::now(), o);
      lock.unlock();
      Dispatch(o);
      lock.lock();
    }
  }

  wireguardDevicePtr tun_;
  std::shared_ptr<wgBind> bind_;
  wgLogger logger_;
  int workers_;
  Kind kind_;
  std::mutex mu_;
  std::condition_variable cv_;
  wireguard::Device dev_;
  std::optional<wireguard::Time> armed_;
  bool closed_ = false;
  std::thread tunThread_, timerThread_;
};

}  // namespace

// ---- construction ----

int DeviceWorkers(int requested, unsigned cores) {
  const int c = static_cast<int>(std::max(1u, cores));
  if (requested <= 0) return c;
  return std::min(requested, 4 * c);
}

WireGuard::WireGuard(const BaseOption& base, WireGuardOption option)
    : Base(base), option_(std::move(option)) {}

WireGuard::~WireGuard() { (void)Close(); }

bool WireGuard::connectMode() const { return bind_->connectMode; }

std::array<uint8_t, 3> WireGuard::ReservedFor(const netip::AddrPort& endpoint) const {
  return bind_->ReservedFor(endpoint);
}

std::optional<netip::AddrPort> WireGuard::ResolvedEndpoint(const std::string& configured) const {
  std::lock_guard lock(serverAddrMapMu_);
  auto it = serverAddrMap_.find(configured);
  if (it == serverAddrMap_.end()) return std::nullopt;
  return it->second;
}

Result<std::shared_ptr<WireGuard>> NewWireGuard(const WireGuardOption& in) {
  WireGuardOption o = in;
  // 1. The base and its dialer; the bind dials through a slow-down gate.
  const std::string addr = netip::JoinHostPort(o.Peer.Server, std::to_string(o.Peer.Port));
  BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::WireGuard, o.UDP, o.Basic);
  b.TFO = false;
  b.MPTCP = false;
  auto w = std::make_shared<WireGuard>(b, WireGuardOption{});
  w->dialer_ = o.Basic.NewDialer(w->DialOptions());
  auto slowDialer = std::make_shared<proxydialer::SlowDownDialer>(w->dialer_, slowdown::New());
  // 2.
  if (!o.Peer.Reserved.empty() && o.Peer.Reserved.size() != 3)
    return Fail(
        Error("invalid reserved value, required 3 bytes, got " + std::to_string(o.Peer.Reserved.size())));
  // 3.
  if (o.Peers.size() < 2) {
    if (o.Peers.size() == 1)
      w->connectAddr_ = netip::JoinHostPort(o.Peers[0].Server, std::to_string(o.Peers[0].Port));
    else
      w->connectAddr_ = addr;
  }
  // 4.
  auto [runCtx, runCancel] = async::WithCancel(async::Context::Background());
  w->runCtx_ = runCtx;
  w->runCancel_ = runCancel;
  auto bind = std::make_shared<wgBind>();
  bind->ctx = runCtx;
  bind->errorHandler.name = o.Name;
  bind->dialer = slowDialer;
  bind->connectMode = o.Peers.size() < 2;
  if (o.Peer.Reserved.size() == 3)
    std::copy(o.Peer.Reserved.begin(), o.Peer.Reserved.end(), bind->defaultReserved.begin());
  w->bind_ = bind;
  // 5.
  auto prefixes = o.Prefixes();
  if (!prefixes) return Fail(prefixes.error());
  w->localPrefixes_ = *prefixes;
  // 6.
  auto priv = Base64ToHex(o.PrivateKey);
  if (!priv) return Fail(text::Errorf("decode private key: %w", priv.error()));
  o.PrivateKey = *priv;
  // 7.
  if (!o.Peers.empty()) {
    for (size_t i = 0; i < o.Peers.size(); ++i) {
      auto& p = o.Peers[i];
      auto pub = Base64ToHex(p.PublicKey);
      if (!pub) return Fail(text::Errorf("decode public key for peer %d: %w", i, pub.error()));
      p.PublicKey = *pub;
      if (!p.PreSharedKey.empty()) {
        auto psk = Base64ToHex(p.PreSharedKey);
        if (!psk) return Fail(text::Errorf("decode pre shared key for peer %d: %w", i, psk.error()));
        p.PreSharedKey = *psk;
      }
      if (p.AllowedIPs.empty()) return Fail(Error("missing allowed_ips for peer " + std::to_string(i)));
      if (!p.Reserved.empty() && p.Reserved.size() != 3)
        return Fail(Error("invalid reserved value for peer " + std::to_string(i) +
                          ", required 3 bytes, got " + std::to_string(p.Reserved.size())));
    }
  } else {
    auto pub = Base64ToHex(o.Peer.PublicKey);
    if (!pub) return Fail(text::Errorf("decode peer public key: %w", pub.error()));
    o.Peer.PublicKey = *pub;
    if (!o.Peer.PreSharedKey.empty()) {
      auto psk = Base64ToHex(o.Peer.PreSharedKey);
      if (!psk) return Fail(text::Errorf("decode pre shared key: %w", psk.error()));
      o.Peer.PreSharedKey = *psk;
    }
  }
  // 8.
  if (o.AmneziaWG && !o.AmneziaWG->HeaderProtectionKey.empty()) {
    auto k = Base64ToHex(o.AmneziaWG->HeaderProtectionKey);
    if (!k) return Fail(text::Errorf("decode header protection key: %w", k.error()));
    o.AmneziaWG->HeaderProtectionKey = *k;
  }
  // 9.
  if (o.MTU == 0) o.MTU = 1408;
  // 10.
  o.IPStack.normalize();
  if (auto e = o.IPStack.validate()) return Fail(*e);
  // 11.
  if (o.AmneziaWG) bind->rewriteReserved = false;
  w->option_ = std::move(o);
  // 12.
  if (w->option_.RemoteDnsResolve && !w->option_.Dns.empty()) {
    if (auto r = w->buildResolver(); !r) return Fail(r.error());
  }
  return w;
}

Result<void> WireGuard::buildResolver() {
  auto parse = dns::NameServerParser();
  if (!parse) return Fail(Error("no nameserver parser installed"));
  auto servers = parse(option_.Dns);
  if (!servers) return Fail(servers.error());
  auto self = newTunnelSelfAdapter(weak_from_this(), name_, addr_, constant::AdapterType::WireGuard);
  for (auto& ns : *servers) ns.ProxyAdapter = self;
  dns::Config c;
  c.Main = std::move(*servers);
  for (const auto& p : localPrefixes_)
    if (!IsIPv4(p)) c.IPv6 = true;
  resolverIPv6_ = c.IPv6;
  resolver_ = dns::NewResolver(std::move(c)).Main;
  return {};
}

// ---- configuration text ----

Task<Result<netip::AddrPort>> WireGuard::resolve(Context ctx, std::string endpoint) {
  auto hp = netip::SplitHostPort(endpoint);
  if (!hp) co_return Fail(hp.error());
  if (auto ip = netip::ParseAddr(hp->host); ip) {
    auto ap = netip::ParseAddrPort(endpoint);
    if (!ap) co_return Fail(ap.error());
    co_return *ap;
  }
  std::string network = "udp";
  auto r = co_await resolveUDPAddr(ctx, network, endpoint, prefer_);
  if (!r) co_return Fail(r.error());
  co_return netip::AddrPort(r->addr().Unmap(), r->port());
}

Task<Result<std::string>> WireGuard::genIpcConf(Context ctx, bool updateOnly) {
  const WireGuardOption& o = option_;
  std::string s;
  auto line = [&s](std::string_view k, const std::string& v) {
    s.append(k).append("=").append(v).append("\n");
  };
  if (!updateOnly) {
    line("private_key", o.PrivateKey);
    if (o.AmneziaWG) {
      const AmneziaWGOption& a = *o.AmneziaWG;
      auto num = [&](std::string_view k, int64_t v) {
        if (v != 0) line(k, std::to_string(v));
      };
      auto txt = [&](std::string_view k, const std::string& v) {
        if (!v.empty()) line(k, v);
      };
      num("jc", a.JC);
      num("jmin", a.JMin);
      num("jmax", a.JMax);
      num("s1", a.S1);
      num("s2", a.S2);
      num("s3", a.S3);
      num("s4", a.S4);
      txt("h1", a.H1);
      txt("h2", a.H2);
      txt("h3", a.H3);
      txt("h4", a.H4);
      txt("i1", a.I1);
      txt("i2", a.I2);
      txt("i3", a.I3);
      txt("i4", a.I4);
      txt("i5", a.I5);
      txt("j1", a.J1);
      txt("j2", a.J2);
      txt("j3", a.J3);
      num("itime", a.Itime);
      txt("header_protection_key", a.HeaderProtectionKey);
      txt("content_padding_addition", a.ContentPaddingAddition);
      txt("rekey_after_time", a.RekeyAfterTime);
      txt("rekey_timeout", a.RekeyTimeout);
      txt("reject_after_time", a.RejectAfterTime);
      txt("keepalive_timeout", a.KeepaliveTimeout);
      txt("max_handshake_attempts", a.MaxHandshakeAttempts);
      if (a.RandomTrailers) line("random_trailers", "1");
      if (a.DisableCookies) line("disable_cookies", "1");
    }
  }
  // Whether the configured endpoint moved (and stores where it is now).
  auto changed = [this](const std::string& configured, const netip::AddrPort& now) {
    std::lock_guard lock(serverAddrMapMu_);
    auto it = serverAddrMap_.find(configured);
    if (it != serverAddrMap_.end() && it->second == now) return false;
    serverAddrMap_[configured] = now;
    return true;
  };
  if (!o.Peers.empty()) {
    for (size_t i = 0; i < o.Peers.size(); ++i) {
      const WireGuardPeerOption& p = o.Peers[i];
      const std::string configured = netip::JoinHostPort(p.Server, std::to_string(p.Port));
      auto ep = co_await resolve(ctx, configured);
      if (!ep) co_return Fail(text::Errorf("resolve endpoint domain for peer %d: %w", i, ep.error()));
      if (!changed(configured, *ep) && updateOnly) continue;
      if (o.Peers.size() == 1) bind_->SetConnectAddr(*ep);
      line("public_key", p.PublicKey);
      if (updateOnly) line("update_only", "true");
      line("endpoint", ep->ToString());
      if (p.Reserved.size() == 3)
        bind_->SetReserved(*ep, Reserved{p.Reserved[0], p.Reserved[1], p.Reserved[2]});
      if (updateOnly) continue;
      if (!p.PreSharedKey.empty()) line("preshared_key", p.PreSharedKey);
      for (const auto& ip : p.AllowedIPs) line("allowed_ip", ip);
      if (o.PersistentKeepalive != 0)
        line("persistent_keepalive_interval", std::to_string(o.PersistentKeepalive));
    }
    co_return s;
  }
  auto ep = co_await resolve(ctx, connectAddr_);
  if (!ep) co_return Fail(text::Errorf("resolve endpoint domain: %w", ep.error()));
  if (!changed(connectAddr_, *ep) && updateOnly) co_return std::string();
  bind_->SetConnectAddr(*ep);
  line("public_key", o.Peer.PublicKey);
  if (updateOnly) line("update_only", "true");
  line("endpoint", ep->ToString());
  if (updateOnly) co_return s;
  if (!o.Peer.PreSharedKey.empty()) line("preshared_key", o.Peer.PreSharedKey);
  bool v4 = false, v6 = false;
  for (const auto& p : localPrefixes_) (IsIPv4(p) ? v4 : v6) = true;
  if (v4) line("allowed_ip", "0.0.0.0/0");
  if (v6) line("allowed_ip", "::/0");
  if (o.PersistentKeepalive != 0)
    line("persistent_keepalive_interval", std::to_string(o.PersistentKeepalive));
  co_return s;
}

// ---- start ----

Task<Result<void>> WireGuard::init(Context ctx) {
  auto r = co_await init0(ctx);
  if (!r) co_return r;
  co_await updateServerAddr(ctx);
  co_return Result<void>{};
}

Task<Result<void>> WireGuard::init0(Context ctx) {
  if (initOk_.load()) co_return Result<void>{};
  auto hold = co_await initMutex_.Hold();
  if (!hold) co_return Fail(ctx.Err().value_or(errs::Canceled()));
  if (initOk_.load()) co_return Result<void>{};
  if (initErr_) co_return Fail(*initErr_);
  bind_->ResetReserved();
  {
    std::lock_guard lock(serverAddrMapMu_);
    serverAddrMap_.clear();
  }
  auto conf = co_await genIpcConf(ctx, false);
  if (!conf) co_return Fail(conf.error());
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto stack = newIPStack(option_.IPStack.Mode, option_.IPStack.CongestionController, localPrefixes_,
                          static_cast<uint32_t>(option_.MTU));
  if (!stack) {
    initErr_ = text::Errorf("create WireGuard stack: %w", stack.error());
    co_return Fail(*initErr_);
  }
  auto tun = newWireguardDevice(*stack);
  if (!tun) {
    (void)(*stack)->Close();
    initErr_ = text::Errorf("create WireGuard device: %w", tun.error());
    co_return Fail(*initErr_);
  }
  auto kind = !option_.AmneziaWG                ? wgDevice::Kind::WireGuard
              : option_.AmneziaWG->Version == 3 ? wgDevice::Kind::Amnezia3
                                                : wgDevice::Kind::Amnezia1;
  auto device =
      std::make_shared<wgDevice>(*tun, bind_, wgLogger{name_},
                                 DeviceWorkers(option_.Workers, std::thread::hardware_concurrency()), kind);
  device->Run(async::Runtime::Default().NextExecutor());
  if (auto r = device->IpcSet(*conf); !r) {
    device->Close();
    initErr_ = text::Errorf("setup wireguard: %w", r.error());
    co_return Fail(*initErr_);
  }
  serverAddrTime_.store(std::chrono::steady_clock::now());
  if (auto r = (*tun)->Start(); !r) {
    device->Close();
    initErr_ = r.error();
    co_return Fail(*initErr_);
  }
  {
    std::unique_lock lock(deviceMutex_);
    if (!runCtx_.Done()) {
      device_ = device;
      tunDevice_ = *tun;
      initOk_.store(true);
      co_return Result<void>{};
    }
  }
  device->Close();
  co_return Fail(runCtx_.Err().value_or(errs::Canceled()));
}

Task<void> WireGuard::updateServerAddr(Context ctx) {
  if (option_.RefreshServerIPInterval <= 0) co_return;
  const auto due = serverAddrTime_.load() + std::chrono::seconds(option_.RefreshServerIPInterval);
  if (std::chrono::steady_clock::now() <= due) co_return;
  if (serverAddrBusy_.exchange(true)) co_return;  // another flow refreshes
  auto conf = co_await genIpcConf(ctx, true);
  if (!conf) {
    log::Warnln("[WG](%s)UpdateServerAddr failed to generate wireguard ipc conf: %s", name_,
                conf.error().Text());
  } else {
    std::shared_ptr<wireguardGoDevice> d;
    {
      std::lock_guard lock(deviceMutex_);
      d = device_;
    }
    Result<void> r = d ? d->IpcSet(*conf) : Result<void>(Fail(Error("device closed")));
    if (!r)
      log::Warnln("[WG](%s)UpdateServerAddr failed to update wireguard ipc conf: %s", name_,
                  r.error().Text());
    else
      serverAddrTime_.store(std::chrono::steady_clock::now());
  }
  serverAddrBusy_.store(false);
}

wireguardDevicePtr WireGuard::TunDevice() const {
  std::lock_guard lock(deviceMutex_);
  return tunDevice_;
}

// ---- flows ----

Task<Result<constant::ConnPtr>> WireGuard::DialContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await init(ctx);
  if (!started) co_return Fail(started.error());
  auto tun = TunDevice();
  if (!tun) co_return Fail(Error("use of closed network connection"));
  auto dial = dialStackTCP(ctx, metadata, tun, resolver_, DialOptions());
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<void>> WireGuard::ResolveUDP(Context ctx, MetadataPtr metadata) {
  auto started = co_await init(ctx);
  if (!started) co_return Fail(started.error());
  auto resolve = resolveStackUDP(ctx, metadata, resolver_, prefer_);
  co_return co_await std::move(resolve);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto tun = TunDevice();
  if (!tun) co_return Fail(Error("use of closed network connection"));
  auto pc = tun->ListenUDP(ctx, "udp", netip::AddrPort());
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo WireGuard::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> WireGuard::Close() {
  runCancel_();
  std::shared_ptr<wireguardGoDevice> d;
  {
    std::lock_guard lock(deviceMutex_);
    d = device_;
  }
  if (d) d->Close();
  return {};
}

}  // namespace zarvo::outbound
