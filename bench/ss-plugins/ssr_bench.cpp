// ShadowsocksR beside plain Shadowsocks: 1 MiB written and 1 MiB read
// through tls1.2_ticket_auth + rc4-md5 + auth_chain_a, and through the
// rc4-md5 stream framing alone, over a connection that drops what is
// written and replays a server's bytes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/ssr/obfs/obfs.h"
#include "engine/transport/ssr/protocol/protocol.h"
#include "engine/transport/ssr/tools/tests/testutil.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;
using V = std::vector<uint8_t>;

constexpr size_t kTotal = 1 << 20;
constexpr size_t kWrite = 16384;
constexpr const char* kPassword = "bench";

class SsrBenchConn final : public net::Conn {
 public:
  explicit SsrBenchConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    if (pos_ >= wire.size()) co_return Fail(errs::EOF_());
    const size_t n = std::min(b.size(), wire.size() - pos_);
    std::memcpy(b.data(), wire.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (record) written.insert(written.end(), b.begin(), b.end());
    co_return b.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  void Replay(V w) {
    wire = std::move(w);
    pos_ = 0;
  }

  V wire, written;
  bool record = false;

 private:
  size_t pos_ = 0;
  net::Executor ex_;
};

void RunLoop(net::Task<void> (*body)(benchmark::State*, net::Executor), benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, body(&state, io.get_executor()), asio::detached);
  io.run();
}

// The rc4-md5 stream a server sends: its IV, then the payload encrypted.
V Rc4Stream(const shadowsocks::core::StreamCipher& c, V plain) {
  const V iv(16, 0x5A);
  auto s = *c.Encrypter(iv);
  s->XorKeyStream(plain, plain);
  V out(iv.size() + plain.size());
  std::copy(iv.begin(), iv.end(), out.begin());
  std::copy(plain.begin(), plain.end(), out.begin() + static_cast<ptrdiff_t>(iv.size()));
  return out;
}

V Records(net::ConstBytes b) {
  V out;
  out.reserve(b.size() + (b.size() / 4096 + 1) * 5);
  while (!b.empty()) {
    const size_t n = std::min<size_t>(b.size(), 4096);
    for (uint8_t h :
         {uint8_t{0x17}, uint8_t{0x03}, uint8_t{0x03}, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)})
      out.push_back(h);
    out.insert(out.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
    b = b.subspan(n);
  }
  return out;
}

// Reads until kTotal bytes came out of c.
net::Task<Result<void>> Drain(net::ConnPtr c, V* buf) {
  size_t got = 0;
  while (got < kTotal) {
    auto n = co_await c->Read(*buf);
    if (!n) co_return Fail(n.error());
    got += *n;
  }
  co_return Result<void>{};
}

net::Task<Result<void>> Pump(net::ConnPtr c, const V* payload) {
  for (size_t at = 0; at < kTotal; at += kWrite) {
    auto w = co_await c->Write(net::ConstBytes(payload->data() + at, kWrite));
    if (!w) co_return Fail(w.error());
  }
  co_return Result<void>{};
}

net::Task<void> StreamLoop(benchmark::State* st, net::Executor ex) {
  benchmark::State& state = *st;
  auto cipher = std::static_pointer_cast<const shadowsocks::core::StreamCipher>(
      *shadowsocks::core::PickCipher("rc4-md5", {}, kPassword));
  const V payload(kTotal, 0x61);
  const V wire = Rc4Stream(*cipher, payload);
  V buf(32768);
  for (auto _ : state) {
    state.PauseTiming();
    auto below = std::make_shared<SsrBenchConn>(ex);
    below->Replay(wire);
    net::ConnPtr c = cipher->StreamConn(below);
    state.ResumeTiming();
    auto w = co_await Pump(c, &payload);
    auto r = co_await Drain(c, &buf);
    if (!w || !r) state.SkipWithError("stream framing failed");
  }
}

net::Task<void> SsrLoop(benchmark::State* st, net::Executor ex) {
  benchmark::State& state = *st;
  auto cipher = std::static_pointer_cast<const shadowsocks::core::StreamCipher>(
      *shadowsocks::core::PickCipher("rc4-md5", {}, kPassword));
  const V key = cipher->Key();
  const V payload(kTotal, 0x61);
  const V addr = {1, 127, 0, 0, 1, 0, 80};
  V buf(32768);
  for (auto _ : state) {
    state.PauseTiming();
    // A connection set up to the end of the handshake; the server's
    // answer stream is made from the client's first packet.
    auto rnd = std::make_shared<ssr::testutil::FixedSources>();
    auto below = std::make_shared<SsrBenchConn>(ex);
    auto obfs = ssr::obfs::PickObfs("tls1.2_ticket_auth", {"example.com", 443, key, 16, "", rnd});
    auto proto = ssr::protocol::PickProtocol("auth_chain_a", {key, obfs->second, "", rnd});
    net::ConnPtr o = obfs->first->StreamConn(below);
    net::ConnPtr s = cipher->StreamConn(o);
    const V iv = *static_cast<shadowstream::Conn*>(s.get())->ObtainWriteIV();
    net::ConnPtr top = (*proto)->StreamConn(s, iv);
    below->record = true;
    (void)co_await top->Write(addr);
    V hmac_key = key;
    hmac_key.insert(hmac_key.end(), below->written.begin() + 44, below->written.begin() + 76);
    V answer(76, 0x33);
    auto m1 = ssr::tools::HmacSHA1(hmac_key, net::ConstBytes(answer.data() + 11, 22));
    std::copy_n(m1.begin(), 10, answer.begin() + 33);
    auto m2 = ssr::tools::HmacSHA1(hmac_key, net::ConstBytes(answer.data(), 66));
    std::copy_n(m2.begin(), 10, answer.begin() + 66);
    below->written.clear();
    below->Replay(answer);
    (void)co_await o->Read(buf);  // the answer, then the end of this replay
    // The held bytes: records of the client IV and the encrypted packets.
    V client;
    for (size_t at = 43; at + 5 <= below->written.size();) {
      const size_t n = ssr::tools::BE16(&below->written[at + 3]);
      client.insert(client.end(), below->written.begin() + static_cast<ptrdiff_t>(at + 5),
                    below->written.begin() + static_cast<ptrdiff_t>(at + 5 + n));
      at += 5 + n;
    }
    V first(client.begin() + 16, client.begin() + 16 + 36);
    auto dec = *cipher->Decrypter(net::ConstBytes(client.data(), 16));
    dec->XorKeyStream(first, first);
    ssr::testutil::ChainServer server(key, iv, first);
    V plain;
    V data(2 + payload.size(), 0);  // two leading bytes the client drops
    std::copy(payload.begin(), payload.end(), data.begin() + 2);
    for (size_t at = 0; at < data.size(); at += 2800) {
      const size_t n = std::min<size_t>(2800, data.size() - at);
      V pkt = server.Packet(
          V(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n)), n);
      plain.insert(plain.end(), pkt.begin(), pkt.end());
    }
    below->record = false;
    below->Replay(Records(Rc4Stream(*cipher, std::move(plain))));
    state.ResumeTiming();
    auto w = co_await Pump(top, &payload);
    auto r = co_await Drain(top, &buf);
    if (!w || !r) state.SkipWithError(r ? "ssr write failed" : r.error().Text().c_str());
  }
}

void BM_StreamFramingRc4Md5(benchmark::State& state) {
  RunLoop(StreamLoop, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kTotal));
}

void BM_SsrTicketRc4Md5AuthChainA(benchmark::State& state) {
  RunLoop(SsrLoop, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kTotal));
}

BENCHMARK(BM_StreamFramingRc4Md5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsrTicketRc4Md5AuthChainA)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
