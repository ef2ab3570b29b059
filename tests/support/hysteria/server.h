// A small Hysteria (version 1) server for the tests: our QUIC endpoint on
// loopback (one socket, or several for port hopping), the carriers of the
// client (plain, XPlus, the video-call camouflage), the hello with a fixed
// authentication, TCP requests relayed to their target and UDP sessions
// over a socket each. Kept minimal; there is no server in the product.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/async/hop.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/udp.h"
#include "engine/transport/hysteria/hop.h"

namespace zarvo::hysteriatest {

struct ServerOptions {
  std::string protocol = "udp";  // "udp" or "wechat-video"
  std::string obfs;              // XPlus key; empty: none
  size_t sockets = 1;            // more than one: one port per socket, for hopping
  std::string auth = "secret";   // what the client must send
  uint64_t recvBPS = 12'500'000, sendBPS = 12'500'000;
  uint8_t refusal = 0;           // the OK byte of a refused hello
  std::vector<std::string> alpn = {"hysteria"};
  bool cutHello = false;          // send part of the hello, then end the stream
  uint64_t maxStreams = 100;      // streams a client may open at once (the control stream counts)
};

// Several UDP sockets read as one: each reply leaves through the socket
// that last heard from its destination.
class MergedSockets final : public net::PacketConn, public std::enable_shared_from_this<MergedSockets> {
 public:
  explicit MergedSockets(std::vector<std::shared_ptr<net::UdpConn>> socks) : socks_(std::move(socks)) {}
  void Start() {
    for (size_t i = 0; i < socks_.size(); ++i) async::Spawn(socks_[i]->GetExecutor(), Read(shared_from_this(), i));
  }
  async::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          auto [data, from] = std::move(q_.front());
          q_.pop_front();
          const size_t n = std::min(buf.size(), data.size());
          std::copy_n(data.begin(), n, buf.begin());
          co_return net::Datagram{n, from};
        }
        if (closed_) co_return Fail(errs::Closed());
      }
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
  async::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    size_t at = 0;
    {
      std::lock_guard lk(mu_);
      auto it = via_.find(to.ToAddrPort());
      if (it != via_.end()) at = it->second;
    }
    auto& s = socks_[at];
    if (s->GetExecutor() == socks_[0]->GetExecutor()) co_return co_await s->WriteTo(buf, std::move(to));
    auto send = async::On(s->GetExecutor(), s->WriteTo(buf, std::move(to)));
    co_return co_await std::move(send);
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    for (auto& s : socks_) s->Close();
    changed_.Notify();
  }
  netip::AddrPort LocalAddr() const override { return socks_[0]->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return socks_[0]->GetExecutor(); }

 private:
  static async::Task<void> Read(std::shared_ptr<MergedSockets> self, size_t i) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto d = co_await self->socks_[i]->ReadFrom(buf);
      if (!d) co_return;
      {
        std::lock_guard lk(self->mu_);
        self->via_[d->from.ToAddrPort()] = i;
        if (self->q_.size() < 1024) self->q_.emplace_back(std::vector<uint8_t>(buf.begin(), buf.begin() + d->size), d->from);
      }
      self->changed_.Notify();
    }
  }
  std::vector<std::shared_ptr<net::UdpConn>> socks_;
  std::mutex mu_;
  std::deque<std::pair<std::vector<uint8_t>, netip::Destination>> q_;
  std::map<netip::AddrPort, size_t> via_;
  async::Notifier changed_;
  bool closed_ = false;
};

class Server {
 public:
  // On ex's loopback, ports chosen by the kernel.
  static Result<std::shared_ptr<Server>> Start(const net::Executor& ex, ServerOptions o);
  ~Server();
  void Close();

  std::vector<uint16_t> Ports() const { return ports_; }
  // How many clients said hello (accepted or not), TCP requests and UDP
  // sessions it served.
  int Hellos() const { return hellos_->load(); }
  int TcpRequests() const { return tcp_->load(); }
  int UdpSessions() const { return udp_->load(); }
  // The application close of the last connection that ended ("code
  // reason"), empty while none has.
  std::string LastClose() const;

 private:
  Server() = default;
  std::function<void()> close_;  // ends the endpoint
  std::vector<uint16_t> ports_;
  std::shared_ptr<std::atomic<int>> hellos_ = std::make_shared<std::atomic<int>>(0),
                                    tcp_ = std::make_shared<std::atomic<int>>(0),
                                    udp_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<struct CloseRecord> closes_;
};

// The client's per-request dialer as the tests and benchmarks use it:
// sockets on the loopback of one executor, the server text parsed as
// IP:port, every socket counted.
class LoopbackDialer final : public hysteria::PacketDialer {
 public:
  explicit LoopbackDialer(net::Executor ex) : ex_(std::move(ex)) {}
  async::Context Context() override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(netip::AddrPort remote) override;
  async::Task<Result<netip::AddrPort>> RemoteAddr(std::string server) override;
  std::atomic<int> sockets{0};

 private:
  net::Executor ex_;
};

}  // namespace zarvo::hysteriatest
