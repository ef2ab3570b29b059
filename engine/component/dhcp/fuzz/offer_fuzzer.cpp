// The DHCP offer receiver over hostile datagrams. The input is a list of
// datagrams, each a flag byte, a two-byte length and the bytes; a flag with
// its low bit set gives the datagram the transaction id of the DISCOVER that
// was sent, so the matching path is reached. The receiver's answer must be
// that of the first datagram that parses as an OFFER of the transaction:
// its DNS servers, or "DNS option not found" when it has none or no
// datagram matched before the socket ran dry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "lib/dhcpv4/exchange.h"

using namespace zarvo;

namespace {

class ScriptedConn final : public net::PacketConn {
 public:
  ScriptedConn(boost::asio::any_io_executor ex, std::deque<std::pair<bool, std::vector<uint8_t>>> script)
      : ex_(std::move(ex)), script_(std::move(script)) {}

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    if (closed_ || script_.empty()) co_return Fail(errs::Closed());
    auto [patch, d] = std::move(script_.front());
    script_.pop_front();
    if (patch && d.size() >= 8 && xid_) {
      uint32_t x = *xid_;
      d[4] = static_cast<uint8_t>(x >> 24);
      d[5] = static_cast<uint8_t>(x >> 16);
      d[6] = static_cast<uint8_t>(x >> 8);
      d[7] = static_cast<uint8_t>(x);
    }
    received.push_back(d);
    size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    co_return net::Datagram{n, netip::Destination()};
  }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination) override {
    auto m = dhcpv4::Parse(buf);
    if (!m) abort();  // we sent something that does not parse
    xid_ = m->xid;
    co_return buf.size();
  }
  void Close() override { closed_ = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::vector<std::vector<uint8_t>> received;  // as the receiver saw them (before its buffer's cut)
  std::optional<uint32_t> xid_;

 private:
  boost::asio::any_io_executor ex_;
  std::deque<std::pair<bool, std::vector<uint8_t>>> script_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<std::pair<bool, std::vector<uint8_t>>> script;
  size_t i = 0;
  while (i + 3 <= size) {
    bool patch = data[i] & 1;
    size_t len = (size_t{data[i + 1]} << 8) | data[i + 2];
    i += 3;
    len = std::min(len, size - i);
    script.emplace_back(patch, std::vector<uint8_t>(data + i, data + i + len));
    i += len;
  }
  boost::asio::io_context io;
  auto conn = std::make_shared<ScriptedConn>(io.get_executor(), std::move(script));
  std::optional<Result<std::vector<netip::Addr>>> got;
  std::vector<uint8_t> mac = {2, 0, 0x5e, 0, 0, 1};
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<ScriptedConn> c, std::vector<uint8_t> mac,
         std::optional<Result<std::vector<netip::Addr>>>* out) -> net::Task<void> {
        async::Context bg = async::Context::Background();
        auto resolve = dhcpv4::ResolveDNS(bg, c, std::move(mac));
        auto r = co_await std::move(resolve);
        out->emplace(std::move(r));
      }(conn, mac, &got),
      boost::asio::detached);
  io.run();
  if (!got || !conn->xid_) abort();

  // What the first matching offer says, judged on the bytes the receiver's
  // buffer could hold.
  std::optional<std::vector<netip::Addr>> want;
  for (const auto& d : conn->received) {
    auto m = dhcpv4::Parse(std::span<const uint8_t>(d.data(), std::min(d.size(), dhcpv4::kReceiveSize)));
    if (!m || m->MessageType() != dhcpv4::MessageTypeOffer || m->xid != *conn->xid_) continue;
    want = m->DNS();
    break;
  }
  if (want && !want->empty()) {
    if (!*got || **got != *want) abort();
  } else {
    if (*got || !Is(got->error(), dhcpv4::ErrDNSOptionNotFound())) abort();
  }
  return 0;
}
