// What the ShadowsocksR plugin tests share: sources whose draws the test
// decides, and a connection that records every write and hands out
// scripted reads.
#pragma once

#include <array>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/transport/ssr/tools/tools.h"
#include "lib/crypto/rc4.h"
#include "tests/support/coro.h"

namespace zarvo::ssr::testutil {

// Pseudo-random draws come from `draws` while it lasts, then from a
// xorshift128+ with a fixed seed; the cryptographic source counts bytes
// up from `fill_start`; the clock stands still.
class FixedSources final : public tools::Sources {
 public:
  FixedSources() {
    gen_.s0 = 0x0123456789ABCDEFull;
    gen_.s1 = 0xFEDCBA9876543210ull;
  }
  uint64_t Uint64() override {
    if (!draws.empty()) {
      uint64_t v = draws.front();
      draws.pop_front();
      return v;
    }
    return gen_.Next();
  }
  void Fill(net::Bytes out) override {
    for (auto& b : out) b = fill_next++;
  }
  int64_t Now() override { return now; }

  std::deque<uint64_t> draws;
  uint8_t fill_next = 0x40;
  int64_t now = 1700000000;

 private:
  tools::XorShift128Plus gen_;
};

// Records each Write as one entry; each Read hands out the next scripted
// chunk (what does not fit stays for the next read), then the end of the
// stream. A reader and a writer may use it from two threads.
class ScriptConn final : public net::Conn {
 public:
  ScriptConn() : ex_(zarvo::testing::TestRuntime().ExecutorAt(0)) {}
  async::Task<Result<size_t>> Read(net::Bytes b) override {
    std::lock_guard lk(mu_);
    if (reads.empty()) co_return Fail(errs::EOF_());
    auto& front = reads.front();
    const size_t n = std::min(b.size(), front.size());
    std::copy_n(front.begin(), n, b.begin());
    front.erase(front.begin(), front.begin() + static_cast<ptrdiff_t>(n));
    if (front.empty()) reads.pop_front();
    co_return n;
  }
  async::Task<Result<size_t>> Write(net::ConstBytes b) override {
    std::lock_guard lk(mu_);
    writes.emplace_back(b.begin(), b.end());
    co_return b.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::deque<std::vector<uint8_t>> reads;
  std::vector<std::vector<uint8_t>> writes;

 private:
  std::mutex mu_;
  net::Executor ex_;
};

// The server side of an auth_chain_a stream under the default user (the
// key), enough to answer a client whose plaintext first packet is `first`.
struct ChainServer {
  std::vector<uint8_t> key;
  std::array<uint8_t, 16> last{};
  uint32_t id = 1;
  std::optional<crypto::Rc4> enc;

  ChainServer(std::vector<uint8_t> k, std::vector<uint8_t> iv, net::ConstBytes first) : key(std::move(k)) {
    auto h = tools::HmacMD5(key, first.subspan(12, 20));
    std::copy_n(h.begin(), 16, last.begin());
    iv.insert(iv.end(), key.begin(), key.end());
    auto client = tools::HmacMD5(iv, first.first(4));
    enc.emplace(*crypto::Rc4::New(tools::Kdf(tools::Base64(key) + tools::Base64(client), 16)));
  }
  // A packet carrying d; its length field says f (given apart to forge it).
  std::vector<uint8_t> Packet(std::vector<uint8_t> d, size_t f) {
    std::vector<uint8_t> pkt;
    tools::PutLE16(pkt, static_cast<uint16_t>(f ^ tools::LE16(last.data() + 14)));
    tools::XorShift128Plus g;
    size_t r = 0;
    if (f <= 1440) {
      g.InitFromBinAndLength(last, f);
      const uint64_t band = f > 1300 ? 31 : f > 900 ? 127 : f > 400 ? 521 : 1021;
      r = g.Next() % band;
    }
    const size_t pos = (f > 0 && r > 0) ? (g.Next() % 8589934609ull) % r : 0;
    enc->XorKeyStream(d, d);
    pkt.resize(2 + pos, 0);
    pkt.insert(pkt.end(), d.begin(), d.end());
    pkt.resize(2 + r + d.size(), 0);
    std::vector<uint8_t> k = key;
    tools::PutLE32(k, id++);
    auto mac = tools::HmacMD5(k, pkt);
    std::copy_n(mac.begin(), 16, last.begin());
    pkt.insert(pkt.end(), mac.begin(), mac.begin() + 2);
    return pkt;
  }
};

inline std::string Hex(const std::vector<uint8_t>& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Runs a read or write of c and returns its result.
inline Result<size_t> Write(const net::ConnPtr& c, std::vector<uint8_t> b) {
  return zarvo::testing::Await([](net::ConnPtr c, std::vector<uint8_t> b) -> async::Task<Result<size_t>> {
    auto n = co_await c->Write(b);
    co_return n;
  }(c, std::move(b)));
}
inline Result<std::vector<uint8_t>> Read(const net::ConnPtr& c, size_t cap = 65536) {
  return zarvo::testing::Await([](net::ConnPtr c, size_t cap) -> async::Task<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> b(cap);
    auto n = co_await c->Read(b);
    if (!n) co_return Fail(n.error());
    b.resize(*n);
    co_return b;
  }(c, cap));
}

}  // namespace zarvo::ssr::testutil
