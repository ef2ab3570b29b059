// The VLESS encryption layer: 1 MiB written and read through a pair of
// record connections (8 KiB records, AES-256-GCM) over an in-memory stream
// pair (and over loopback TCP beside the bare socket), beside the bare
// lib/crypto AES-256-GCM seal and open of the same records; and a 1-RTT
// handshake with one X25519 relay beside the bare X25519 and ML-KEM-768
// operations it performs.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "lib/crypto/aeads.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/x25519.h"

namespace {

using namespace zarvo;
using net::Task;

constexpr size_t kRecord = 8192;
constexpr size_t kTotal = 1 << 20;

// An in-memory stream pair with a buffer in each direction (one loop): a
// write appends and wakes the reader; a read takes what is there or waits.
// The engine's own pipe has no buffer, and the handshake's hellos cross.
class MemPipe final : public net::Conn {
 public:
  struct Side {
    std::vector<uint8_t> data;
    size_t at = 0;
    std::optional<boost::asio::steady_timer> waiter;
    bool closed = false;
  };
  MemPipe(net::Executor ex, std::shared_ptr<Side> in, std::shared_ptr<Side> out)
      : ex_(std::move(ex)), in_(std::move(in)), out_(std::move(out)) {}
  static std::pair<net::ConnPtr, net::ConnPtr> Pair(net::Executor ex) {
    auto a = std::make_shared<Side>(), b = std::make_shared<Side>();
    return {std::make_shared<MemPipe>(ex, a, b), std::make_shared<MemPipe>(ex, b, a)};
  }
  Task<Result<size_t>> Read(net::Bytes buf) override {
    while (in_->at == in_->data.size()) {
      if (in_->closed) co_return Fail(errs::EOF_());
      in_->waiter.emplace(ex_, boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await in_->waiter->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    const size_t n = std::min(buf.size(), in_->data.size() - in_->at);
    std::memcpy(buf.data(), in_->data.data() + in_->at, n);
    in_->at += n;
    if (in_->at == in_->data.size()) {
      in_->data.clear();
      in_->at = 0;
    }
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (out_->closed) co_return Fail(errs::Closed());
    out_->data.insert(out_->data.end(), buf.begin(), buf.end());
    if (out_->waiter) out_->waiter->cancel();
    co_return buf.size();
  }
  void Close() override {
    for (auto* s : {in_.get(), out_.get()}) {
      s->closed = true;
      if (s->waiter) s->waiter->cancel();
    }
  }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  net::Executor ex_;
  std::shared_ptr<Side> in_, out_;
};

struct Instances {
  std::shared_ptr<encryption::ClientInstance> client;
  std::shared_ptr<encryption::ServerInstance> server;
};

// Native mode, 1-RTT, one X25519 relay (fixed keys), the least padding and
// no gaps: the default padding sleeps up to 111 ms between fragments.
Instances MakeInstances() {
  std::array<uint8_t, 32> priv{};
  priv.fill(0x42);
  const std::string s = text::RawURLEncoding.EncodeToString(priv),
                    c = text::RawURLEncoding.EncodeToString(crypto::X25519PublicKey(priv));
  auto sv = encryption::NewServer("mlkem768x25519plus.native.600s.100-35-35." + s);
  auto cl = encryption::NewClient("mlkem768x25519plus.native.1rtt.100-35-35." + c);
  if (!sv || !*sv || !cl || !*cl) std::abort();
  (*cl)->useAES = true;
  return {*cl, *sv};
}

struct ConnPair {
  std::shared_ptr<encryption::CommonConn> client, server;
};

// A loopback TCP connection: *a dialled, *b accepted.
Task<void> Connect(net::ConnPtr* a, net::ConnPtr* b) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto l =
      net::TcpListener::Listen(co_await boost::asio::this_coro::executor, {netip::Addr::V4Loopback(), 0});
  if (!l) std::abort();
  auto accept = (*l)->Accept();
  const auto addr = (*l)->Addr();
  auto dial = net::DialTcp(addr);
  auto [accepted, dialled] = co_await (std::move(accept) && std::move(dial));
  (*l)->Close();
  if (!accepted || !dialled) std::abort();
  *a = *dialled;
  *b = *accepted;
}

// Both handshakes and one byte from the client: the server's handshake ends
// only with the client's padding, which leaves with its first write. Over
// the in-memory pipe, or over loopback TCP.
Task<void> Handshake(Instances in, ConnPair* out, bool loopback) {
  using namespace boost::asio::experimental::awaitable_operators;
  net::ConnPtr a, b;
  if (loopback) {
    co_await Connect(&a, &b);
  } else {
    std::tie(a, b) = MemPipe::Pair(co_await boost::asio::this_coro::executor);
  }
  auto serve = [](Instances in, net::ConnPtr c, ConnPair* out) -> Task<void> {
    auto hs = in.server->Handshake(async::Context::Background(), c);
    auto r = co_await std::move(hs);
    if (!r) std::abort();
    out->server = *r;
    std::array<uint8_t, 1> one{};
    if (auto n = co_await (*r)->Read(one); !n) std::abort();
  }(in, b, out);
  auto dial = [](Instances in, net::ConnPtr c, ConnPair* out) -> Task<void> {
    auto hs = in.client->Handshake(async::Context::Background(), c);
    auto r = co_await std::move(hs);
    if (!r) std::abort();
    out->client = *r;
    const uint8_t one[] = {1};
    if (auto w = co_await (*r)->Write(one); !w) std::abort();
  }(in, a, out);
  co_await (std::move(serve) && std::move(dial));
}

Task<void> Transfer(ConnPair c, size_t total) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto writer = [](std::shared_ptr<encryption::CommonConn> w, size_t total) -> Task<void> {
    std::vector<uint8_t> block(kRecord, 'x');
    for (size_t sent = 0; sent < total; sent += kRecord)
      if (auto r = co_await w->Write(block); !r) std::abort();
  }(c.client, total);
  auto reader = [](std::shared_ptr<encryption::CommonConn> r, size_t total) -> Task<void> {
    std::vector<uint8_t> buf(kRecord);
    for (size_t got = 0; got < total;) {
      auto n = co_await r->Read(buf);
      if (!n) std::abort();
      got += *n;
    }
  }(c.server, total);
  co_await (std::move(writer) && std::move(reader));
}

// state.range(0): 1 over loopback TCP, 0 over the in-memory pipe.
void BM_CommonConnWriteRead(benchmark::State& state) {
  boost::asio::io_context io;
  ConnPair conns;
  boost::asio::co_spawn(io, Handshake(MakeInstances(), &conns, state.range(0) != 0), boost::asio::detached);
  io.run();
  for (auto _ : state) {
    io.restart();
    boost::asio::co_spawn(io, Transfer(conns, kTotal), boost::asio::detached);
    io.run();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The same bytes as the records (header, 8 KiB, tag) through the same
// kind of loopback connection without the layer: what the socket costs.
Task<void> PlainTransfer(net::ConnPtr w, net::ConnPtr r, size_t total) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto writer = [](net::ConnPtr w, size_t total) -> Task<void> {
    std::vector<uint8_t> block(kRecord + 5 + 16, 'x');
    for (size_t sent = 0; sent < total; sent += kRecord)
      if (auto n = co_await w->Write(block); !n) std::abort();
  }(w, total);
  auto reader = [](net::ConnPtr r, size_t total) -> Task<void> {
    std::vector<uint8_t> buf(kRecord + 5 + 16);
    const size_t want = total / kRecord * buf.size();
    for (size_t got = 0; got < want;) {
      auto n = co_await r->Read(buf);
      if (!n) std::abort();
      got += *n;
    }
  }(r, total);
  co_await (std::move(writer) && std::move(reader));
}

void BM_LoopbackTransferOnly(benchmark::State& state) {
  boost::asio::io_context io;
  net::ConnPtr a, b;
  boost::asio::co_spawn(io, Connect(&a, &b), boost::asio::detached);
  io.run();
  for (auto _ : state) {
    io.restart();
    boost::asio::co_spawn(io, PlainTransfer(a, b, kTotal), boost::asio::detached);
    io.run();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// The same records sealed and opened with the bare AEAD: 5-byte header as
// additional data, a counter nonce.
void BM_BareAes256GcmRecords(benchmark::State& state) {
  auto aead = std::move(*crypto::NewAesGcm(std::vector<uint8_t>(32, 1)));
  std::vector<uint8_t> payload(kRecord, 'x'), sealed(kRecord + 16), opened(kRecord);
  std::array<uint8_t, 12> nonce{};
  std::array<uint8_t, 5> header = {0x17, 0x03, 0x03, 0x20, 0x10};
  uint64_t counter = 0;
  for (auto _ : state) {
    for (size_t done = 0; done < kTotal; done += kRecord) {
      ++counter;
      for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
      aead->Seal(sealed, nonce, payload, header);
      if (!aead->Open(opened, nonce, sealed, header)) std::abort();
      benchmark::DoNotOptimize(opened.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

void BM_Handshake1Rtt(benchmark::State& state) {
  const Instances in = MakeInstances();
  for (auto _ : state) {
    boost::asio::io_context io;
    ConnPair conns;
    boost::asio::co_spawn(io, Handshake(in, &conns, false), boost::asio::detached);
    io.run();
    benchmark::DoNotOptimize(conns.client.get());
  }
}

// The loopback connection and the one byte alone: the part of the timed
// handshake that is not the layer's.
Task<void> ConnectAndOneByte() {
  using namespace boost::asio::experimental::awaitable_operators;
  net::ConnPtr a, b;
  co_await Connect(&a, &b);
  const uint8_t one[] = {1};
  std::array<uint8_t, 1> got{};
  auto write = a->Write(one);
  auto read = b->Read(got);
  auto [w, n] = co_await (std::move(write) && std::move(read));
  if (!w || !n) std::abort();
  a->Close();
  b->Close();
}

void BM_LoopbackConnectOnly(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, ConnectAndOneByte(), boost::asio::detached);
    io.run();
  }
}

// What that handshake computes: the client's relay key pair and secret,
// its ephemeral ML-KEM-768 and X25519 keys, the server's relay secret, its
// encapsulation and X25519 share, and the client's decapsulation and
// X25519 secret.
void BM_BareHandshakeOperations(benchmark::State& state) {
  std::array<uint8_t, 32> relay{};
  relay.fill(0x42);
  const auto relayPub = crypto::X25519PublicKey(relay);
  for (auto _ : state) {
    auto rpriv = crypto::X25519NewPrivateKey();
    auto rpub = crypto::X25519PublicKey(rpriv);
    auto rs = crypto::X25519SharedSecret(rpriv, relayPub);
    auto dk = crypto::MlKem768DecapsulationKey::Generate();
    auto xpriv = crypto::X25519NewPrivateKey();
    auto xpub = crypto::X25519PublicKey(xpriv);
    auto srs = crypto::X25519SharedSecret(relay, rpub);
    auto ek = crypto::MlKem768EncapsulationKey::New(dk.EncapsulationKey().Bytes());
    auto enc = ek->Encapsulate();
    auto spriv = crypto::X25519NewPrivateKey();
    auto spub = crypto::X25519PublicKey(spriv);
    auto sxk = crypto::X25519SharedSecret(spriv, xpub);
    auto mk = dk.Decapsulate(enc.ciphertext);
    auto cxk = crypto::X25519SharedSecret(xpriv, spub);
    benchmark::DoNotOptimize(rs);
    benchmark::DoNotOptimize(srs);
    benchmark::DoNotOptimize(sxk);
    benchmark::DoNotOptimize(mk);
    benchmark::DoNotOptimize(cxk);
  }
}

}  // namespace

BENCHMARK(BM_CommonConnWriteRead)->Arg(0)->Arg(1);
BENCHMARK(BM_BareAes256GcmRecords);
BENCHMARK(BM_LoopbackTransferOnly);
BENCHMARK(BM_Handshake1Rtt);
BENCHMARK(BM_BareHandshakeOperations);
BENCHMARK(BM_LoopbackConnectOnly);
BENCHMARK_MAIN();
