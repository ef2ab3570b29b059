// The kernel-terminated stack. TCP: a client's segment (S:s -> D:d) leaves
// again as (P:n -> A:l), where A is the link's first address, P the next
// address of its prefix, l the port of our listener on A and n a NAT port;
// the kernel routes P into the link, so the listener's answers (A:l -> P:n)
// come out of the link and go back in as (D:d -> S:s). The accepted
// connection from P:n finds S:s and D:d in the table. UDP and echo take the
// shared path (datagram.cpp).
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>

#include "engine/common/net/tcp.h"
#include "lib/netstack/internal.h"
#include "lib/netstack/nat.h"
#include "lib/netstack/reassembly.h"

namespace zarvo::netstack {

namespace {

// The listener and the rewrite addresses of one family.
struct Family {
  netip::AddrPort listen;  // A:l
  netip::Addr peer;        // P
  std::unique_ptr<net::TcpListener> listener;
};

struct SystemState : std::enable_shared_from_this<SystemState> {
  StackOptions opts;
  std::atomic<bool> closed{false};
  std::optional<Family> v4, v6;
  std::mutex nat_mu;
  TcpNat nat;
  Reassembler reassembler;  // reader thread only
  std::unique_ptr<DatagramPath> datagrams;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
  std::mutex conns_mu;
  std::set<std::shared_ptr<net::Conn>> conns;

  Family* FamilyOf(const netip::Addr& a) { return a.Is4() ? (v4 ? &*v4 : nullptr) : (v6 ? &*v6 : nullptr); }

  // segment_size: of the segments a TCP packet from a link with the
  // offload stands for (0 for one); it leaves again as it came.
  void HandleTCP(std::span<uint8_t> pkt, const IPPacket& ip, size_t segment_size) {
    Family* fam = FamilyOf(ip.src);
    auto tcp = ParseTCP(ip.Transport(pkt));
    if (!fam || !tcp) return;
    const auto now = opts.clock->Now();
    if (ip.src == fam->listen.addr() && tcp->src_port == fam->listen.port()) {
      std::optional<TcpNat::Flow> flow;
      {
        std::lock_guard lock(nat_mu);
        if (ip.dst == fam->peer) flow = nat.Inbound(tcp->dst_port, tcp->flags, now);
      }
      if (!flow || !RewriteTCP(pkt, ip, flow->dst, flow->src)) return;
    } else {
      std::optional<uint16_t> port;
      {
        std::lock_guard lock(nat_mu);
        port = nat.Outbound({ip.src, tcp->src_port}, {ip.dst, tcp->dst_port}, tcp->flags, now);
      }
      if (!port || !RewriteTCP(pkt, ip, {fam->peer, *port}, fam->listen)) return;
    }
    if (segment_size)
      (void)opts.link->WriteSegments(pkt.first(ip.total_len), segment_size);
    else
      (void)opts.link->WritePacket(pkt.first(ip.total_len));
  }

  void Handle(std::span<uint8_t> pkt, size_t segment_size) {
    auto ip = ParseIP(pkt);
    if (!ip) return;
    std::vector<uint8_t> whole;
    if (ip->fragment) {
      auto done = reassembler.Add(pkt, *ip, opts.clock->Now());
      if (!done) return;
      whole = std::move(*done);
      pkt = whole;
      ip = ParseIP(pkt);
      if (!ip || ip->fragment) return;
    }
    switch (ip->proto) {
      case kProtoTCP:
        HandleTCP(pkt, *ip, whole.empty() ? segment_size : 0);
        break;
      default:
        datagrams->Handle(pkt, *ip);
    }
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      // After Close the rewrites go on while the link is open, so the ends
      // and resets of the closed flows reach their clients.
      size_t segment_size = 0;
      auto n = opts.link->ReadSegments(buf, segment_size);
      if (!n) return;
      Handle(std::span<uint8_t>(buf).first(*n), segment_size);
    }
  }

  static async::Task<void> Serve(std::shared_ptr<SystemState> st, net::ConnPtr conn, TcpNat::Flow flow) {
    {
      std::lock_guard lock(st->conns_mu);
      if (st->closed.load()) {
        conn->Close();
        co_return;
      }
      st->conns.insert(conn);
    }
    auto handler = st->opts.handler;
    auto r = co_await handler->NewConnection(st->ctx, conn, flow.src, flow.dst);
    if (!r) handler->NewError(r.error());
    std::lock_guard lock(st->conns_mu);
    st->conns.erase(conn);
  }

  static async::Task<void> AcceptLoop(std::shared_ptr<SystemState> st, net::TcpListener* l,
                                      netip::Addr peer) {
    for (;;) {
      auto conn = co_await l->Accept();
      if (!conn) {
        if (st->closed.load()) co_return;
        continue;
      }
      netip::AddrPort from = (*conn)->RemoteAddr();
      std::optional<TcpNat::Flow> flow;
      if (from.addr().Unmap() == peer) {
        std::lock_guard lock(st->nat_mu);
        flow = st->nat.Find(from.port());
      }
      if (!flow) {
        (*conn)->Close();
        continue;
      }
      auto ex = (*conn)->GetExecutor();
      async::Spawn(ex, Serve(st, std::move(*conn), *flow));
    }
  }
};

class SystemStack final : public Stack {
 public:
  explicit SystemStack(StackOptions o) : st_(std::make_shared<SystemState>()) {
    if (!o.clock) o.clock = SteadyStackClock();
    st_->opts = std::move(o);
  }
  ~SystemStack() override { (void)Close(); }

  Result<void> Start() override {
    auto& st = *st_;
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    st.ctx = ctx;
    st.cancel = cancel;
    for (const auto* list : {&st.opts.inet4_address, &st.opts.inet6_address}) {
      if (list->empty()) continue;
      const netip::Prefix& p = list->front();
      netip::Addr peer = p.addr().Next();
      if (!peer.IsValid() || !p.Contains(peer))
        return Fail(Errorf("system stack: no room for a peer address in {}", p.ToString()));
      auto l = net::TcpListener::Listen(st.opts.executors(), netip::AddrPort(p.addr(), 0));
      if (!l) return Fail(Errorf("system stack: listen on {}: {}", p.addr().ToString(), l.error()));
      (*l)->SetConnExecutors(st.opts.executors);
      Family f{(*l)->Addr(), peer, std::move(*l)};
      f.listen = netip::AddrPort(p.addr(), f.listen.port());
      (p.addr().Is4() ? st.v4 : st.v6) = std::move(f);
    }
    st.datagrams = std::make_unique<DatagramPath>(st.opts);
    for (auto* f : {st.v4 ? &*st.v4 : nullptr, st.v6 ? &*st.v6 : nullptr})
      if (f)
        async::Spawn(f->listener->AcceptExecutor(), SystemState::AcceptLoop(st_, f->listener.get(), f->peer));
    auto keep = st_;
    reader_ = std::thread([keep] { keep->ReadLoop(); });
    return {};
  }

  std::optional<Error> Close() override {
    if (st_->closed.exchange(true)) return std::nullopt;
    st_->cancel();
    for (auto* f : {st_->v4 ? &*st_->v4 : nullptr, st_->v6 ? &*st_->v6 : nullptr})
      if (f) f->listener->Close();
    std::set<std::shared_ptr<net::Conn>> conns;
    {
      std::lock_guard lock(st_->conns_mu);
      conns.swap(st_->conns);
    }
    // A connection is closed on its own executor.
    for (const auto& c : conns) boost::asio::post(c->GetExecutor(), [c] { c->Close(); });
    if (st_->datagrams) st_->datagrams->Close();
    // The reader leaves when the link closes.
    if (reader_.joinable()) reader_.detach();
    return std::nullopt;
  }

 private:
  std::shared_ptr<SystemState> st_;
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewStack(std::string_view name, StackOptions options) {
  if (name == "system" || name == "mixed") return std::unique_ptr<Stack>(new SystemStack(std::move(options)));
  if (name == "gvisor" || name == "mips") return NewUserspaceStack(std::move(options));
  return Fail(Error("unknown stack: " + std::string(name)));
}

}  // namespace zarvo::netstack
