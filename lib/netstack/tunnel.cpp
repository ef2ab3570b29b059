// The tunnel-side stack: the flow table keyed by (far end, own end), the
// queue of packets for the tunnel, the UDP sockets and the TCP listeners.
// The tables are shared by the callers of Write (the tunnel's pump), the
// dialling coroutines and the endpoints' executors (mu); a connection's
// state machine is touched on its executor only (flow.h).
#include "lib/netstack/tunnel.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "lib/netstack/flow.h"
#include "lib/netstack/internal.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/reassembly.h"

namespace zarvo::netstack {

namespace {

namespace asio = boost::asio;

constexpr size_t kBatch = 128;
constexpr size_t kOutQueue = 4096;     // packets waiting for Read; more are dropped
constexpr size_t kSocketQueue = 1024;  // datagrams waiting in one UDP socket
constexpr size_t kMaxHalfOpen = 1024;
constexpr size_t kMaxConnections = 65536;
constexpr uint16_t kEphemeralFirst = 32768, kEphemeralLast = 60999;

const Error& StackClosed() {
  static const Error e("stack closed");
  return e;
}

// What a UDP socket has received, or a listener's accepted connections:
// shared by the socket and the table, bounded, closed once.
template <class T>
struct WaitQueue {
  explicit WaitQueue(size_t cap) : cap(cap) {}
  std::mutex mu;
  std::deque<T> q;
  size_t cap;
  bool closed = false;
  async::Notifier changed;

  bool Push(T v) {
    {
      std::lock_guard lock(mu);
      if (closed || q.size() >= cap) return false;
      q.push_back(std::move(v));
    }
    changed.Notify();
    return true;
  }
  // What was left in it.
  std::deque<T> Shut() {
    std::deque<T> left;
    {
      std::lock_guard lock(mu);
      closed = true;
      left.swap(q);
    }
    changed.Notify();
    return left;
  }
  // The next one; fails once closed or past the deadline.
  async::Task<Result<T>> Pop(const ConnDeadline* deadline);
};

async::Task<bool> WaitChange(async::Notifier n, uint64_t gen) {
  bool woke = co_await async::WaitFor(n.After(gen));
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return woke&& cs.cancelled() == asio::cancellation_type::none;
}

template <class T>
async::Task<Result<T>> WaitQueue<T>::Pop(const ConnDeadline* deadline) {
  for (;;) {
    uint64_t gen = changed.Generation();
    {
      std::lock_guard lock(mu);
      if (closed) co_return Fail(errs::Closed());
      if (!q.empty()) {
        T v = std::move(q.front());
        q.pop_front();
        co_return v;
      }
    }
    if (deadline && deadline->Passed()) co_return Fail(errs::DeadlineExceeded());
    if (!co_await WaitChange(changed, gen)) co_return Fail(errs::Canceled());
  }
}

using UdpBox = WaitQueue<std::pair<std::vector<uint8_t>, netip::AddrPort>>;
using AcceptBox = WaitQueue<net::ConnPtr>;

struct TunnelState;

struct TunnelState final : FlowOwner, std::enable_shared_from_this<TunnelState> {
  TunnelStackOptions opts;
  TcpOptions tcp4, tcp6;
  std::atomic<bool> started{false}, closed{false};

  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<std::vector<uint8_t>> out;

  std::mutex mu;
  std::map<FlowKey, std::shared_ptr<Endpoint>> flows;
  std::map<netip::AddrPort, int> tcp_ports;  // own ends in use by flows and listeners
  std::map<netip::AddrPort, std::shared_ptr<AcceptBox>> listeners;
  std::map<netip::AddrPort, std::shared_ptr<UdpBox>> udp_open;       // by own end (address may be zero)
  std::map<FlowKey, std::shared_ptr<UdpBox>> udp_connected;         // by far end and own end
  size_t half_open = 0;
  std::mt19937 rng;  // under mu

  std::mutex in_mu;
  Reassembler reassembler;  // under in_mu
  std::atomic<uint32_t> frag_id{1};

  const StackClockPtr& Clock() const override { return opts.clock; }

  void Queue(std::vector<uint8_t> pkt) {
    {
      std::lock_guard lock(out_mu);
      if (closed.load() || out.size() >= kOutQueue) return;
      out.push_back(std::move(pkt));
    }
    out_cv.notify_one();
  }

  // An IP packet into the tunnel, in fragments when it exceeds the MTU.
  void Send(std::vector<uint8_t> pkt) {
    if (pkt.size() <= opts.mtu) {
      Queue(std::move(pkt));
      return;
    }
    auto pieces = (pkt[0] >> 4) == 4 ? FragmentIPv4(pkt, opts.mtu, static_cast<uint16_t>(frag_id.fetch_add(1)))
                                     : FragmentIPv6(pkt, opts.mtu, frag_id.fetch_add(1));
    for (auto& p : pieces) Queue(std::move(p));
  }

  void WriteSegment(const FlowKey& k, const TcpSegment& s) override {
    auto bytes = EncodeTcpSegment(k.dst.port(), k.src.port(), s);
    Send(BuildIP(k.dst.addr(), k.src.addr(), kProtoTCP, bytes, size_t{16}));
  }

  void Forget(Endpoint* ep) override {
    std::lock_guard lock(mu);
    if (!EraseFlow(flows, ep)) return;
    if (!ep->handed) --half_open;
    ReleasePort(ep->key.dst);
  }

  void Established(const std::shared_ptr<Endpoint>& ep) override {
    std::shared_ptr<AcceptBox> box;
    {
      std::lock_guard lock(mu);
      --half_open;
      if (!ep->tcp->Active()) box = ListenerFor(ep->key.dst);
    }
    // An accepted connection goes to its listener; a dialled one is taken
    // by the dial that waits on the endpoint.
    if (!ep->tcp->Active()) {
      auto conn = NewEndpointConn(ep);
      if (!box || !box->Push(conn)) conn->Close();
    }
  }

  void Redispatch(const FlowKey& k, std::span<const uint8_t> segment) override { Dispatch(k, segment); }

  std::shared_ptr<AcceptBox> ListenerFor(const netip::AddrPort& own) {  // under mu
    auto it = listeners.find(own);
    if (it != listeners.end()) return it->second;
    // A listener on any address takes both families.
    for (const auto& any : {netip::Addr::V4Unspecified(), netip::Addr::V6Unspecified()})
      if (it = listeners.find(netip::AddrPort(any, own.port())); it != listeners.end()) return it->second;
    return nullptr;
  }

  void ReleasePort(const netip::AddrPort& own) {  // under mu
    auto it = tcp_ports.find(own);
    if (it != tcp_ports.end() && --it->second <= 0) tcp_ports.erase(it);
  }

  bool Owns(const netip::Addr& a) const {
    for (const auto& p : opts.addresses)
      if (p.addr().Unmap() == a.Unmap() && p.addr().Is4() == a.Is4()) return true;
    return false;
  }

  // The own address for a remote of this family: the first one.
  Result<netip::Addr> LocalFor(const netip::Addr& remote) const {
    for (const auto& p : opts.addresses)
      if (p.addr().Is4() == remote.Is4()) return p.addr();
    return Fail(Error(remote.Is4() ? "no IPv4 address on this stack" : "no IPv6 address on this stack"));
  }

  // The own end of a new flow or socket: the given address (it must be
  // ours) or the first of the family, the given port or a random free one.
  template <class InUse>
  Result<netip::AddrPort> Bind(const netip::AddrPort& local, const netip::Addr& remote, InUse in_use) {
    netip::Addr a = local.addr();
    if (!a.IsValid() || a.IsUnspecified()) {
      if (remote.IsValid()) {
        auto l = LocalFor(remote);
        if (!l) return Fail(l.error());
        a = *l;
      }
    } else if (!Owns(a)) {
      return Fail(Error::FromErrno(EADDRNOTAVAIL));
    }
    if (local.port() != 0) {
      if (in_use(netip::AddrPort(a, local.port()))) return Fail(Error::FromErrno(EADDRINUSE));
      return netip::AddrPort(a, local.port());
    }
    std::uniform_int_distribution<uint32_t> pick(kEphemeralFirst, kEphemeralLast);
    for (int i = 0; i < 256; ++i) {
      netip::AddrPort ap(a, static_cast<uint16_t>(pick(rng)));
      if (!in_use(ap)) return ap;
    }
    for (uint32_t p = kEphemeralFirst; p <= kEphemeralLast; ++p) {
      netip::AddrPort ap(a, static_cast<uint16_t>(p));
      if (!in_use(ap)) return ap;
    }
    return Fail(Error::FromErrno(EADDRINUSE));
  }

  bool TcpInUse(const netip::AddrPort& ap) const { return tcp_ports.count(ap) != 0; }

  TcpOptions TcpFor(bool v6) const { return v6 ? tcp6 : tcp4; }

  void Dispatch(const FlowKey& k, std::span<const uint8_t> bytes) {
    DispatchSegment(*this, mu, flows, k, bytes,
                    [&](const TcpSegment& syn) -> std::optional<std::shared_ptr<Endpoint>> {
                      if (closed.load() || !ListenerFor(k.dst)) return std::nullopt;
                      if (half_open >= kMaxHalfOpen || flows.size() >= kMaxConnections) return nullptr;
                      auto ep = std::make_shared<Endpoint>();
                      ep->st = shared_from_this();
                      ep->key = k;
                      ep->ex = opts.executors();
                      ep->tcp = TcpConnection::Accept(TcpFor(!k.src.addr().Is4()), syn, rng(), opts.clock->Now());
                      flows.emplace(k, ep);
                      ++tcp_ports[k.dst];
                      ++half_open;
                      return ep;
                    });
  }

  void HandleUDP(const IPPacket& ip, std::span<const uint8_t> bytes) {
    // IPv4 may leave the checksum out; IPv6 may not.
    if (bytes.size() >= 8 && (ip.version == 6 || bytes[6] != 0 || bytes[7] != 0) &&
        TransportChecksum(ip.src, ip.dst, kProtoUDP, bytes) != 0)
      return;
    auto h = ParseUDP(bytes);
    if (!h) return;
    netip::AddrPort from(ip.src, h->src_port), to(ip.dst, h->dst_port);
    std::shared_ptr<UdpBox> box;
    {
      std::lock_guard lock(mu);
      if (auto it = udp_connected.find(FlowKey{from, to}); it != udp_connected.end()) {
        box = it->second;
      } else if (auto jt = udp_open.find(to); jt != udp_open.end()) {
        box = jt->second;
      } else {
        // A socket on any address takes both families.
        for (const auto& any : {netip::Addr::V4Unspecified(), netip::Addr::V6Unspecified()})
          if (auto kt = udp_open.find(netip::AddrPort(any, h->dst_port)); kt != udp_open.end() && !box)
            box = kt->second;
      }
    }
    if (box) box->Push({std::vector<uint8_t>(h->payload.begin(), h->payload.end()), from});
  }

  void HandleOne(std::span<const uint8_t> pkt) {
    auto ip = ParseIP(pkt);
    if (!ip || !Owns(ip->dst)) return;
    std::vector<uint8_t> whole;
    if (ip->fragment) {
      std::optional<std::vector<uint8_t>> done;
      {
        std::lock_guard lock(in_mu);
        done = reassembler.Add(pkt, *ip, opts.clock->Now());
      }
      if (!done) return;
      whole = std::move(*done);
      pkt = whole;
      ip = ParseIP(pkt);
      if (!ip || ip->fragment) return;
    }
    std::span<const uint8_t> bytes = ip->Transport(pkt);
    if (ip->proto == kProtoTCP) {
      if (TransportChecksum(ip->src, ip->dst, kProtoTCP, bytes) != 0) return;
      auto h = ParseTCP(bytes);
      if (!h) return;
      Dispatch(FlowKey{{ip->src, h->src_port}, {ip->dst, h->dst_port}}, bytes);
    } else if (ip->proto == kProtoUDP) {
      HandleUDP(*ip, bytes);
    }
  }
};

class TunnelUdp final : public net::PacketConn {
 public:
  TunnelUdp(std::shared_ptr<TunnelState> st, std::shared_ptr<UdpBox> box, netip::AddrPort local,
            std::optional<netip::AddrPort> remote, async::Executor ex)
      : st_(std::move(st)),
        box_(std::move(box)),
        local_(local),
        remote_(remote),
        ex_(std::move(ex)),
        read_deadline_(st_->opts.clock),
        write_deadline_(st_->opts.clock) {}
  ~TunnelUdp() override { Close(); }

  async::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto box = box_;
    auto d = co_await box->Pop(&read_deadline_);
    if (!d) co_return Fail(d.error());
    size_t n = std::min(d->first.size(), buf.size());
    std::copy_n(d->first.begin(), n, buf.begin());
    co_return net::Datagram{n, netip::Destination(d->second)};
  }

  async::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    {
      std::lock_guard lock(box_->mu);
      if (box_->closed) co_return Fail(errs::Closed());
    }
    if (write_deadline_.Passed()) co_return Fail(errs::DeadlineExceeded());
    netip::AddrPort dst;
    if (remote_) {
      if (to.IsValid() && to.Unmap().ToAddrPort() != *remote_)
        co_return Fail(Error("use of WriteTo with pre-connected connection"));
      dst = *remote_;
    } else {
      if (!to.IsIP()) co_return Fail(Error::FromErrno(EDESTADDRREQ));
      dst = to.Unmap().ToAddrPort();
    }
    netip::AddrPort src = local_;
    if (!src.addr().IsValid() || src.addr().IsUnspecified()) {
      auto l = st_->LocalFor(dst.addr());
      if (!l) co_return Fail(l.error());
      src = netip::AddrPort(*l, local_.port());
    } else if (src.addr().Is4() != dst.addr().Is4()) {
      co_return Fail(Error::FromErrno(EAFNOSUPPORT));
    }
    if (buf.size() > 65535 - 8 - (dst.addr().Is4() ? 20 : 0)) co_return Fail(Error::FromErrno(EMSGSIZE));
    st_->Send(BuildUDP(src, dst, buf));
    co_return buf.size();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(st_->mu);
      if (remote_)
        st_->udp_connected.erase(FlowKey{*remote_, local_});
      else
        st_->udp_open.erase(local_);
    }
    box_->Shut();
  }
  netip::AddrPort LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    read_deadline_.Set(d, box_->changed);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    write_deadline_.Set(d, box_->changed);
    return {};
  }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedAdditionalReadDeadline() const override { return false; }

 private:
  std::shared_ptr<TunnelState> st_;
  std::shared_ptr<UdpBox> box_;
  netip::AddrPort local_;
  std::optional<netip::AddrPort> remote_;
  async::Executor ex_;
  std::atomic<bool> closed_{false};
  ConnDeadline read_deadline_, write_deadline_;
};

class TunnelListener final : public net::Listener {
 public:
  TunnelListener(std::shared_ptr<TunnelState> st, std::shared_ptr<AcceptBox> box, netip::AddrPort local)
      : st_(std::move(st)), box_(std::move(box)), local_(local) {}
  ~TunnelListener() override { Close(); }

  async::Task<Result<net::ConnPtr>> Accept() override {
    auto box = box_;
    co_return co_await box->Pop(nullptr);
  }
  void Close() override {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lock(st_->mu);
      st_->listeners.erase(local_);
      st_->ReleasePort(local_);
    }
    for (auto& c : box_->Shut()) c->Close();
  }
  netip::AddrPort Addr() const override { return local_; }

 private:
  std::shared_ptr<TunnelState> st_;
  std::shared_ptr<AcceptBox> box_;
  netip::AddrPort local_;
  std::atomic<bool> closed_{false};
};

class Tunnel final : public TunnelStack {
 public:
  explicit Tunnel(std::shared_ptr<TunnelState> st) : st_(std::move(st)) {}
  ~Tunnel() override { (void)Close(); }

  size_t BatchSize() const override { return kBatch; }
  uint32_t MTU() const override { return st_->opts.mtu; }

  Result<void> Start() override {
    if (st_->closed.load()) return Fail(StackClosed());
    st_->started.store(true);
    return {};
  }

  std::optional<Error> Close() override {
    auto& st = *st_;
    if (st.closed.exchange(true)) return std::nullopt;
    std::map<FlowKey, std::shared_ptr<Endpoint>> flows;
    std::vector<std::shared_ptr<UdpBox>> boxes;
    std::vector<std::shared_ptr<AcceptBox>> accepts;
    {
      std::lock_guard lock(st.mu);
      flows = st.flows;
      for (auto& [k, b] : st.udp_open) boxes.push_back(b);
      for (auto& [k, b] : st.udp_connected) boxes.push_back(b);
      for (auto& [k, b] : st.listeners) accepts.push_back(b);
    }
    for (auto& kv : flows)
      asio::post(kv.second->ex, [ep = kv.second] {
        if (ep->gone) return;
        ep->tcp->Abort();
        ep->Flush();
      });
    for (auto& b : boxes) b->Shut();
    for (auto& b : accepts)
      for (auto& c : b->Shut()) c->Close();
    {
      // A reader between its check of `closed` and its wait holds out_mu:
      // taking it here means that reader is waiting by the time of the
      // notification, so it cannot miss it and wait for ever.
      std::lock_guard lock(st.out_mu);
    }
    st.out_cv.notify_all();
    return std::nullopt;
  }

  async::Task<Result<net::ConnPtr>> DialTCP(async::Context ctx, netip::AddrPort local, netip::AddrPort remote) override {
    auto st = st_;
    if (!st->started.load() || st->closed.load()) co_return Fail(StackClosed());
    remote = netip::AddrPort(remote.addr().Unmap(), remote.port());
    if (!remote.addr().IsValid() || remote.port() == 0) co_return Fail(Error::FromErrno(EADDRNOTAVAIL));
    auto ex = co_await asio::this_coro::executor;
    auto ep = std::make_shared<Endpoint>();
    {
      std::lock_guard lock(st->mu);
      auto own = st->Bind(local, remote.addr(), [&](const netip::AddrPort& ap) {
        return st->TcpInUse(ap) || st->flows.count(FlowKey{remote, ap}) != 0;
      });
      if (!own) co_return Fail(own.error());
      if (own->addr().Is4() != remote.addr().Is4()) co_return Fail(Error::FromErrno(EAFNOSUPPORT));
      if (st->half_open >= kMaxHalfOpen || st->flows.size() >= kMaxConnections)
        co_return Fail(Error::FromErrno(EAGAIN));
      ep->st = st;
      ep->key = FlowKey{remote, *own};
      ep->ex = ex;
      ep->tcp = TcpConnection::Connect(st->TcpFor(!remote.addr().Is4()), st->rng(), st->opts.clock->Now());
      st->flows.emplace(ep->key, ep);
      ++st->tcp_ports[*own];
      ++st->half_open;
    }
    auto reg = ctx.OnDone([n = ep->changed] { n.Notify(); });
    ep->Flush();
    for (;;) {
      uint64_t gen = ep->changed.Generation();
      if (ep->tcp->Established() && !ep->tcp->Closed()) co_return NewEndpointConn(ep);
      if (ep->tcp->Closed()) {
        if (ep->tcp->failure() == TcpConnection::Failure::kReset) co_return Fail(Error::FromErrno(ECONNREFUSED));
        if (st->closed.load()) co_return Fail(StackClosed());
        co_return Fail(Error::FromErrno(ETIMEDOUT));
      }
      if (ctx.Done()) {
        Abandon(ep);
        co_return Fail(ctx.Err().value_or(errs::Canceled()));
      }
      if (!co_await WaitChange(ep->changed, gen)) {
        Abandon(ep);
        co_return Fail(errs::Canceled());
      }
    }
  }

  Result<std::shared_ptr<net::Listener>> ListenTCP(netip::AddrPort local) override {
    auto& st = *st_;
    if (st.closed.load()) return Fail(StackClosed());
    std::lock_guard lock(st.mu);
    if (local.port() == 0 && (!local.addr().IsValid() || local.addr().IsUnspecified()))
      return Fail(Error("listen: an address or a port is needed"));
    auto own = st.Bind(local, {}, [&](const netip::AddrPort& ap) { return st.listeners.count(ap) != 0; });
    if (!own) return Fail(own.error());
    auto box = std::make_shared<AcceptBox>(kMaxHalfOpen);
    st.listeners.emplace(*own, box);
    ++st.tcp_ports[*own];
    return std::shared_ptr<net::Listener>(std::make_shared<TunnelListener>(st_, box, *own));
  }

  Result<net::PacketConnPtr> DialUDP(netip::AddrPort local, netip::AddrPort remote) override {
    auto& st = *st_;
    if (st.closed.load()) return Fail(StackClosed());
    remote = netip::AddrPort(remote.addr().Unmap(), remote.port());
    if (!remote.addr().IsValid() || remote.port() == 0) return Fail(Error::FromErrno(EADDRNOTAVAIL));
    std::lock_guard lock(st.mu);
    auto own = st.Bind(local, remote.addr(), [&](const netip::AddrPort& ap) { return UdpInUse(ap); });
    if (!own) return Fail(own.error());
    if (own->addr().Is4() != remote.addr().Is4()) return Fail(Error::FromErrno(EAFNOSUPPORT));
    auto box = std::make_shared<UdpBox>(kSocketQueue);
    st.udp_connected.emplace(FlowKey{remote, *own}, box);
    return net::PacketConnPtr(std::make_shared<TunnelUdp>(st_, box, *own, remote, st.opts.executors()));
  }

  Result<net::PacketConnPtr> ListenUDP(netip::AddrPort local) override {
    auto& st = *st_;
    if (st.closed.load()) return Fail(StackClosed());
    std::lock_guard lock(st.mu);
    netip::AddrPort own;
    if (local.addr().IsValid() && !local.addr().IsUnspecified()) {
      auto b = st.Bind(local, {}, [&](const netip::AddrPort& ap) { return UdpInUse(ap); });
      if (!b) return Fail(b.error());
      own = *b;
    } else {
      // Any own address: the port must be free on all of them.
      netip::Addr any = local.addr().IsValid() ? local.addr() : netip::Addr::V4Unspecified();
      auto free_everywhere = [&](uint16_t port) {
        if (UdpInUse(netip::AddrPort(netip::Addr::V4Unspecified(), port)) ||
            UdpInUse(netip::AddrPort(netip::Addr::V6Unspecified(), port)))
          return false;
        for (const auto& p : st.opts.addresses)
          if (UdpInUse(netip::AddrPort(p.addr(), port))) return false;
        return true;
      };
      uint16_t port = local.port();
      if (port != 0) {
        if (!free_everywhere(port)) return Fail(Error::FromErrno(EADDRINUSE));
      } else {
        std::uniform_int_distribution<uint32_t> pick(kEphemeralFirst, kEphemeralLast);
        for (int i = 0; i < 1024 && port == 0; ++i) {
          auto p = static_cast<uint16_t>(pick(st.rng));
          if (free_everywhere(p)) port = p;
        }
        if (port == 0) return Fail(Error::FromErrno(EADDRINUSE));
      }
      own = netip::AddrPort(any, port);
    }
    auto box = std::make_shared<UdpBox>(kSocketQueue);
    st.udp_open.emplace(own, box);
    return net::PacketConnPtr(std::make_shared<TunnelUdp>(st_, box, own, std::nullopt, st.opts.executors()));
  }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    auto& st = *st_;
    std::unique_lock lock(st.out_mu);
    st.out_cv.wait(lock, [&] { return st.closed.load() || !st.out.empty(); });
    if (st.closed.load()) return Fail(StackClosed());
    size_t n = 0;
    while (n < bufs.size() && n < sizes.size() && !st.out.empty()) {
      auto pkt = std::move(st.out.front());
      st.out.pop_front();
      if (bufs[n].size() < offset || bufs[n].size() - offset < pkt.size()) continue;
      std::copy(pkt.begin(), pkt.end(), bufs[n].begin() + static_cast<std::ptrdiff_t>(offset));
      sizes[n] = pkt.size();
      ++n;
    }
    return n;
  }

  Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    if (st_->closed.load()) return Fail(StackClosed());
    for (const auto& b : bufs)
      if (b.size() > offset) st_->HandleOne(b.subspan(offset));
    return bufs.size();
  }

 private:
  bool UdpInUse(const netip::AddrPort& ap) const {  // under mu
    if (st_->udp_open.count(ap)) return true;
    for (const auto& [k, b] : st_->udp_connected)
      if (k.dst == ap) return true;
    return false;
  }

  // A dial given up before the handshake: its connection ends at once.
  static void Abandon(const std::shared_ptr<Endpoint>& ep) {
    if (ep->gone) return;
    ep->tcp->Abort();
    ep->Flush();
  }

  std::shared_ptr<TunnelState> st_;

 public:
  size_t Queued() const {
    std::lock_guard lock(st_->out_mu);
    return st_->out.size();
  }
};

}  // namespace

size_t TunnelQueued(TunnelStack& stack) { return static_cast<Tunnel&>(stack).Queued(); }

Result<std::unique_ptr<TunnelStack>> NewTunnelStack(TunnelStackOptions o) {
  if (o.mtu == 0) o.mtu = 1500;
  if (o.mtu < 68 || o.mtu > 65535) return Fail(Errorf("invalid MTU {}: expected 68 to 65535", o.mtu));
  if (o.addresses.empty()) return Fail(Error("no address for the stack"));
  bool unknown = false;
  CongestionKind cc = ParseCongestion(o.congestion, &unknown);
  if (unknown && !o.congestion_factory) return Fail(Errorf("{}: not available in this build", o.congestion));
  if (!o.clock) o.clock = SteadyStackClock();
  auto st = std::make_shared<TunnelState>();
  st->rng.seed(o.seed ? *o.seed : std::random_device{}());
  for (bool v6 : {false, true}) {
    TcpOptions& t = v6 ? st->tcp6 : st->tcp4;
    t.mtu = o.mtu;
    t.ipv6 = v6;
    t.congestion = cc;
    t.congestion_factory = o.congestion_factory;
    t.keepalive_idle = o.keepalive_idle;
    t.keepalive_interval = o.keepalive_interval;
    t.keepalive_count = o.keepalive_count;
  }
  st->opts = std::move(o);
  return std::unique_ptr<TunnelStack>(std::make_unique<Tunnel>(std::move(st)));
}

}  // namespace zarvo::netstack
