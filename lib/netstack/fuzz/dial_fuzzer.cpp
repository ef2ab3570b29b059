// Two tunnel-side stacks back to back over an in-memory wire, on one thread
// with a manual clock: the input becomes active opens (to a listener, to a
// closed port), writes and reads on the dialled connections (the far side
// echoes), half-closes and closes, UDP datagrams through connected and
// unconnected sockets (up to 3000 bytes, so in fragments), moves of the
// clock (keep-alive probes and their failure while the wire drops),
// packets dropped or repeated on the wire, the controller of each stack
// (the stack's own CUBIC and Reno, and the two BBR senders the tunnels of
// the outbounds install, paced on the manual clock), and a stack's close.
// Every packet a stack sends must parse, carry a correct checksum and fit
// the MTU; what comes back on a stream is what was written, in order;
// after a close, Read fails.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <memory>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/congestion/tcp.h"
#include "lib/netstack/fuzz/manual_clock.h"
#include "lib/netstack/internal.h"
#include "lib/netstack/packet.h"
#include "lib/netstack/tunnel.h"

using namespace zarvo;
using namespace zarvo::netstack;
namespace asio = boost::asio;

namespace {

constexpr uint32_t kMtu = 1280;

struct Flow {
  net::ConnPtr conn;
  bool failed = false, busy = false;
  uint64_t written = 0, read = 0;  // byte i is uint8_t(i * 7)
};

async::Task<void> Dial(TunnelStack* s, netip::AddrPort to, std::shared_ptr<Flow> f) {
  f->busy = true;
  const auto bg = async::Context::Background();
  auto c = co_await s->DialTCP(bg, {}, to);
  f->busy = false;
  if (!c) {
    f->failed = true;
    co_return;
  }
  f->conn = std::move(*c);
}

async::Task<void> Write(std::shared_ptr<Flow> f, size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((f->written + i) * 7);
  f->written += n;
  f->busy = true;
  auto w = co_await f->conn->Write(b);
  f->busy = false;
  if (!w) f->failed = true;
}

async::Task<void> Read(std::shared_ptr<Flow> f) {
  std::vector<uint8_t> b(4096);
  f->busy = true;
  auto r = co_await f->conn->Read(b);
  f->busy = false;
  if (!r) {
    f->failed = true;
    co_return;
  }
  for (size_t i = 0; i < *r; ++i)
    if (b[i] != static_cast<uint8_t>((f->read + i) * 7)) std::abort();
  f->read += *r;
  if (f->read > f->written) std::abort();
}

async::Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto r = co_await c->Read(b);
    if (!r || *r == 0) break;
    auto w = co_await c->Write(std::span(b).first(*r));
    if (!w) break;
  }
  c->Close();
}

async::Task<void> Accept(std::shared_ptr<net::Listener> l, asio::io_context* io) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    asio::co_spawn(*io, Echo(std::move(*c)), asio::detached);
  }
}

async::Task<void> EchoUdp(net::PacketConnPtr u) {
  std::vector<uint8_t> b(65536);
  for (;;) {
    auto r = co_await u->ReadFrom(b);
    if (!r) co_return;
    auto w = co_await u->WriteTo(std::span(b).first(r->size), r->from);
    if (!w) co_return;
  }
}

async::Task<void> SendUdp(net::PacketConnPtr u, size_t n, netip::AddrPort to, std::shared_ptr<int> back) {
  std::vector<uint8_t> b(n, 0x5a);
  auto w = co_await u->WriteTo(b, netip::Destination(to));
  if (!w) co_return;
  std::vector<uint8_t> in(65536);
  auto r = co_await u->ReadFrom(in);
  if (!r) co_return;
  if (r->size != n) std::abort();
  ++*back;
}

void CheckPacket(std::span<const uint8_t> p) {
  if (p.size() > kMtu) std::abort();
  auto ip = ParseIP(p);
  if (!ip || ip->total_len != p.size()) std::abort();
  if (ip->fragment) return;
  if (ip->proto == kProtoTCP || ip->proto == kProtoUDP) {
    if (TransportChecksum(ip->src, ip->dst, ip->proto, ip->Transport(p)) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kControllers[] = {"", "cubic", "reno", "bbr", "bbr3"};
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto ex = io.get_executor();
  auto make = [&](const char* v4, const char* v6, uint32_t seed, uint8_t cc) {
    TunnelStackOptions o;
    o.addresses = {*netip::ParsePrefix(v4), *netip::ParsePrefix(v6)};
    o.mtu = kMtu;
    o.congestion = kControllers[cc % std::size(kControllers)];
    // The second BBR draws its PROBE_BW start; a fixed sequence keeps a
    // run a function of its input.
    o.congestion_factory = congestion::NewTcpCongestion(o.congestion, [n = uint64_t{seed}]() mutable {
      n = n * 6364136223846793005ULL + 1442695040888963407ULL;
      return n >> 33;
    });
    o.executors = [ex] { return async::Executor(ex); };
    o.clock = clock;
    o.seed = seed;
    auto s = NewTunnelStack(o);
    if (!s) std::abort();
    (void)(*s)->Start();
    return std::move(*s);
  };
  auto a = make("10.0.0.1/32", "fd00::1/128", 1, data[0]);
  auto b = make("10.0.0.2/32", "fd00::2/128", 2, data[0] >> 2);
  auto listener = b->ListenTCP(*netip::ParseAddrPort("10.0.0.2:7"));
  auto listener6 = b->ListenTCP(*netip::ParseAddrPort("[fd00::2]:7"));
  auto udpEcho = b->ListenUDP(*netip::ParseAddrPort("0.0.0.0:9"));
  if (!listener || !listener6 || !udpEcho) std::abort();
  asio::co_spawn(io, Accept(*listener, &io), asio::detached);
  asio::co_spawn(io, Accept(*listener6, &io), asio::detached);
  asio::co_spawn(io, EchoUdp(*udpEcho), asio::detached);

  std::vector<std::shared_ptr<Flow>> flows;
  std::vector<net::PacketConnPtr> sockets;
  auto echoed = std::make_shared<int>(0);
  bool dropAB = false, dropBA = false, repeat = false, aClosed = false;
  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(65536));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<size_t> sizes(bufs.size());

  // Runs the coroutines and carries packets until nothing moves.
  auto pump = [&] {
    for (int round = 0; round < 1000; ++round) {
      size_t ran = io.poll();
      bool moved = false;
      for (int dir = 0; dir < 2; ++dir) {
        TunnelStack& from = dir ? *b : *a;
        TunnelStack& to = dir ? *a : *b;
        if ((dir ? false : aClosed) || TunnelQueued(from) == 0) continue;
        auto n = from.Read(spans, sizes, 0);
        if (!n) continue;
        moved = true;
        for (size_t i = 0; i < *n; ++i) {
          std::span<const uint8_t> p = std::span(bufs[i]).first(sizes[i]);
          CheckPacket(p);
          if (dir ? dropBA : dropAB) continue;
          std::span<const uint8_t> one[] = {p};
          (void)to.Write(one, 0);
          if (repeat) (void)to.Write(one, 0);
        }
      }
      io.restart();
      if (!moved && ran == 0) return;
    }
  };

  for (size_t i = 1; i + 2 <= size; i += 2) {
    const uint8_t op = data[i], arg = data[i + 1];
    switch (op % 9) {
      case 0: {
        if (flows.size() >= 16) break;
        auto f = std::make_shared<Flow>();
        flows.push_back(f);
        const uint16_t port = arg & 2 ? 8 : 7;  // 8: nobody listens
        netip::AddrPort to = arg & 1 ? netip::AddrPort(*netip::ParseAddr("fd00::2"), port)
                                     : netip::AddrPort(*netip::ParseAddr("10.0.0.2"), port);
        if (arg & 4)
          to = netip::AddrPort(*netip::ParseAddr("::ffff:10.0.0.2"), port);  // mapped: dialled as IPv4
        asio::co_spawn(io, Dial(a.get(), to, f), asio::detached);
        break;
      }
      case 1:
      case 2: {
        if (flows.empty()) break;
        auto& f = flows[arg % flows.size()];
        if (!f->conn || f->busy || f->failed) break;
        if (op % 9 == 1)
          asio::co_spawn(io, Write(f, size_t{arg} * 37 + 1), asio::detached);
        else
          asio::co_spawn(io, Read(f), asio::detached);
        break;
      }
      case 3: {
        if (flows.empty()) break;
        auto& f = flows[arg % flows.size()];
        if (!f->conn) break;
        if (arg & 1)
          f->conn->Close();
        else
          asio::co_spawn(
              io, [](net::ConnPtr c) -> async::Task<void> { (void)co_await c->CloseWrite(); }(f->conn),
              asio::detached);
        break;
      }
      case 4: {
        if (sockets.size() >= 8) break;
        const netip::AddrPort to = *netip::ParseAddrPort("10.0.0.2:9");
        auto u = arg & 1 ? a->DialUDP({}, to) : a->ListenUDP({});
        if (!u) break;
        sockets.push_back(*u);
        asio::co_spawn(io, SendUdp(*u, size_t{arg} * 12 + 1, to, echoed), asio::detached);
        break;
      }
      case 5:
      case 6: {  // time moves through every wake-up on the way
        const TcpTime end = clock->Now() + std::chrono::seconds(op % 9 == 5 ? arg : arg * 4);
        for (int k = 0; k < 10000; ++k) {
          auto w = clock->Next();
          if (!w || *w > end) break;
          clock->Set(*w);
          pump();
        }
        clock->Set(end);
        break;
      }
      case 7:
        dropAB = arg & 1;
        dropBA = arg & 2;
        repeat = arg & 4;
        break;
      case 8:
        if (arg == 0xff && !aClosed) {
          (void)a->Close();
          aClosed = true;
          std::span<uint8_t> one[] = {std::span(bufs[0])};
          size_t sz[1];
          if (a->Read(one, sz, 0)) std::abort();
        }
        break;
    }
    pump();
  }
  for (auto& f : flows)
    if (f->conn) f->conn->Close();
  for (auto& u : sockets) u->Close();
  (void)a->Close();
  (void)b->Close();
  pump();
  return 0;
}
