// The userspace stack ("gvisor", "mips"): TCP terminated by our own state
// machine (tcp.h), for any destination address and port. The reading thread
// finds each segment's connection by its two ends and hands the segment to
// the connection's executor, where the machine, its timer and the
// connection the handler holds live; a SYN of an unknown flow makes a new
// connection, which reaches the handler once its handshake completes. UDP
// and echo take the shared path (datagram.cpp).
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/async/notifier.h"
#include "lib/netstack/flow.h"
#include "lib/netstack/internal.h"
#include "lib/netstack/offload.h"
#include "lib/netstack/reassembly.h"
#include "lib/netstack/tcp.h"

namespace zarvo::netstack {

namespace {

namespace asio = boost::asio;

struct UserState final : FlowOwner, std::enable_shared_from_this<UserState> {
  StackOptions opts;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::map<FlowKey, std::shared_ptr<Endpoint>> flows;
  size_t half_open = 0;
  Reassembler reassembler;                       // reader thread only
  std::mt19937 iss_rng;                          // under mu
  std::unique_ptr<DatagramPath> datagrams;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;

  TcpOptions TcpOptionsFor(bool v6) const {
    TcpOptions o;
    o.mtu = opts.mtu;
    o.ipv6 = v6;
    o.congestion = opts.congestion;
    return o;
  }

  const StackClockPtr& Clock() const override { return opts.clock; }

  void Established(const std::shared_ptr<Endpoint>& ep) override {
    {
      std::lock_guard lock(mu);
      --half_open;
    }
    async::Spawn(ep->ex, Serve(shared_from_this(), ep));
  }

  void Redispatch(const FlowKey& k, std::span<const uint8_t> segment) override { Dispatch(k, segment); }

  void WriteSegment(const FlowKey& k, const TcpSegment& s) override { Write(k, s); }

  void Write(const FlowKey& k, const TcpSegment& s, size_t segment_size = 0) {
    auto bytes = EncodeTcpSegment(k.dst.port(), k.src.port(), s);
    // A packet of segments leaves its checksum to the link.
    auto pkt = BuildIP(k.dst.addr(), k.src.addr(), kProtoTCP, bytes,
                       segment_size ? std::nullopt : std::optional<size_t>(16));
    if (segment_size)
      (void)opts.link->WriteSegments(pkt, segment_size);
    else
      (void)opts.link->WritePacket(pkt);
  }

  // Where the link takes packets of many segments, the runs of a burst
  // leave as one packet each.
  void WriteBurst(const FlowKey& k, std::span<const TcpSegment> burst) override {
    const size_t limit = opts.link->SegmentsLimit();
    const size_t headers = k.src.addr().Is4() ? 40 : 60;
    if (burst.size() < 2 || limit <= opts.mtu || limit <= headers) {
      for (const TcpSegment& s : burst) Write(k, s);
      return;
    }
    for (const SegmentRun& r : CoalesceRuns(burst, limit - headers)) {
      if (r.count == 1) {
        Write(k, burst[r.first]);
        continue;
      }
      TcpSegment joined = burst[r.first];
      joined.flags = burst[r.first + r.count - 1].flags;
      joined.payload = std::span<const uint8_t>(joined.payload.data(), r.payload);
      Write(k, joined, r.segment_size);
    }
  }

  // Leaves the table (on the endpoint's executor, once it is closed).
  void Forget(Endpoint* ep) override {
    std::lock_guard lock(mu);
    if (EraseFlow(flows, ep) && !ep->handed) --half_open;
  }

  void HandleTCP(std::span<const uint8_t> pkt, const IPPacket& ip) {
    std::span<const uint8_t> bytes = ip.Transport(pkt);
    if (TransportChecksum(ip.src, ip.dst, kProtoTCP, bytes) != 0) return;
    auto h = ParseTCP(bytes);
    if (!h) return;
    Dispatch(FlowKey{{ip.src, h->src_port}, {ip.dst, h->dst_port}}, bytes);
  }

  // One segment of flow k to its connection, or a new connection for a SYN.
  void Dispatch(const FlowKey& k, std::span<const uint8_t> bytes) {
    DispatchSegment(*this, mu, flows, k, bytes,
                    [&](const TcpSegment& syn) -> std::optional<std::shared_ptr<Endpoint>> {
                      if (closed.load() || k.dst.port() == 0) return std::nullopt;
                      // A SYN flood meets the bound of half-open connections.
                      if (half_open >= kMaxHalfOpen || flows.size() >= kMaxConnections) return nullptr;
                      auto ep = std::make_shared<Endpoint>();
                      ep->st = shared_from_this();
                      ep->key = k;
                      ep->ex = opts.executors();
                      ep->tcp = TcpConnection::Accept(TcpOptionsFor(!k.src.addr().Is4()), syn, iss_rng(),
                                                      opts.clock->Now());
                      flows.emplace(k, ep);
                      ++half_open;
                      return ep;
                    });
  }

  void Handle(std::span<uint8_t> pkt) {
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
    if (ip->proto == kProtoTCP)
      HandleTCP(pkt, *ip);
    else
      datagrams->Handle(pkt, *ip);
  }

  // After Close the resets of the ended flows still go out while the
  // link is open.
  bool ReadOne() {
    auto n = opts.link->ReadPacket(read_buf);
    if (!n) return false;
    Handle(std::span<uint8_t>(read_buf).first(*n));
    return true;
  }

  void ReadLoop() {
    while (ReadOne()) {
    }
  }

  std::vector<uint8_t> read_buf = std::vector<uint8_t>(65536);  // reader only

  static async::Task<void> Serve(std::shared_ptr<UserState> st, std::shared_ptr<Endpoint> ep);

  static constexpr size_t kMaxHalfOpen = 1024;
  static constexpr size_t kMaxConnections = 65536;
};

async::Task<void> UserState::Serve(std::shared_ptr<UserState> st, std::shared_ptr<Endpoint> ep) {
  auto conn = NewEndpointConn(ep);
  if (st->closed.load()) {
    conn->Close();
    co_return;
  }
  auto handler = st->opts.handler;
  auto r = co_await handler->NewConnection(st->ctx, conn, ep->key.src, ep->key.dst);
  if (!r) handler->NewError(r.error());
  conn->Close();
}

class UserStack final : public DrivenStack {
 public:
  UserStack(StackOptions o, uint32_t iss_seed) : st_(std::make_shared<UserState>()) {
    if (!o.clock) o.clock = SteadyStackClock();
    st_->opts = std::move(o);
    st_->iss_rng.seed(iss_seed);
  }
  ~UserStack() override { (void)Close(); }

  Result<void> Start() override {
    if (auto r = StartDriven(); !r) return r;
    auto keep = st_;
    reader_ = std::thread([keep] { keep->ReadLoop(); });
    return {};
  }

  Result<void> StartDriven() override {
    auto& st = *st_;
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    st.ctx = ctx;
    st.cancel = cancel;
    st.datagrams = std::make_unique<DatagramPath>(st.opts);
    return {};
  }

  bool ReadOne() override { return st_->ReadOne(); }

  size_t Flows() const override {
    std::lock_guard lock(st_->mu);
    return st_->flows.size();
  }

  std::optional<Error> Close() override {
    if (st_->closed.exchange(true)) return std::nullopt;
    st_->cancel();
    std::map<FlowKey, std::shared_ptr<Endpoint>> flows;
    {
      std::lock_guard lock(st_->mu);
      flows = st_->flows;
    }
    // Every connection ends with a reset, on its own executor.
    for (auto& kv : flows)
      asio::post(kv.second->ex, [ep = kv.second] {
        if (ep->gone) return;
        ep->tcp->Abort();
        ep->Flush();
      });
    if (st_->datagrams) st_->datagrams->Close();
    if (reader_.joinable()) reader_.detach();
    return std::nullopt;
  }

 private:
  std::shared_ptr<UserState> st_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<Stack> NewUserspaceStack(StackOptions options) {
  return std::make_unique<UserStack>(std::move(options), std::random_device{}());
}

std::unique_ptr<DrivenStack> NewDrivenUserspaceStack(StackOptions options, uint32_t iss_seed) {
  return std::make_unique<UserStack>(std::move(options), iss_seed);
}

}  // namespace zarvo::netstack
