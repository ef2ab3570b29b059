#include "engine/listener/inner/inner.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/timeout.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/notifier.h"
#include "engine/common/pool/pool.h"
#include "engine/common/text/format.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::inner {

namespace {

constexpr const char* kProcess = "harlun";

std::atomic<uint64_t>& Counter() {
  static std::atomic<uint64_t> c{0};
  return c;
}

struct Answer {
  pool::Block data;
  size_t size = 0;
  netip::AddrPort from;
};

class Conn;

// One datagram on its way into the tunnel.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Conn> c, pool::Block data, size_t size) : c_(std::move(c)), data_(std::move(data)), size_(size) {}
  net::ConstBytes Data() const override { return {data_.data(), size_}; }
  void Drop() override {
    std::lock_guard lk(mu_);
    data_ = pool::Block();
    size_ = 0;
  }
  constant::NetAddr LocalAddr() const override;
  netip::AddrPort InAddr() const override { return {}; }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override;

 private:
  std::shared_ptr<Conn> c_;
  std::mutex mu_;
  pool::Block data_;
  size_t size_;
};

class Conn final : public PacketConn, public std::enable_shared_from_this<Conn> {
 public:
  Conn(constant::TunnelPtr t, std::string network, std::string name, std::string proxy, net::Executor ex)
      : tunnel_(std::move(t)), network_(std::move(network)), name_(std::move(name)), proxy_(std::move(proxy)),
        ex_(std::move(ex)) {}

  const std::string& Name() const override { return name_; }
  const std::string& Network() const { return network_; }

  Task<Read> ReadFromAll(net::Bytes buf) override {
    auto self = shared_from_this();
    for (;;) {
      uint64_t gen = notify_.Generation();
      net::Deadline dl;
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          Answer a = std::move(queue_.front());
          queue_.pop_front();
          size_t n = std::min(a.size, buf.size());
          std::memcpy(buf.data(), a.data.data(), n);
          Read r;
          r.d.size = n;
          r.d.from = a.from;
          if (n < a.size) r.err = buf::ErrShortBuffer();
          co_return r;
        }
        if (closed_) co_return Read{{}, errs::Closed()};
        dl = readDeadline_;
      }
      if (dl && *dl <= std::chrono::steady_clock::now()) co_return Read{{}, errs::DeadlineExceeded()};
      if (dl) {
        auto limit = *dl - std::chrono::steady_clock::now();
        auto w = WaitNotified(self, gen);
        (void)co_await async::Timeout(limit, std::move(w));
      } else {
        auto w = notify_.Wait(gen);
        co_await std::move(w);
      }
    }
  }

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto r = co_await ReadFromAll(buf);
    if (r.err) co_return Fail(*r.err);
    co_return r.d;
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    if (!to.IsValid()) co_return Fail(Error("missing target address"));
    {
      std::lock_guard lk(mu_);
      if (writeDeadline_ && *writeDeadline_ <= std::chrono::steady_clock::now())
        co_return Fail(errs::DeadlineExceeded());
      if (closed_) co_return Fail(errs::Closed());
    }
    auto target = socks5::ParseAddr(to.ToString());
    if (target.empty()) co_return Fail(Error(text::Sprintf("invalid target address %s", to.ToString())));
    pool::Block data(b.size());
    std::memcpy(data.data(), b.data(), b.size());
    auto p = std::make_shared<Packet>(shared_from_this(), std::move(data), b.size());
    auto m = inbound::NewPacket(target, *p, constant::Type::INNER, {});
    m->DNSMode = constant::DNSMode::Normal;
    m->Process = kProcess;
    m->SpecialProxy = proxy_;
    tunnel_->HandleUDPPacket(p, m);
    co_return b.size();
  }

  // An answer from the tunnel: queued without waiting, dropped when full.
  Result<size_t> WriteBack(net::ConstBytes b, netip::AddrPort from) {
    pool::Block data(b.size());
    std::memcpy(data.data(), b.data(), b.size());
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(errs::Closed());
      if (queue_.size() < kQueueSize) queue_.push_back({std::move(data), b.size(), from});
    }
    notify_.Notify();
    return b.size();
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();  // their blocks go back to the pool
    }
    notify_.Notify();
  }

  netip::AddrPort LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    {
      std::lock_guard lk(mu_);
      readDeadline_ = d;
    }
    notify_.Notify();
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    std::lock_guard lk(mu_);
    writeDeadline_ = d;
    return {};
  }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  static Task<Result<void>> WaitNotified(std::shared_ptr<Conn> self, uint64_t gen) {
    auto w = self->notify_.Wait(gen);
    co_await std::move(w);
    co_return Result<void>();
  }

  constant::TunnelPtr tunnel_;
  std::string network_, name_, proxy_;
  net::Executor ex_;
  std::mutex mu_;
  std::deque<Answer> queue_;
  bool closed_ = false;
  net::Deadline readDeadline_, writeDeadline_;
  net::Notifier notify_;
};

constant::NetAddr Packet::LocalAddr() const { return net::CustomAddr(c_->Network(), c_->Name()); }

Task<Result<size_t>> Packet::WriteBack(net::ConstBytes b, netip::AddrPort addr) { co_return c_->WriteBack(b, addr); }

}  // namespace

const Error& ErrTunnelUninitialized() {
  static const Error e("tunnel uninitialized");
  return e;
}

Result<net::ConnPtr> HandleTcp(constant::TunnelPtr tunnel, std::string dest, std::string proxy) {
  if (!tunnel) return Fail(ErrTunnelUninitialized());
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::INNER;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = kProcess;
  if (!proxy.empty()) m->SpecialProxy = proxy;
  if (auto r = m->SetRemoteAddress(dest); !r) return Fail(r.error());
  auto ex = async::Runtime::Default().NextExecutor();
  auto pair = net::deadline::Pipe(ex);
  async::Spawn(ex, inbound::HandOver(tunnel, pair.b, m));
  return net::ConnPtr(pair.a);
}

Result<UdpResult> HandleUdp(constant::TunnelPtr tunnel, std::string network, std::string dest, std::string proxy) {
  if (!tunnel) return Fail(ErrTunnelUninitialized());
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Fail(Error(text::Sprintf("unsupported network %s", network)));
  if (socks5::ParseAddr(dest).empty()) return Fail(Error(text::Sprintf("invalid target address %s", dest)));
  auto n = Counter().fetch_add(1) + 1;
  auto c = std::make_shared<Conn>(std::move(tunnel), network, text::Sprintf("inner-udp-%d", n), std::move(proxy),
                                  async::Runtime::Default().NextExecutor());
  return UdpResult{c, std::move(dest)};
}

}  // namespace zarvo::inner
