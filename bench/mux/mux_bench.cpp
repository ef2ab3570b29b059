// One download stream through each multiplexer (smux, yamux, h2mux) over
// our Shadowsocks pair (aes-128-gcm) on loopback TCP, beside the bare pair:
// the server end writes, the client end reads, each end on a thread of its
// own as the two processes would be.
#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "engine/transport/singmux/session.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;

// What one iteration moves, and the writer's block (the relay reads a
// socket into 256 KiB blocks).
constexpr size_t kRound = 64 << 20;
constexpr size_t kBlock = 256 << 10;

template <class T>
T On(const net::Executor& ex, net::Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

struct Ends {
  net::ConnPtr writer, reader;  // the server's end, the client's
  singmux::SessionPtr server, client;
};

net::Task<Result<net::ConnPtr>> OpenAndPoke(singmux::SessionPtr s) {
  auto st = co_await s->Open();
  if (!st) co_return st;
  // The stream announces itself with its first bytes.
  const uint8_t one = 1;
  net::ConstBytes poke(&one, 1);
  if (auto w = co_await (*st)->Write(poke); !w) co_return Fail(w.error());
  co_return st;
}

net::Task<Result<net::ConnPtr>> AcceptAndRead(singmux::SessionPtr s) {
  auto st = co_await s->Accept();
  if (!st) co_return st;
  uint8_t one = 0;
  net::Bytes poke(&one, 1);
  if (auto r = co_await net::ReadFull(*st, poke); !r) co_return Fail(r.error());
  co_return st;
}

// mode < 0: the bare pair; else the protocol's session over it.
Result<Ends> Connect(async::Runtime& rt, int mode) {
  auto sx = rt.ExecutorAt(0), cx = rt.ExecutorAt(1);
  auto l = net::TcpListener::Listen(sx, {netip::Addr::V4Loopback(), 0});
  if (!l) return Fail(l.error());
  auto accept = asio::co_spawn(sx, (*l)->Accept(), asio::use_future);
  auto dialed = On(cx, net::DialTcp((*l)->Addr()));
  auto accepted = accept.get();
  if (!dialed) return Fail(dialed.error());
  if (!accepted) return Fail(accepted.error());
  auto cipher = shadowaead::AESGCM(std::vector<uint8_t>(16, 7));
  if (!cipher) return Fail(cipher.error());
  Ends e;
  e.writer = std::make_shared<shadowaead::Conn>(*accepted, *cipher);
  e.reader = std::make_shared<shadowaead::Conn>(*dialed, *cipher);
  if (mode < 0) return e;
  const auto p = static_cast<singmux::Protocol>(mode);
  auto cs = On(cx, [](net::ConnPtr c, singmux::Protocol p) -> net::Task<Result<singmux::SessionPtr>> {
    co_return singmux::NewClientSession(c, p);
  }(e.reader, p));
  auto ss = On(sx, [](net::ConnPtr c, singmux::Protocol p) -> net::Task<Result<singmux::SessionPtr>> {
    co_return singmux::NewServerSession(c, p);
  }(e.writer, p));
  if (!cs) return Fail(cs.error());
  if (!ss) return Fail(ss.error());
  e.client = *cs;
  e.server = *ss;
  auto in = asio::co_spawn(sx, AcceptAndRead(e.server), asio::use_future);
  auto out = On(cx, OpenAndPoke(e.client));
  auto got = in.get();
  if (!out) return Fail(out.error());
  if (!got) return Fail(got.error());
  e.reader = *out;
  e.writer = *got;
  return e;
}

net::Task<Result<void>> WriteRound(net::ConnPtr c) {
  std::vector<uint8_t> block(kBlock, 0x5a);
  for (size_t done = 0; done < kRound; done += kBlock)
    if (auto w = co_await c->Write(block); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

net::Task<Result<void>> ReadRound(net::ConnPtr c) {
  std::vector<uint8_t> buf(kBlock);
  for (size_t done = 0; done < kRound;) {
    net::Bytes room = net::Bytes(buf).first(std::min(buf.size(), kRound - done));
    auto n = co_await c->Read(room);
    if (!n) co_return Fail(n.error());
    done += *n;
  }
  co_return Result<void>{};
}

net::Task<void> CloseOn(net::ConnPtr c) {
  c->Close();
  co_return;
}

void Download(benchmark::State& state, int mode) {
  async::Runtime rt(2);
  auto e = Connect(rt, mode);
  if (!e) {
    state.SkipWithError(e.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto read = asio::co_spawn(rt.ExecutorAt(1), ReadRound(e->reader), asio::use_future);
    auto w = On(rt.ExecutorAt(0), WriteRound(e->writer));
    auto r = read.get();
    if (!w || !r) {
      state.SkipWithError((!w ? w.error() : r.error()).Text().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRound));
  On(rt.ExecutorAt(0), CloseOn(e->writer));
  On(rt.ExecutorAt(1), CloseOn(e->reader));
  if (e->server) e->server->Close();
  if (e->client) e->client->Close();
  rt.Stop();
}

void BM_BarePair(benchmark::State& state) { Download(state, -1); }
// 0: h2mux, 1: smux, 2: yamux (the multiplex protocol's numbers).
void BM_OneStream(benchmark::State& state) { Download(state, static_cast<int>(state.range(0))); }

BENCHMARK(BM_BarePair)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneStream)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
