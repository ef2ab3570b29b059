// Direct pings: a raw ICMP (ICMPv6) socket connected to the destination,
// bound through the dialer's ICMP control (the interface the dialer would
// use, the routing mark), so an echo never loops into the adapter.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <set>

#include "engine/common/async/runtime.h"
#include "engine/listener/sing_tun/sing_tun.h"
#include "lib/netstack/packet.h"

namespace zarvo::sing_tun {

namespace {

namespace asio = boost::asio;
using asio::ip::icmp;

// One ping flow to one destination. SendEcho builds and sends requests, and ReceiveEcho hands back
// replies whose identifier SendEcho has recorded. Instances must be owned by a shared_ptr, since
// Close calls shared_from_this.
class DirectPing final : public netstack::PingDestination, public std::enable_shared_from_this<DirectPing> {
 public:
  DirectPing(icmp::socket s, netip::Addr dst, std::chrono::nanoseconds timeout)
      : socket_(std::move(s)), dst_(dst), timeout_(timeout) {}

  Result<void> SendEcho(uint16_t id, uint16_t seq, std::span<const uint8_t> data) override {
    // An 8-byte ICMP header, then the data. The vector starts zeroed, which leaves the code at 0
    // and the checksum field at 0, as the sum below requires.
    std::vector<uint8_t> m(8 + data.size());
    // Echo request is type 8 in ICMP and 128 in ICMPv6.
    m[0] = dst_.Is4() ? 8 : 128;
    m[4] = static_cast<uint8_t>(id >> 8);
    m[5] = static_cast<uint8_t>(id);
    m[6] = static_cast<uint8_t>(seq >> 8);
    m[7] = static_cast<uint8_t>(seq);
    std::copy(data.begin(), data.end(), m.begin() + 8);
    if (dst_.Is4()) {  // the kernel fills the ICMPv6 checksum itself
      uint16_t c = netstack::ChecksumFold(netstack::ChecksumAdd(0, m));
      m[2] = static_cast<uint8_t>(c >> 8);
      m[3] = static_cast<uint8_t>(c);
    }
    std::lock_guard lock(mu_);
    if (sent_.size() >= 64) sent_.clear();  // identifiers of one ping flow; a few at most
    // Recorded before the send, so that even an immediate reply finds its identifier in the set.
    sent_.insert(id);
    boost::system::error_code ec;
    socket_.send(asio::buffer(m), 0, ec);
    if (ec) return Fail(Error::FromCode(ec, "ping"));
    return {};
  }

  async::Task<Result<Reply>> ReceiveEcho() override {
    using namespace asio::experimental::awaitable_operators;
    // Large enough for the biggest IPv4 packet, 65,535 bytes with its header, so no reply is cut
    // short.
    std::vector<uint8_t> b(65536);
    for (;;) {
      // The timer is made anew for each read, so the timeout counts from the last datagram that
      // was skipped.
      asio::steady_timer timer(socket_.get_executor(),
                               std::chrono::duration_cast<asio::steady_timer::duration>(timeout_));
      auto read = socket_.async_receive(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // The || operator finishes with whichever side completes first and cancels the other. Index
      // 0 is the read and index 1 the timer.
      auto race = std::move(read) || std::move(wait);
      auto won = co_await std::move(race);
      if (won.index() == 1) co_return Fail(errs::DeadlineExceeded());
      auto [ec, n] = std::get<0>(won);
      if (ec) co_return Fail(Error::FromCode(ec, "ping"));
      std::span<const uint8_t> msg(b.data(), n);
      // A raw IPv4 socket hands the IP header too.
      if (dst_.Is4()) {
        auto ip = netstack::ParseIP(msg);
        if (!ip) continue;
        msg = ip->Transport(msg);
      }
      // Accepts echo replies alone, type 0 or ICMPv6 129 with code 0. Other ICMP messages, and
      // anything too short for the 8-byte header that is read next, are skipped and the wait goes
      // on.
      if (msg.size() < 8 || msg[0] != (dst_.Is4() ? 0 : 129) || msg[1] != 0) continue;
      Reply r;
      r.id = static_cast<uint16_t>(msg[4] << 8 | msg[5]);
      r.seq = static_cast<uint16_t>(msg[6] << 8 | msg[7]);
      {
        std::lock_guard lock(mu_);
        if (!sent_.count(r.id)) continue;  // another program's ping
      }
      r.data.assign(msg.begin() + 8, msg.end());
      co_return r;
    }
  }

  void Close() override {
    // Posted so that the close runs on the socket's executor; `self` keeps the object alive until
    // then. A read still pending ends with an error, which ReceiveEcho returns.
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
  }

 private:
  icmp::socket socket_;
  netip::Addr dst_;
  std::chrono::nanoseconds timeout_;
  std::mutex mu_;
  // Identifiers sent so far, guarded by mu_ because sending and receiving may overlap.
  std::set<uint16_t> sent_;
};

}  // namespace

Result<netstack::PingDestinationPtr> OpenDirectPing(const netip::Addr& destination,
                                                    std::chrono::nanoseconds timeout, async::Executor ex) {
  const bool v4 = destination.Is4();
  icmp::socket s(ex);
  boost::system::error_code ec;
  s.open(v4 ? icmp::v4() : icmp::v6(), ec);
  if (ec) return Fail(Error::FromCode(ec, "open icmp socket"));
  // The control needs the native handle, so it follows open. It precedes connect, because connect
  // settles the route and source address, and the interface binding and mark must already apply by
  // then.
  auto control = dialer::ICMPControl(destination);
  auto r = control(v4 ? "ip4:icmp" : "ip6:ipv6-icmp", destination.ToString(),
                   sockopt::RawConn(static_cast<platform::SocketHandle>(s.native_handle())));
  if (!r) return Fail(r.error());
  asio::ip::address a = v4 ? asio::ip::address(asio::ip::address_v4(destination.As4()))
                           : asio::ip::address(asio::ip::address_v6(destination.As16()));
  // ICMP has no ports, hence 0. Connecting lets SendEcho send without naming an address and limits
  // what the socket receives to this peer.
  s.connect(icmp::endpoint(a, 0), ec);
  if (ec) return Fail(Error::FromCode(ec, "connect icmp socket"));
  return netstack::PingDestinationPtr(std::make_shared<DirectPing>(std::move(s), destination, timeout));
}

}  // namespace zarvo::sing_tun
