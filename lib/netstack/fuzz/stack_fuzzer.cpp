// The whole userspace stack over an in-memory link: the input becomes a
// sequence of IP packets written into the link (TCP segments numbered
// against what the stack last sent, raw bytes, fragments, UDP datagrams,
// echo requests), moves of a manual clock, and what a flow handler does
// with the accepted connections (reads, writes, half-closes, closes,
// deadlines) and the UDP writers. One thread drives everything, so a run
// depends on its input alone. Every packet the stack writes must parse,
// carry a correct checksum and fit the MTU; the flow table never holds more
// connections than SYNs came in, and closing the stack empties it. Both
// streams carry bytes numbered by their place (a byte is its sequence
// number's low 8 bits), so a read that returns a byte out of its place, or
// a segment (a retransmission too) with a byte that is not the one written
// there, is found.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/async/notifier.h"
#include "lib/netstack/fuzz/manual_clock.h"
#include "lib/netstack/internal.h"
#include "lib/netstack/packet.h"

using namespace zarvo;
using namespace zarvo::netstack;

namespace {


// What the stack last sent on a flow: the end of its segment, the
// acknowledgement it carried and the initial sequence number.
struct Seen {
  uint32_t nxt = 0, ack = 0;
  uint32_t iss = 0;  // of the SYN-ACK
};

class FakeLink final : public Link {
 public:
  explicit FakeLink(size_t mtu) : mtu_(mtu) {}
  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    if (inbox_.empty()) return Fail(errs::Closed());
    auto p = std::move(inbox_.front());
    inbox_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  Result<void> WritePacket(std::span<const uint8_t> pkt) override {
    if (pkt.size() > mtu_) std::abort();
    auto ip = ParseIP(pkt);
    if (!ip || ip->total_len != pkt.size()) std::abort();
    if (ip->fragment) return {};
    auto t = ip->Transport(pkt);
    if (ip->proto == kProtoTCP || ip->proto == kProtoUDP) {
      if (TransportChecksum(ip->src, ip->dst, ip->proto, t) != 0) std::abort();
    }
    if (ip->proto == kProtoTCP) {
      auto seg = ParseTcpSegment(t);
      if (!seg) std::abort();
      auto h = ParseTCP(t);
      auto& s = seen_[{netip::AddrPort(ip->dst, h->dst_port), netip::AddrPort(ip->src, h->src_port)}];
      s.nxt = seg->seq + static_cast<uint32_t>(seg->payload.size()) + ((seg->flags & kSYN) ? 1 : 0) +
              ((seg->flags & kFIN) ? 1 : 0);
      s.ack = seg->ack;
      if ((seg->flags & (kSYN | kACK)) == (kSYN | kACK)) s.iss = seg->seq;
      // The handler writes the byte k & 0xff at stream offset k.
      const uint32_t first = seg->seq + ((seg->flags & kSYN) ? 1 : 0) - (s.iss + 1);
      for (size_t i = 0; i < seg->payload.size(); ++i)
        if (seg->payload[i] != static_cast<uint8_t>(first + i)) std::abort();
    }
    ++written_;
    return {};
  }
  void Push(std::vector<uint8_t> p) { inbox_.push_back(std::move(p)); }
  // What the stack last sent on the flow (client, destination).
  Seen SeenBy(const netip::AddrPort& client, const netip::AddrPort& destination) const {
    auto it = seen_.find({client, destination});
    return it == seen_.end() ? Seen{} : it->second;
  }

 private:
  size_t mtu_;
  std::deque<std::vector<uint8_t>> inbox_;
  std::map<std::pair<netip::AddrPort, netip::AddrPort>, Seen> seen_;
  size_t written_ = 0;
};

struct AppConn {
  net::ConnPtr conn;
  async::Notifier end;
  bool ended = false, reading = false, writing = false;
  // The stream offset of the next byte written; writes stop after a failed
  // one (how much of it was taken is unknown).
  uint64_t written = 0;
  bool write_failed = false;
  // The low 8 bits of the sequence number of the next byte read, once known.
  std::optional<uint8_t> next_read;
};

class FuzzHandler final : public Handler {
 public:
  async::Task<Result<void>> NewConnection(async::Context, net::ConnPtr conn, netip::AddrPort,
                                          netip::AddrPort) override {
    auto app = std::make_shared<AppConn>();
    app->conn = conn;
    conns.push_back(app);
    for (;;) {
      uint64_t gen = app->end.Generation();
      if (app->ended) break;
      bool woke = co_await app->end.Wait(gen);
      if (!woke) break;
    }
    co_return Result<void>{};
  }
  void NewPacket(netip::AddrPort, netip::AddrPort destination, buf::Buffer, PacketWriterPtr writer) override {
    if (writers.size() >= 8) writers.erase(writers.begin());
    writers.push_back({writer, destination});
  }
  Result<PingDestinationPtr> PrepareConnection(std::string_view, netip::AddrPort, netip::AddrPort,
                                               std::chrono::nanoseconds) override {
    if (refuse_pings) return Fail(Error("refused"));
    return PingDestinationPtr{};
  }
  void NewError(const Error&) override {}

  void EndAll() {
    for (auto& c : conns) {
      c->ended = true;
      c->end.Notify();
    }
  }

  bool refuse_pings = false;
  std::vector<std::shared_ptr<AppConn>> conns;
  std::vector<std::pair<PacketWriterPtr, netip::AddrPort>> writers;
};

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool More() const { return i_ < n_; }
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  std::span<const uint8_t> Bytes(size_t n) {
    n = std::min(n, n_ - i_);
    auto s = std::span<const uint8_t>(d_ + i_, n);
    i_ += n;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_, i_ = 0;
};

// Eight client ends, four of each family, and two destinations each.
netip::AddrPort Client(uint8_t b) {
  int i = b & 3;
  if (b & 4)
    return {netip::Addr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(i + 1)}),
            uint16_t(40000 + i)};
  return {netip::Addr::V4({192, 0, 2, uint8_t(i + 1)}), uint16_t(40000 + i)};
}
netip::AddrPort Destination(uint8_t b) {
  uint16_t port = (b & 8) ? 443 : 80;
  if (b & 4) return {netip::Addr::V6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}), port};
  return {netip::Addr::V4({198, 51, 100, 7}), port};
}

// Fills the transport checksum of a TCP or UDP packet whose IP header parses.
void MendChecksum(std::vector<uint8_t>& pkt) {
  auto ip = ParseIP(pkt);
  if (!ip || ip->fragment) return;
  size_t at = ip->proto == kProtoTCP ? 16 : ip->proto == kProtoUDP ? 6 : 0;
  if (!at || ip->total_len < ip->header_len + at + 2) return;
  pkt[ip->header_len + at] = pkt[ip->header_len + at + 1] = 0;
  uint16_t sum = TransportChecksum(ip->src, ip->dst, ip->proto, ip->Transport(pkt));
  pkt[ip->header_len + at] = static_cast<uint8_t>(sum >> 8);
  pkt[ip->header_len + at + 1] = static_cast<uint8_t>(sum);
}

struct Run {
  explicit Run(uint8_t cfg) {
    static constexpr uint32_t kMtus[] = {1280, 1500, 9000, 65535};
    mtu = kMtus[cfg & 3];
    link = std::make_shared<FakeLink>(mtu);
    handler = std::make_shared<FuzzHandler>();
    handler->refuse_pings = (cfg & 8) != 0;
    clock = std::make_shared<ManualClock>();
    StackOptions o;
    o.link = link;
    o.handler = handler;
    o.mtu = mtu;
    o.congestion = (cfg & 4) ? CongestionKind::kReno : CongestionKind::kCubic;
    o.clock = clock;
    o.executors = [this] { return async::Executor(io.get_executor()); };
    stack = NewDrivenUserspaceStack(std::move(o), cfg);
    if (!stack->StartDriven()) std::abort();
  }

  void Drain() {
    for (int i = 0; i < 10000 && io.poll() > 0; ++i) io.restart();
    io.restart();
  }
  void Send(std::vector<uint8_t> p) {
    if (p.size() > 65535) return;
    // What may open a connection: a SYN, or a fragment that may complete one.
    if (auto ip = ParseIP(p)) {
      if (ip->fragment) {
        ++syns;
      } else if (ip->proto == kProtoTCP) {
        auto t = ip->Transport(p);
        if (t.size() > 13 && (t[13] & kSYN)) ++syns;
      }
    }
    link->Push(std::move(p));
    while (stack->ReadOne()) {
    }
    Drain();
  }
  // Moves the clock to `to` through every wake-up on the way.
  void Advance(std::chrono::milliseconds d) {
    const TcpTime to = clock->Now() + d;
    for (int i = 0; i < 200; ++i) {
      auto n = clock->Next();
      if (!n || *n > to) break;
      clock->Set(std::max(*n, clock->Now()));
      Drain();
    }
    clock->Set(to);
    Drain();
  }

  std::vector<uint8_t> Segment(Input& in) {
    uint8_t ends = in.Byte(), flags = in.Byte(), mode = in.Byte();
    int8_t dseq = static_cast<int8_t>(in.Byte()), dack = static_cast<int8_t>(in.Byte());
    uint8_t win = in.Byte(), len = in.Byte();
    netip::AddrPort src = Client(ends), dst = Destination(ends);
    if (dst.addr().Is4() != src.addr().Is4()) dst = Destination(ends ^ 4);
    Seen seen = link->SeenBy(src, dst);
    TcpSegment s;
    s.flags = flags;
    // Numbered against what the stack expects most of the time.
    const uint32_t scale = (mode & 1) ? 4096 : 1;
    s.seq = (mode & 2) ? 1000 + uint32_t(dseq) * 977u : seen.ack + uint32_t(int32_t(dseq) * int32_t(scale));
    s.ack = (mode & 4) ? uint32_t(dack) << 24 : seen.nxt + uint32_t(int32_t(dack) * int32_t(scale));
    s.window = (mode & 8) ? uint16_t(win) : uint16_t(win << 8 | 0xff);
    if (mode & 16) s.mss = uint16_t(in.U16());
    if (mode & 32) s.wscale = in.Byte();
    std::vector<uint8_t> payload(size_t{len} * ((mode & 64) ? 64 : 4));
    const uint32_t first = s.seq + ((flags & kSYN) ? 1 : 0);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(first + i);
    s.payload = payload;
    auto tcp = EncodeTcpSegment(src.port(), dst.port(), s);
    auto pkt = BuildIP(src.addr(), dst.addr(), kProtoTCP, tcp, size_t{16});
    return pkt;
  }

  std::vector<uint8_t> Echo(Input& in) {
    uint8_t ends = in.Byte(), len = in.Byte();
    netip::AddrPort src = Client(ends), dst = Destination(ends);
    const bool v4 = src.addr().Is4();
    std::vector<uint8_t> icmp(8 + size_t{len} * 8, 0x61);
    icmp[0] = v4 ? 8 : 128;
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    icmp[4] = 0x12;
    icmp[5] = ends;
    icmp[6] = 0;
    icmp[7] = len;
    if (v4) {
      uint16_t sum = ChecksumFold(ChecksumAdd(0, icmp));
      icmp[2] = uint8_t(sum >> 8);
      icmp[3] = uint8_t(sum);
      return BuildIP(src.addr(), dst.addr(), kProtoICMP, icmp, std::nullopt);
    }
    return BuildIP(src.addr(), dst.addr(), kProtoICMPv6, icmp, size_t{2});
  }

  void App(Input& in) {
    uint8_t which = in.Byte(), what = in.Byte(), size = in.Byte();
    if (handler->conns.empty()) return;
    auto app = handler->conns[which % handler->conns.size()];
    auto conn = app->conn;
    switch (what % 7) {
      case 0:
        if (!app->reading) {
          app->reading = true;
          async::Spawn(io.get_executor(), ReadTask(app, size_t{size} * 64 + 1, &raw_sent));
        }
        break;
      case 1:
        if (!app->writing && !app->write_failed) {
          app->writing = true;
          async::Spawn(io.get_executor(), WriteTask(app, size_t{size} * 512 + 1));
        }
        break;
      case 2:
        async::Spawn(io.get_executor(), CloseWriteTask(app));
        break;
      case 3:
        conn->Close();
        break;
      case 4:
        app->ended = true;
        app->end.Notify();
        break;
      case 5:
        (void)conn->SetReadDeadline(clock->Now() + std::chrono::milliseconds(size * 100));
        break;
      default:
        (void)conn->SetWriteDeadline(clock->Now() + std::chrono::milliseconds(size * 100));
        break;
    }
    Drain();
  }

  static async::Task<void> ReadTask(std::shared_ptr<AppConn> app, size_t n, const bool* raw) {
    std::vector<uint8_t> buf(n);
    auto r = co_await app->conn->Read(buf);
    if (r && *r > n) std::abort();
    // Bytes in their places, unless raw packets may have put their own in.
    if (r && !*raw) {
      uint8_t want = app->next_read.value_or(buf[0]);
      for (size_t i = 0; i < *r; ++i, ++want)
        if (buf[i] != want) std::abort();
      app->next_read = want;
    }
    app->reading = false;
  }
  static async::Task<void> WriteTask(std::shared_ptr<AppConn> app, size_t n) {
    std::vector<uint8_t> buf(n);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(app->written + i);
    auto r = co_await app->conn->Write(buf);
    if (r && *r != n) std::abort();
    if (r)
      app->written += n;
    else
      app->write_failed = true;
    app->writing = false;
  }
  static async::Task<void> CloseWriteTask(std::shared_ptr<AppConn> app) {
    (void)co_await app->conn->CloseWrite();
  }

  void Reply(Input& in) {
    uint8_t which = in.Byte(), size = in.Byte();
    if (handler->writers.empty()) return;
    auto& [w, from] = handler->writers[which % handler->writers.size()];
    // Up to 64 KiB, so the replies past the MTU go out in fragments.
    std::vector<uint8_t> payload(size_t{size} * 256, 0x33);
    (void)w->WritePacket(payload, from);
    Drain();
  }

  void Step(Input& in) {
    switch (in.Byte() % 10) {
      case 0:
      case 1:
      case 2:
        Send(Segment(in));
        break;
      case 3: {
        // Raw bytes, their transport checksum mended or not.
        uint8_t how = in.Byte();
        auto b = in.Bytes(size_t{in.Byte()} + ((how & 1) ? 256u : 0u));
        std::vector<uint8_t> p(b.begin(), b.end());
        if (how & 2) MendChecksum(p);
        if (ParseIP(p)) raw_sent = true;
        Send(std::move(p));
        break;
      }
      case 4: {
        // A segment in fragments, in order or not, some repeated or lost.
        uint8_t how = in.Byte(), piece = in.Byte();
        auto pkt = Segment(in);
        const size_t mtu_piece = 48 + size_t{piece} * 8;
        auto pieces = (pkt[0] >> 4) == 4 ? FragmentIPv4(pkt, mtu_piece, uint16_t(how) << 8 | piece)
                                         : FragmentIPv6(pkt, mtu_piece, uint32_t(how) << 8 | piece);
        if (how & 1) std::reverse(pieces.begin(), pieces.end());
        for (size_t i = 0; i < pieces.size(); ++i) {
          if ((how & 2) && i == 1) continue;
          Send(pieces[i]);
          if ((how & 4) && i == 0) Send(pieces[i]);
        }
        break;
      }
      case 5: {
        uint8_t ends = in.Byte(), len = in.Byte();
        netip::AddrPort src = Client(ends), dst = Destination(ends);
        std::vector<uint8_t> payload(size_t{len} * 4, 0x44);
        Send(BuildUDP(src, dst, payload));
        break;
      }
      case 6:
        Send(Echo(in));
        break;
      case 7:
        Advance(std::chrono::milliseconds(in.U16()));
        break;
      case 8:
        App(in);
        break;
      default:
        if (in.Byte() == 0xcc) {
          (void)stack->Close();
          Drain();
        } else {
          Reply(in);
        }
        break;
    }
    if (stack->Flows() > syns) std::abort();
  }

  void Finish() {
    (void)stack->Close();
    Drain();
    handler->EndAll();
    Drain();
    // Every flow ended with the stack.
    if (stack->Flows() != 0) std::abort();
    stack.reset();
    handler->conns.clear();
    handler->writers.clear();
    Drain();
  }

  boost::asio::io_context io;
  uint32_t mtu;
  std::shared_ptr<FakeLink> link;
  std::shared_ptr<FuzzHandler> handler;
  std::shared_ptr<ManualClock> clock;
  std::unique_ptr<DrivenStack> stack;
  size_t syns = 0;
  // A raw packet went in: the received streams may hold its bytes.
  bool raw_sent = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  Input in(data + 1, size - 1);
  Run run(data[0]);
  for (int i = 0; i < 4096 && in.More(); ++i) run.Step(in);
  run.Finish();
  return 0;
}
