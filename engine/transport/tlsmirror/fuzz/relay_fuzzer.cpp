// A client carrier over any bytes: the first byte picks whether hellos
// come first (so that the inbound records meet the hidden connection's
// fixed keys) and the piece size; the rest is what the server side sends,
// read through the first-record peek, readRecord and the server-to-client
// worker with handleInboundRecord as its hook. Everything ends.
#include <deque>

#include <boost/asio/io_context.hpp>

#include "engine/transport/tlsmirror/carrier.h"

using namespace zarvo;
using namespace zarvo::tlsmirror;

namespace {

// Reads fed pieces; once they are gone, waits until closed.
class HeldConn final : public net::Conn {
 public:
  explicit HeldConn(net::Executor ex, bool holdAtEnd) : ex_(std::move(ex)), hold_(holdAtEnd) {}
  std::deque<std::vector<uint8_t>> in;
  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (in.empty()) {
      if (!hold_) co_return Fail(errs::EOF_());
      Stops none;
      co_await WaitEvent(&closed_, none);
      co_return Fail(errs::Closed());
    }
    auto& c = in.front();
    const size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    if (c.empty()) in.pop_front();
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_.Fired()) co_return Fail(errs::Closed());
    co_return buf.size();
  }
  void Close() override { closed_.Fire(); }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  net::Executor ex_;
  bool hold_;
  Event closed_;
};

std::vector<uint8_t> Hello(uint8_t type, uint8_t fill, size_t len) {
  std::vector<uint8_t> f(len, fill);
  f[0] = type;
  f[38] = 0;  // no session ID
  std::vector<uint8_t> r{22, 3, 3, uint8_t(f.size() >> 8), uint8_t(f.size())};
  r.insert(r.end(), f.begin(), f.end());
  return r;
}

// Reads the hidden connection until the relay ends, so that its queue
// never holds the relay up.
net::Task<void> DrainHidden(std::shared_ptr<HiddenConn> c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  boost::asio::io_context io;
  auto client = std::make_shared<HeldConn>(io.get_executor(), true);
  auto server = std::make_shared<HeldConn>(io.get_executor(), false);
  const bool hellos = data[0] & 1;
  const size_t piece = 1 + (data[0] >> 1) * 37;
  if (hellos) {
    client->in.push_back(Hello(1, 0x11, 40));
    server->in.push_back(Hello(2, 0x22, 44));
  }
  for (size_t at = 1; at < size; at += piece)
    server->in.emplace_back(data + at, data + std::min(size, at + piece));
  Key32 key;
  key.fill(7);
  Config cfg;
  cfg.ExplicitNonceCipherSuites = {0x2222};
  cfg.TransportLayerPadding.Enabled = data[0] & 2;
  cfg.SequenceWatermarkingEnabled = data[0] & 4;
  {
    auto c = NewClientCarrier(client, server, key, cfg);
    if (!c) return 0;
    async::Spawn(io.get_executor(), DrainHidden(c->conn));
    io.run_for(std::chrono::seconds(5));
  }
  io.run();
  return 0;
}
