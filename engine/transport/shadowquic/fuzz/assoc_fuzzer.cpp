// Datagrams and unidirectional streams into a fresh connection state per
// input (ended with the input's context, the connection staying open), on
// one real loopback QUIC connection per process: payloads for any ID,
// announcements for two associations, forgotten IDs, waits for
// announcements, closes, the send-ID space against a model, and raw
// datagrams and unidirectional streams from the peer. The bounds on what
// made-up IDs make the connection hold stay kept, waits end with the
// state, what an association reads came from one of its announced
// addresses, and nothing crashes or hangs.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <set>

#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "engine/transport/shadowquic/udp.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

using namespace zarvo;
using namespace zarvo::shadowquic;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  bool Empty() const { return n == 0; }
  uint8_t Byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t U16() {
    const uint8_t hi = Byte();
    return static_cast<uint16_t>(hi << 8 | Byte());
  }
  std::vector<uint8_t> Take(size_t want) {
    const size_t k = std::min(want, n);
    std::vector<uint8_t> out(p, p + k);
    p += k, n -= k;
    return out;
  }
};

socks5::Addr AddrOf(uint8_t b) {
  return socks5::ParseAddrToSocksAddr(netip::AddrPort(netip::Addr::V4({198, 51, 100, b}), 5353));
}

// The send-ID space as its contract states it.
struct IDModel {
  std::set<uint16_t> taken;
  uint16_t next = 0;
  std::optional<uint16_t> Alloc() {
    if (taken.size() == 65536) return std::nullopt;
    while (taken.contains(next)) ++next;
    taken.insert(next);
    return next++;
  }
};

net::Task<void> Yield() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

template <class T>
T Run(const net::Executor& ex, net::Task<T> t) {
  std::promise<T> done;
  async::Spawn(ex, [](net::Task<T> t, std::promise<T>* p) -> net::Task<void> {
    p->set_value(co_await std::move(t));
  }(std::move(t), &done));
  auto f = done.get_future();
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) __builtin_trap();
  return f.get();
}

net::Task<Result<std::shared_ptr<quicio::Connection>>> Dial(net::Executor ex, netip::AddrPort at) {
  auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = "sq.test";
  tls.alpn = std::vector<std::string>{"sq"};
  tls.insecure_skip_verify = true;
  quic::ConnectionConfig q;
  q.enable_datagrams = true;
  auto d = quicio::Dial(*pc, at, tls, q);
  co_return co_await std::move(d);
}

// The peer takes the streams the server's associations open, so their
// credit comes back as they close.
net::Task<void> Drain(std::shared_ptr<quicio::Connection> qc) {
  for (;;) {
    auto accept = qc->AcceptStream(true);
    auto s = co_await std::move(accept);
    if (!s) co_return;
    std::vector<uint8_t> buf(64);
    for (;;) {
      auto read = (*s)->Read(buf);
      if (!co_await std::move(read)) break;
    }
    (*s)->Close();
  }
}

struct World {
  async::Runtime rt{1};
  std::shared_ptr<quicio::Endpoint> ep;
  std::shared_ptr<quicio::Connection> client, server;

  World() {
    auto pc = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    if (!pc) std::abort();
    quic::EndpointConfig ec;
    ec.tls.certificates = {tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert()};
    ec.tls.alpn = {"sq"};
    ec.connection.enable_datagrams = true;
    ep = quicio::Endpoint::Listen(*pc, ec);
    client = *Run(rt.ExecutorAt(0), Dial(rt.ExecutorAt(0), ep->Addr()));
    server = *Run(rt.ExecutorAt(0), ep->Accept());
    async::Spawn(rt.ExecutorAt(0), Drain(client));
  }
};

struct Waits {
  size_t open = 0;     // waits not ended
  std::vector<std::pair<uint16_t, socks5::Addr>> resolved;
};

net::Task<void> Wait(std::shared_ptr<ConnState> st, uint16_t id, std::shared_ptr<Waits> w) {
  ++w->open;
  auto wait = st->WaitRecvTarget(id);
  auto t = co_await std::move(wait);
  --w->open;
  if (t) w->resolved.emplace_back(id, t->addr);
}

// Opened without waiting for credit: a peer out of streams sends none.
net::Task<void> RawStream(std::shared_ptr<quicio::Connection> qc, std::vector<uint8_t> bytes) {
  auto s = qc->OpenStream(false);
  if (!s) co_return;
  auto write = (*s)->Write(bytes);
  (void)co_await std::move(write);
  auto fin = (*s)->CloseWrite();
  (void)co_await std::move(fin);
}

// One input on the peers' connection (client the peer's end, server ours),
// everything on ex.
net::Task<int> OneInput(std::shared_ptr<quicio::Connection> client, std::shared_ptr<quicio::Connection> server,
                        net::Executor ex, Input in) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  auto st = ConnState::New(server, ctx);
  std::shared_ptr<Association> assoc[2];
  for (auto& a : assoc) {
    auto control = server->OpenStream(true);
    if (!control) __builtin_trap();
    a = Association::New(st, *control, Association::Mode::kDatagram);
    (void)a->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  }
  // Addresses each association was ever told about, and each ID.
  std::set<std::pair<int, std::vector<uint8_t>>> announcedTo;
  std::set<std::pair<uint16_t, std::vector<uint8_t>>> announcedFor;
  auto waits = std::make_shared<Waits>();
  IDModel model;
  std::vector<uint16_t> mine;  // send IDs taken through the connection state
  size_t burstBudget = 8192;

  for (int ops = 0; !in.Empty() && ops < 512; ++ops) {
    const uint8_t op = in.Byte() % 8;
    switch (op) {
      case 0: {  // one payload
        const uint16_t id = in.U16();
        const std::vector<uint8_t> payload(size_t{in.Byte()} * 64, 0x5A);
        st->FeedDatagram(id, payload);
        break;
      }
      case 1: {  // a burst of made-up IDs
        const uint16_t from = in.U16();
        // Each new unannounced ID costs a walk of those held, so an input
        // makes at most 8,192 of them to keep runs fast.
        const size_t count = std::min(size_t{in.Byte()} * 16, burstBudget);
        burstBudget -= count;
        const std::vector<uint8_t> payload(size_t{in.Byte()} * 16, 0xA5);
        for (size_t i = 0; i < count; ++i) st->FeedDatagram(static_cast<uint16_t>(from + i), payload);
        break;
      }
      case 2: {  // an announcement
        const uint8_t b = in.Byte();
        const uint16_t id = in.U16();
        const socks5::Addr addr = AddrOf(in.Byte());
        announcedTo.emplace(b & 1, addr.bytes());
        announcedFor.emplace(id, addr.bytes());
        st->StoreRecv(id, assoc[b & 1], addr);
        break;
      }
      case 3: {  // IDs forgotten, for either association or one that never was
        const uint8_t b = in.Byte();
        std::vector<uint16_t> ids(in.Byte() % 8);
        for (auto& id : ids) id = in.U16();
        const Association* who = b % 3 == 2 ? reinterpret_cast<const Association*>(&b) : assoc[b % 3].get();
        st->RemoveRecvIDs(who, ids);
        break;
      }
      case 4:  // a stream waiting for its ID's announcement
        async::Spawn(ex, Wait(st, in.U16(), waits));
        break;
      case 5:
        assoc[in.Byte() & 1]->Close();
        break;
      case 6: {  // send IDs: through the connection state and standalone, against the model
        const uint8_t b = in.Byte();
        if (b & 1) {
          auto got = st->AllocSendID();
          auto want = model.Alloc();
          if (got.has_value() != want.has_value() || (got && *got != *want)) __builtin_trap();
          if (got) mine.push_back(*got);
        } else if (!mine.empty()) {
          const uint16_t id = mine[b % mine.size()];
          st->ReleaseSendIDs({id, id});
          model.taken.erase(id);
          std::erase(mine, id);
        }
        if (!(b & 2)) break;
        // A fresh space: n taken, one of them released, then the rest of
        // the space in order, the released one after the wrap, then none.
        SendIDs ids;
        const size_t n = size_t{in.Byte()} * 257;
        for (size_t i = 0; i < n; ++i)
          if (ids.Alloc().value_or(0) != i) __builtin_trap();
        const uint16_t back = in.U16();
        ids.Release({back});
        for (size_t i = n; i < 65536; ++i)
          if (ids.Alloc().value_or(0) != i) __builtin_trap();
        if (back < n && ids.Alloc().value_or(uint16_t(back + 1)) != back) __builtin_trap();
        if (ids.Alloc()) __builtin_trap();
        break;
      }
      case 7: {  // from the peer: a raw datagram, or a raw unidirectional stream
        const uint8_t b = in.Byte();
        auto bytes = in.Take(size_t{in.Byte()} * 4);
        if (b & 1) {
          (void)client->SendDatagram(bytes);
        } else {
          async::Spawn(ex, RawStream(client, std::move(bytes)));
        }
        break;
      }
    }
    co_await Yield();
    // Spawned waits ran up to their first suspension: what is open waits.
    if (waits->open > kMaxWaitingStreams) __builtin_trap();
    if (st->PendingBytes() > kMaxPendingBytes || st->UnannouncedIDs() > kMaxUnannouncedIDs) __builtin_trap();
    for (int k = 0; k < 2; ++k) {
      std::vector<uint8_t> buf(64);
      for (size_t got = 0;; ++got) {
        if (got > kInputQueue) __builtin_trap();
        auto r = assoc[k]->ReadFrom(buf);
        auto d = co_await std::move(r);
        if (!d) break;
        auto from = AddrFromNetAddr(d->from);
        if (!from || !announcedTo.contains({k, from->bytes()})) __builtin_trap();
      }
    }
    for (const auto& [id, addr] : waits->resolved)
      if (!announcedFor.contains({id, addr.bytes()})) __builtin_trap();
    waits->resolved.clear();
  }
  // The state's end ends every wait and both associations; the
  // connection stays.
  cancel();
  for (int i = 0; waits->open > 0; ++i) {
    if (i > 1000) __builtin_trap();
    co_await Yield();
  }
  std::vector<uint8_t> buf(8);
  for (auto& a : assoc) {
    (void)a->SetReadDeadline(std::nullopt);
    auto r = a->ReadFrom(buf);
    auto end = co_await std::move(r);
    if (end || !Is(end.error(), errs::Closed())) __builtin_trap();
  }
  co_return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  (void)Run(w->rt.ExecutorAt(0), OneInput(w->client, w->server, w->rt.ExecutorAt(0), Input{data, size}));
  if (w->client->CloseError() || w->server->CloseError()) __builtin_trap();
  return 0;
}
