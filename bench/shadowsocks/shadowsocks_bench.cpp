// One full AEAD chunk (16,383 bytes) sealed and opened through the
// Shadowsocks framing, beside the bare lib/crypto AEAD on the same bytes.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "lib/crypto/aeads.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;
constexpr size_t kChunk = shadowaead::kPayloadSizeMask;
// Sealed ahead for the reading side: about 260 KB, cache-warm as the bytes
// of a socket read are.
constexpr size_t kChunks = 16;

// A connection that drops what is written and replays a fixed wire.
class BenchConn final : public net::Conn {
 public:
  explicit BenchConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override {
    if (pos_ >= wire.size()) co_return Fail(errs::EOF_());
    const size_t n = std::min(b.size(), wire.size() - pos_);
    std::memcpy(b.data(), wire.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  void Rewind() { pos_ = 0; }
  std::vector<uint8_t> wire;

 private:
  size_t pos_ = 0;
  net::Executor ex_;
};

shadowaead::CipherPtr CipherOf(int which) {
  return which == 0 ? *shadowaead::AESGCM(std::vector<uint8_t>(16, 1))
                    : *shadowaead::Chacha20Poly1305(std::vector<uint8_t>(32, 1));
}

// Runs the measuring coroutine body(state, executor) to its end.
void RunLoop(net::Task<void> (*body)(benchmark::State*, net::Executor), benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, body(&state, io.get_executor()), asio::detached);
  io.run();
}

net::Task<void> SealLoop(benchmark::State* st, net::Executor ex) {
  benchmark::State& state = *st;
  const std::vector<uint8_t> payload(kChunk, 0x61);
  auto conn = std::make_shared<BenchConn>(ex);
  auto aead = *CipherOf(static_cast<int>(state.range(0)))->Encrypter(std::vector<uint8_t>(16, 2));
  shadowaead::Writer w(conn, std::move(aead));
  for (auto _ : state) {
    auto r = co_await w.Write(payload);
    benchmark::DoNotOptimize(r);
  }
}

void BM_FramingSeal(benchmark::State& state) {
  RunLoop(SealLoop, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

net::Task<void> OpenLoop(benchmark::State* st, net::Executor ex) {
  benchmark::State& state = *st;
  auto cipher = CipherOf(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> salt(16, 2), payload(kChunk, 0x61);
  auto conn = std::make_shared<BenchConn>(ex);
  {
    // The wire of kChunks chunks, sealed by a writer into a capture.
    auto aead = *cipher->Encrypter(salt);
    std::vector<uint8_t> nonce(aead->NonceSize());
    std::vector<uint8_t> out;
    for (size_t i = 0; i < kChunks; ++i) {
      const uint8_t len[2] = {kChunk >> 8, kChunk & 0xff};
      std::vector<uint8_t> a(2 + 16), b(kChunk + 16);
      aead->Seal(a, nonce, len, {});
      shadowaead::Increment(nonce);
      aead->Seal(b, nonce, payload, {});
      shadowaead::Increment(nonce);
      out.insert(out.end(), a.begin(), a.end());
      out.insert(out.end(), b.begin(), b.end());
    }
    conn->wire = std::move(out);
  }
  std::vector<uint8_t> buf(kChunk + 16);
  auto reader = std::make_unique<shadowaead::Reader>(conn, *cipher->Decrypter(salt));
  size_t n = 0;
  for (auto _ : state) {
    if (n++ == kChunks) {
      state.PauseTiming();
      conn->Rewind();
      reader = std::make_unique<shadowaead::Reader>(conn, *cipher->Decrypter(salt));
      n = 1;
      state.ResumeTiming();
    }
    auto r = co_await reader->Read(buf);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}

void BM_FramingOpen(benchmark::State& state) {
  RunLoop(OpenLoop, state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

std::unique_ptr<crypto::Aead> BareOf(int which) {
  return which == 0 ? std::move(*crypto::NewAesGcm(std::vector<uint8_t>(16, 1)))
                    : std::move(*crypto::NewChaCha20Poly1305(std::vector<uint8_t>(32, 1)));
}

// range(1) == 1: the chunk's two AEAD calls (the 2-byte length, then the
// payload), the AEAD work the framing cannot avoid; 0: the payload alone.
void BM_BareSeal(benchmark::State& state) {
  auto aead = BareOf(static_cast<int>(state.range(0)));
  const bool with_length = state.range(1) == 1;
  std::vector<uint8_t> payload(kChunk, 0x61), out(kChunk + 16), nonce(12), len(2 + 16);
  const uint8_t field[2] = {kChunk >> 8, kChunk & 0xff};
  for (auto _ : state) {
    if (with_length) aead->Seal(len, nonce, field, {});
    aead->Seal(out, nonce, payload, {});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_BareOpen(benchmark::State& state) {
  auto aead = BareOf(static_cast<int>(state.range(0)));
  const bool with_length = state.range(1) == 1;
  std::vector<uint8_t> payload(kChunk, 0x61), sealed(kChunk + 16), out(kChunk), nonce(12), len(2 + 16),
      field(2);
  aead->Seal(sealed, nonce, payload, {});
  aead->Seal(len, nonce, field, {});
  for (auto _ : state) {
    if (with_length) {
      auto h = aead->Open(field, nonce, len, {});
      benchmark::DoNotOptimize(h);
    }
    auto r = aead->Open(out, nonce, sealed, {});
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// The copy that the in-memory connection's read makes of one sealed chunk
// (a socket read copies the same bytes), for reading the open figures.
void BM_ReadCopy(benchmark::State& state) {
  std::vector<uint8_t> src(kChunk + 2 + 32), dst(kChunk + 2 + 32);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

// 0: aes-128-gcm, 1: chacha20-ietf-poly1305.
BENCHMARK(BM_FramingSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_BareSeal)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_FramingOpen)->Arg(0)->Arg(1);
BENCHMARK(BM_BareOpen)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_ReadCopy);

}  // namespace

BENCHMARK_MAIN();
