#include "engine/transport/hysteria/hop.h"

#include <algorithm>
#include <random>

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"

namespace zarvo::hysteria {

RandomSource SystemRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu] {
    std::lock_guard lk(*mu);
    return (*gen)();
  };
}

async::Task<Result<std::shared_ptr<HopPacketConn>>> HopPacketConn::New(std::string server, std::string ports,
                                                                       std::chrono::nanoseconds interval,
                                                                       ObfuscatorPtr obfs, PacketDialerPtr dialer,
                                                                       RandomSource random,
                                                                       std::chrono::nanoseconds maxInterval) {
  auto list = ParsePorts(ports);
  if (!list) co_return Fail(list.error());
  auto resolved = co_await dialer->RemoteAddr(server);
  if (!resolved) co_return Fail(resolved.error());
  std::shared_ptr<HopPacketConn> c(new HopPacketConn());
  c->serverAddr_ = *resolved;
  for (uint16_t p : *list) c->serverAddrs_.emplace_back(resolved->addr(), p);
  c->obfs_ = std::move(obfs);
  c->dialer_ = dialer;
  c->random_ = random ? std::move(random) : SystemRandom();
  c->addrIndex_ = c->random_() % c->serverAddrs_.size();
  auto pc = co_await dialer->ListenPacket(*resolved);
  if (!pc) co_return Fail(pc.error());
  c->ex_ = (*pc)->GetExecutor();
  c->currentConn_ = c->Wrap(*pc);
  c->StartReceiving(c->currentConn_);
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  c->hopCtx_ = ctx;
  c->stopHopping_ = [cancel = cancel] { cancel(); };
  if (interval.count() > 0) async::Spawn(c->ex_, HopLoop(c, interval, maxInterval, ctx));
  co_return c;
}

HopPacketConn::~HopPacketConn() {
  if (stopHopping_) stopHopping_();
}

net::PacketConnPtr HopPacketConn::Wrap(net::PacketConnPtr pc) const {
  if (!obfs_) return pc;
  return std::make_shared<ObfsUDPConn>(std::move(pc), obfs_);
}

void HopPacketConn::StartReceiving(net::PacketConnPtr pc) {
  auto ex = pc->GetExecutor();
  async::Spawn(ex, Receive(weak_from_this(), std::move(pc)));
}

async::Task<void> HopPacketConn::Receive(std::weak_ptr<HopPacketConn> weak, net::PacketConnPtr pc) {
  std::vector<uint8_t> buf(kPacketBuffer);
  for (;;) {
    auto d = co_await pc->ReadFrom(buf);
    if (!d) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lk(self->queueMu_);
      // A full queue drops the packet.
      if (self->recvQueue_.size() >= kHopQueue) continue;
      self->recvQueue_.push_back(Packet{std::vector<uint8_t>(buf.begin(), buf.begin() + d->size)});
    }
    self->queued_.Notify();
  }
}

async::Task<void> HopPacketConn::HopLoop(std::weak_ptr<HopPacketConn> weak, std::chrono::nanoseconds interval,
                                         std::chrono::nanoseconds maxInterval, async::Context ctx) {
  for (;;) {
    auto wait = interval;
    if (maxInterval > interval) {
      auto self = weak.lock();
      if (!self) co_return;
      const auto span = uint64_t((maxInterval - interval).count());
      wait += std::chrono::nanoseconds(self->random_() % (span + 1));
    }
    auto slept = co_await async::Sleep(ctx, std::chrono::duration_cast<async::Clock::duration>(wait));
    if (!slept) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->Hop();
  }
}

async::Task<void> HopPacketConn::Hop() {
  {
    std::shared_lock lk(connMu_);
    if (closed_) co_return;
  }
  auto pc = co_await dialer_->ListenPacket(serverAddr_);
  if (!pc) co_return;  // keep the current socket
  net::PacketConnPtr fresh = Wrap(*pc), old;
  {
    std::unique_lock lk(connMu_);
    if (closed_) {
      lk.unlock();
      fresh->Close();
      co_return;
    }
    old = std::move(prevConn_);
    prevConn_ = std::move(currentConn_);
    currentConn_ = fresh;
    addrIndex_ = random_() % serverAddrs_.size();
  }
  if (old) old->Close();
  StartReceiving(std::move(fresh));
}

net::Task<Result<net::Datagram>> HopPacketConn::ReadFrom(net::Bytes buf) {
  for (;;) {
    const uint64_t gen = queued_.Generation();
    {
      std::lock_guard lk(queueMu_);
      if (!recvQueue_.empty()) {
        Packet p = std::move(recvQueue_.front());
        recvQueue_.pop_front();
        const size_t n = std::min(buf.size(), p.data.size());
        std::copy_n(p.data.begin(), n, buf.begin());
        co_return net::Datagram{n, netip::Destination(serverAddr_)};
      }
    }
    {
      std::shared_lock lk(connMu_);
      if (closed_) co_return Fail(errs::Closed());
    }
    if (!co_await queued_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

net::Task<Result<size_t>> HopPacketConn::WriteTo(net::ConstBytes buf, netip::Destination) {
  net::PacketConnPtr pc;
  netip::AddrPort to;
  {
    std::shared_lock lk(connMu_);
    if (closed_) co_return Fail(errs::Closed());
    pc = currentConn_;
    to = serverAddrs_[addrIndex_];
  }
  netip::Destination dst(to);
  if (pc->GetExecutor() == ex_) co_return co_await pc->WriteTo(buf, std::move(dst));
  auto send = async::On(pc->GetExecutor(), pc->WriteTo(buf, std::move(dst)));
  co_return co_await std::move(send);
}

void HopPacketConn::Close() {
  net::PacketConnPtr prev, cur;
  {
    std::unique_lock lk(connMu_);
    if (closed_) return;
    closed_ = true;
    prev = std::move(prevConn_);
    cur = std::move(currentConn_);
  }
  if (stopHopping_) stopHopping_();
  if (prev) prev->Close();
  if (cur) cur->Close();
  queued_.Notify();
}

netip::AddrPort HopPacketConn::LocalAddr() const {
  std::shared_lock lk(connMu_);
  return currentConn_ ? currentConn_->LocalAddr() : netip::AddrPort();
}

netip::AddrPort HopPacketConn::CurrentTarget() const {
  std::shared_lock lk(connMu_);
  return serverAddrs_.empty() ? netip::AddrPort() : serverAddrs_[addrIndex_];
}

std::vector<netip::AddrPort> HopPacketConn::Targets() const {
  std::shared_lock lk(connMu_);
  return serverAddrs_;
}

}  // namespace zarvo::hysteria
