#include "engine/transport/mkcp/listener.h"

#include <vector>

#include "engine/common/net/udp.h"

namespace zarvo::mkcp {

// Writes to one peer through the listener's socket; closing it removes the
// session from the table (the socket stays open).
class Listener::SessionSink final : public PacketSink {
 public:
  SessionSink(net::PacketConnPtr pc, netip::AddrPort addr, std::weak_ptr<Listener> owner, Key key)
      : pc_(std::move(pc)), addr_(addr), owner_(std::move(owner)), key_(std::move(key)) {}
  Task<Result<void>> Write(ConstBytes datagram) override {
    auto r = co_await pc_->WriteTo(datagram, netip::Destination(addr_));
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  void Close() override {
    if (auto l = owner_.lock()) l->Remove(key_, conn_);
  }
  const Conn* conn_ = nullptr;

 private:
  net::PacketConnPtr pc_;
  netip::AddrPort addr_;
  std::weak_ptr<Listener> owner_;
  Key key_;
};

Listener::Listener(net::PacketConnPtr pc, Config cfg, std::shared_ptr<Security> sec)
    : pc_(std::move(pc)),
      cfg_(std::move(cfg)),
      security_(sec),
      reader_(sec, NewPacketHeader(cfg_.Header)->Size()),
      sessions_(std::in_place) {}

Listener::~Listener() = default;

Result<std::shared_ptr<Listener>> Listener::Listen(async::Context ctx, net::PacketConnPtr pc, Config cfg) {
  if (auto v = Validate(cfg); !v) return Fail(v.error());
  auto sec = NewSecurity(cfg.Seed);
  if (!sec) return Fail(sec.error());
  std::shared_ptr<Listener> l(new Listener(pc, std::move(cfg), std::move(*sec)));
  if (ctx.Cancellable()) {
    std::weak_ptr<Listener> weak = l;
    l->ctx_watch_ = ctx.OnDone(pc->GetExecutor(), [weak] {
      if (auto self = weak.lock()) self->Close();
    });
  }
  async::Spawn(pc->GetExecutor(), ReadLoop(l));
  return l;
}

size_t Listener::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_ ? sessions_->size() : 0;
}

Task<void> Listener::ReadLoop(std::shared_ptr<Listener> self) {
  std::vector<uint8_t> buf(65536);
  // A UDP socket is drained a burst at a time, so the flush requests of the
  // burst merge into one round per session.
  auto udp = std::dynamic_pointer_cast<net::UdpConn>(self->pc_);
  if (udp) EnlargeReceiveBuffer(*udp);
  int burst = 0;
  for (;;) {
    Result<net::Datagram> dg = Fail(errs::Closed());
    if (udp) {
      // After a burst, wait (and so yield) even when more is queued.
      if (++burst <= kBurst)
        dg = udp->TryReadFrom(buf);
      else
        dg = Fail(Error::FromCode(std::make_error_code(std::errc::operation_would_block)));
      if (!dg && Is(dg.error(), std::errc::operation_would_block)) {
        burst = 0;
        if (auto w = co_await udp->WaitReadable(); !w)
          dg = Fail(w.error());
        else
          continue;
      }
    } else {
      dg = co_await self->pc_->ReadFrom(buf);
    }
    if (!dg) {
      self->Close();
      co_return;
    }
    if (self->closed_.load(std::memory_order_acquire)) co_return;
    if (!dg->from.IsIP()) continue;
    co_await self->OnReceive({buf.data(), dg->size}, dg->from.ToAddrPort());
  }
}

Task<void> Listener::OnReceive(net::ConstBytes datagram, netip::AddrPort from) {
  auto segs = reader_.Read(datagram);
  if (segs.empty()) co_return;
  Key key{from.ToString(), Conversation(segs.front())};
  std::shared_ptr<Conn> conn;
  for (;;) {
    const uint64_t gen = accept_notify_.Generation();
    {
      std::lock_guard lock(mu_);
      if (!sessions_) co_return;
      if (auto it = sessions_->find(key); it != sessions_->end()) {
        conn = it->second;
        break;
      }
      // A terminate never opens a session.
      if (CommandOf(segs.front()) == kCommandTerminate) co_return;
      if (accept_.size() < kAcceptQueue) {
        auto sink = std::make_shared<SessionSink>(pc_, from, weak_from_this(), key);
        PacketWriter writer(security_, NewPacketHeader(cfg_.Header));
        conn = std::make_shared<Conn>(pc_->GetExecutor(), key.second, cfg_, std::move(writer), sink,
                                      pc_->LocalAddr(), from);
        sink->conn_ = conn.get();
        sessions_->emplace(key, conn);
        accept_.push_back(conn);
        conn->Start();
        break;
      }
    }
    // The accept queue is full: hold this datagram (and so the reader)
    // until Accept makes room or the listener closes.
    if (!co_await accept_notify_.Wait(gen)) co_return;
  }
  accept_notify_.Notify();
  conn->Input(segs);
}

void Listener::Remove(const Key& key, const Conn* conn) {
  std::lock_guard lock(mu_);
  if (!sessions_) return;
  // Only the entry of this connection: a newer session may have the key.
  if (auto it = sessions_->find(key); it != sessions_->end() && it->second.get() == conn)
    sessions_->erase(it);
}

Task<Result<net::ConnPtr>> Listener::Accept() {
  for (;;) {
    const uint64_t gen = accept_notify_.Generation();
    {
      std::lock_guard lock(mu_);
      if (!accept_.empty()) {
        net::ConnPtr c = std::move(accept_.front());
        accept_.pop_front();
        accept_notify_.Notify();
        co_return c;
      }
      if (closed_.load(std::memory_order_acquire)) co_return Fail(errs::Closed());
    }
    if (!co_await accept_notify_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

void Listener::Close() {
  std::call_once(close_once_, [this] {
    closed_.store(true, std::memory_order_release);
    pc_->Close();
    std::map<Key, std::shared_ptr<Conn>> taken;
    std::deque<std::shared_ptr<Conn>> queued;
    {
      std::lock_guard lock(mu_);
      taken = std::move(*sessions_);
      sessions_.reset();
      queued.swap(accept_);
    }
    accept_notify_.Notify();
    for (auto& [key, c] : taken) c->Terminate();
    for (auto& c : queued) c->Terminate();
  });
}

}  // namespace zarvo::mkcp
