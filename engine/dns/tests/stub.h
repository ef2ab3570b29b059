// A scripted nameserver on loopback (UDP and TCP on one port) for what no
// real server does on demand: SERVFAIL, REFUSED, delays, truncation,
// silence, and a record of the queries it saw (ECS options included).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "lib/dnsmsg/msg.h"

namespace zarvo::dns::testutil {

namespace asio = boost::asio;

// A recursive query for one question.
inline dnsmsg::Msg Query(std::string name, uint16_t t) {
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, std::move(name), t);
  return q;
}

struct StubReply {
  std::optional<dnsmsg::Msg> msg;  // none: stay silent
  std::chrono::milliseconds delay{0};
};

struct Seen {
  dnsmsg::Msg query;
  bool tcp = false;
};

class Stub {
 public:
  using Handler = std::function<StubReply(const dnsmsg::Msg& q, bool tcp)>;

  // Port 0 lets the kernel pick a free TCP port, and the UDP socket then has to bind the same
  // number. If another process holds that UDP port, the acceptor is closed and the next round
  // tries a new one, for at most 50 rounds.
  explicit Stub(Handler h) : h_(std::move(h)), tcp_(io_), udp_(io_) {
    for (int i = 0; i < 50; ++i) {
      tcp_ = asio::ip::tcp::acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
      port_ = tcp_.local_endpoint().port();
      boost::system::error_code ec;
      udp_ = asio::ip::udp::socket(io_);
      udp_.open(asio::ip::udp::v4());
      udp_.bind({asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) break;
      tcp_.close();
    }
    // Both loops are queued before the thread starts, because io_context::run() returns as soon as
    // it has no work. Their pending receive and accept then keep it running until the destructor
    // stops it.
    asio::co_spawn(io_, Udp(), asio::detached);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Stub() {
    // Stopping does not wait for replies still being delayed; they are abandoned. The join must
    // come before the members are destroyed, since the thread uses them, and it waits for a
    // handler that is already running.
    io_.stop();
    thread_.join();
  }

  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so the caller can walk it while the stub's thread goes on recording.
  std::vector<Seen> Queries() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }
  // Counts accepted connections, not queries: two queries sent over one connection add 2 to
  // Count() but 1 here, which shows whether a client reuses its connections.
  size_t TcpConnections() const { return conns_.load(); }

  // An answer with A records for each address (TTL ttl).
  static dnsmsg::Msg Answer(const dnsmsg::Msg& q, std::vector<std::string> ips, uint32_t ttl = 60) {
    dnsmsg::Msg r;
    dnsmsg::SetReply(r, q);
    for (const auto& ip : ips) {
      auto a = *netip::ParseAddr(ip);
      // The record type follows the address and not the question, so an IPv6 address yields an
      // AAAA record even for an A query. Callers must pass valid address literals and a query
      // holding a question.
      if (a.Is4())
        r.answer.push_back(dnsmsg::RR::Make(q.question[0].name, ttl, dnsmsg::A{a}));
      else
        r.answer.push_back(dnsmsg::RR::Make(q.question[0].name, ttl, dnsmsg::AAAA{a}));
    }
    return r;
  }
  static dnsmsg::Msg Code(const dnsmsg::Msg& q, int rcode) {
    dnsmsg::Msg r;
    dnsmsg::SetRcode(r, q, rcode);
    return r;
  }

 private:
  // Runs on the stub's thread and gives the packed reply, or nullopt when nothing is to be sent:
  // the query does not parse, the handler chose silence, or its message does not pack.
  std::optional<std::vector<uint8_t>> Handle(std::span<const uint8_t> wire, bool tcp,
                                              std::chrono::milliseconds* delay) {
    auto q = dnsmsg::Unpack(wire);
    if (!q) return std::nullopt;
    {
      // The query is recorded before the handler runs, so one left unanswered still counts. The
      // lock is released first, which lets a handler call Count() or Queries() without deadlocking
      // on mu_.
      std::lock_guard lk(mu_);
      seen_.push_back({*q, tcp});
    }
    StubReply r = h_(*q, tcp);
    *delay = r.delay;
    if (!r.msg) return std::nullopt;
    auto packed = dnsmsg::Pack(*r.msg);
    if (!packed) return std::nullopt;
    return *packed;
  }

  asio::awaitable<std::optional<std::vector<uint8_t>>> HandleAfterDelay(std::vector<uint8_t> wire, bool tcp) {
    std::chrono::milliseconds delay{0};
    auto out = Handle(wire, tcp, &delay);
    // The wait suspends only this coroutine, so other datagrams and connections are served
    // meanwhile. A handler that sleeps instead would hold up the whole stub, as there is one
    // thread.
    if (delay.count()) {
      asio::steady_timer t(io_, delay);
      boost::system::error_code ec;
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return out;
  }

  asio::awaitable<void> Udp() {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await udp_.async_receive_from(asio::buffer(buf), from,
                                                   asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The datagram is copied because buf is reused by the next receive, which may complete while
      // this query is still waiting out its delay.
      std::vector<uint8_t> wire(buf.begin(), buf.begin() + n);
      asio::co_spawn(io_, UdpOne(std::move(wire), from), asio::detached);
    }
  }
  asio::awaitable<void> UdpOne(std::vector<uint8_t> wire, asio::ip::udp::endpoint from) {
    auto out = co_await HandleAfterDelay(std::move(wire), false);
    if (!out) co_return;
    boost::system::error_code ec;
    co_await udp_.async_send_to(asio::buffer(*out), from, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto s = co_await tcp_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++conns_;
      asio::co_spawn(io_, Tcp(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Tcp(asio::ip::tcp::socket s) {
    for (;;) {
      // DNS over TCP puts a two-byte big-endian length before each message: bytes 0x01 0x2C
      // announce 300 bytes.
      uint8_t len[2];
      boost::system::error_code ec;
      co_await asio::async_read(s, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      std::vector<uint8_t> wire((len[0] << 8) | len[1]);
      co_await asio::async_read(s, asio::buffer(wire), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto out = co_await HandleAfterDelay(std::move(wire), true);
      // Silence keeps the connection open and goes on to the next query. Queries on one connection
      // are handled strictly in turn, so a delayed reply also holds back those behind it.
      if (!out) continue;
      // The braces list two elements, the high and low length bytes: a 300-byte reply gives 1 and
      // 44. Prefix and message then go out in a single write.
      std::vector<uint8_t> framed{uint8_t(out->size() >> 8), uint8_t(out->size())};
      framed.insert(framed.end(), out->begin(), out->end());
      co_await asio::async_write(s, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  Handler h_;
  // Declared before the acceptor and the socket, which are built on it and must be destroyed
  // before it.
  asio::io_context io_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::socket udp_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<size_t> conns_{0};
};

}  // namespace zarvo::dns::testutil
