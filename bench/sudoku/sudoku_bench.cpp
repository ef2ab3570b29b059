// The Sudoku layers beside what they cost at least: the record layer against
// the bare AEAD on the same 64 KiB chunks, the grid codec against OpenSSL's
// base64 on 1 MiB, the packed downlink against the pure one, and one
// multiplex stream against the bare in-memory pipe.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/sudoku/crypto/record.h"
#include "engine/transport/sudoku/multiplex/session.h"
#include "engine/transport/sudoku/obfs/sudoku/packed.h"
#include "lib/crypto/aeads.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;

// Writes are kept (to be read back), reads replay them.
class LoopConn final : public net::Conn {
 public:
  explicit LoopConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    if (pos_ >= wire.size()) co_return Fail(errs::EOF_());
    const size_t n = std::min(b.size(), wire.size() - pos_);
    std::memcpy(b.data(), wire.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override {
    wire.insert(wire.end(), b.begin(), b.end());
    co_return b.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  void Reset() {
    wire.clear();
    pos_ = 0;
  }
  std::vector<uint8_t> wire;

 private:
  size_t pos_ = 0;
  net::Executor ex_;
};

void RunLoop(net::Task<void> t) {
  asio::io_context io;
  asio::co_spawn(io, std::move(t), asio::detached);
  io.run();
}

const char* Method(int i) { return i == 0 ? "chacha20-poly1305" : "aes-128-gcm"; }

net::Task<void> RecordLoop(benchmark::State* st, const char* method) {
  auto ex = co_await asio::this_coro::executor;
  auto loop = std::make_shared<LoopConn>(ex);
  auto w =
      *sudokucrypto::RecordConn::New(loop, method, std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2));
  auto r =
      *sudokucrypto::RecordConn::New(loop, method, std::vector<uint8_t>(32, 2), std::vector<uint8_t>(32, 1));
  std::vector<uint8_t> chunk(65536, 7), out(65536);
  for (auto _ : *st) {
    loop->Reset();
    (void)co_await w->Write(chunk);
    size_t got = 0;
    while (got < chunk.size()) {
      auto n = co_await r->Read(net::Bytes(out).subspan(got));
      if (!n) std::abort();
      got += *n;
    }
  }
  st->SetBytesProcessed(static_cast<int64_t>(st->iterations()) * 65536);
}

void BM_RecordWriteRead(benchmark::State& state) { RunLoop(RecordLoop(&state, Method(state.range(0)))); }
BENCHMARK(BM_RecordWriteRead)->Arg(0)->Arg(1);

// The bare AEAD on the same chunk, in records of the same size.
void BM_BareAeadSealOpen(benchmark::State& state) {
  std::vector<uint8_t> key(32, 1);
  auto aead = state.range(0) == 0 ? *crypto::NewChaCha20Poly1305(key)
                                  : *crypto::NewAesGcm(crypto::ConstBytes(key).first(16));
  std::vector<uint8_t> chunk(65536, 7), sealed(65536 + 64), out(65536);
  uint8_t nonce[12] = {};
  for (auto _ : state) {
    size_t done = 0;
    while (done < chunk.size()) {
      size_t n = std::min<size_t>(65507, chunk.size() - done);
      aead->Seal({sealed.data(), n + 16}, nonce, {chunk.data() + done, n}, {nonce, 12});
      if (!aead->Open({out.data() + done, n}, nonce, {sealed.data(), n + 16}, {nonce, 12})) std::abort();
      done += n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_BareAeadSealOpen)->Arg(0)->Arg(1);

const sudokuobfs::TablePtr& EntropyTable() {
  static const auto t = *sudokuobfs::NewTableWithCustom("bench", "prefer_entropy", "");
  return t;
}

// kind 0: the grid codec both ways; 1: the packed downlink both ways.
net::Task<void> CodecLoop(benchmark::State* st, int kind) {
  auto ex = co_await asio::this_coro::executor;
  auto loop = std::make_shared<LoopConn>(ex);
  net::ConnPtr w, r;
  if (kind == 0) {
    w = std::make_shared<sudokuobfs::Conn>(loop, EntropyTable(), 0, 0, false);
    r = std::make_shared<sudokuobfs::Conn>(loop, EntropyTable(), 0, 0, false);
  } else {
    w = std::make_shared<sudokuobfs::PackedConn>(loop, EntropyTable(), 0, 0);
    r = std::make_shared<sudokuobfs::PackedConn>(loop, EntropyTable(), 0, 0);
  }
  std::vector<uint8_t> data(1 << 20), out(1 << 20);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : *st) {
    loop->Reset();
    (void)co_await w->Write(data);
    size_t got = 0;
    while (got < data.size()) {
      auto n = co_await r->Read(net::Bytes(out).subspan(got));
      if (!n) std::abort();
      got += *n;
    }
  }
  st->SetBytesProcessed(static_cast<int64_t>(st->iterations()) << 20);
}

void BM_GridCodec(benchmark::State& state) { RunLoop(CodecLoop(&state, 0)); }
BENCHMARK(BM_GridCodec);
void BM_PackedDownlink(benchmark::State& state) { RunLoop(CodecLoop(&state, 1)); }
BENCHMARK(BM_PackedDownlink);

void BM_Base64(benchmark::State& state) {
  std::vector<uint8_t> data(1 << 20), enc((1 << 20) / 3 * 4 + 8), dec((1 << 20) + 8);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state) {
    int n = EVP_EncodeBlock(enc.data(), data.data(), static_cast<int>(data.size()));
    if (EVP_DecodeBlock(dec.data(), enc.data(), n) < 0) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_Base64);

// 64 MiB per iteration through one multiplex stream over an in-memory pipe,
// beside the bare pipe.
constexpr size_t kMuxBytes = 64 << 20;

net::Task<void> Sink(net::ConnPtr c, size_t total, std::shared_ptr<bool> done) {
  std::vector<uint8_t> buf(1 << 16);
  size_t got = 0;
  while (got < total) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  *done = true;
}

struct ConnPair {
  net::ConnPtr a, b;
};

net::Task<void> AcceptOne(std::shared_ptr<net::TcpListener> l, std::shared_ptr<net::ConnPtr> out) {
  auto c = co_await l->Accept();
  if (!c) std::abort();
  *out = *c;
}

// kind 0: the in-memory pipe (an unbuffered hand-over per write); 1: a
// loopback TCP connection.
net::Task<ConnPair> Transport(int kind) {
  auto ex = co_await asio::this_coro::executor;
  if (kind == 0) {
    auto p = net::deadline::Pipe(ex);
    co_return ConnPair{p.a, p.b};
  }
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!l) std::abort();
  std::shared_ptr<net::TcpListener> listener(std::move(*l));
  auto accepted = std::make_shared<net::ConnPtr>();
  asio::co_spawn(ex, AcceptOne(listener, accepted), asio::detached);
  auto a = co_await net::DialTcp(listener->Addr());
  if (!a) std::abort();
  while (!*accepted) co_await asio::post(ex, asio::use_awaitable);
  listener->Close();
  co_return ConnPair{*a, *accepted};
}

net::Task<void> MuxLoop(benchmark::State* st, bool mux, int kind) {
  auto ex = co_await asio::this_coro::executor;
  // Every engine loop has sockets and timers, so its io_context polls the
  // reactor between passes over its handlers. The session's keepalive timer
  // brings the reactor in; the bare pipe gets the same idle timer, so both
  // runs pay that poll.
  asio::steady_timer idle(ex, std::chrono::hours(1));
  idle.async_wait([](boost::system::error_code) {});
  auto pipe = co_await Transport(kind);
  net::ConnPtr w = pipe.a, r = pipe.b;
  std::shared_ptr<sudokumux::Session> cs, ss;
  if (mux) {
    cs = *sudokumux::Session::NewClientSession(pipe.a);
    ss = *sudokumux::Session::NewServerSession(pipe.b);
    std::vector<uint8_t> none;
    w = *co_await cs->OpenStream(none);
    auto a = co_await ss->AcceptStream();
    r = a->stream;
  }
  std::vector<uint8_t> chunk(1 << 16, 3);
  for (auto _ : *st) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ex, Sink(r, kMuxBytes, done), asio::detached);
    for (size_t sent = 0; sent < kMuxBytes; sent += chunk.size()) (void)co_await w->Write(chunk);
    while (!*done) co_await asio::post(ex, asio::use_awaitable);
  }
  st->SetBytesProcessed(static_cast<int64_t>(st->iterations() * kMuxBytes));
  idle.cancel();
  if (cs) cs->Close();
  if (ss) ss->Close();
  pipe.a->Close();
  pipe.b->Close();
}

void BM_MuxStream(benchmark::State& state) { RunLoop(MuxLoop(&state, true, 0)); }
BENCHMARK(BM_MuxStream)->Unit(benchmark::kMillisecond);
void BM_BarePipe(benchmark::State& state) { RunLoop(MuxLoop(&state, false, 0)); }
BENCHMARK(BM_BarePipe)->Unit(benchmark::kMillisecond);
// The same over loopback TCP, where the kernel buffers what each side writes.
void BM_MuxStreamTcp(benchmark::State& state) { RunLoop(MuxLoop(&state, true, 1)); }
BENCHMARK(BM_MuxStreamTcp)->Unit(benchmark::kMillisecond);
void BM_BareTcp(benchmark::State& state) { RunLoop(MuxLoop(&state, false, 1)); }
BENCHMARK(BM_BareTcp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
