/*
 * Carries many streams over a few KCP sessions, on both the dialing and the accepting side. A
 * stream passes through smux, then optional Snappy compression, then KCP with its FEC and packet
 * cipher, so both ends must agree on each of these settings. The client spreads streams
 * round-robin over a fixed set of slots and dials a slot's session on first use or when it has
 * ended or expired. With auto-expiry on, sessions also go through a bounded queue to a background
 * coroutine that closes them after a further delay. The server runs one accept loop for sessions
 * and one per session for its streams.
 */
#include "engine/transport/kcptun/kcptun.h"

#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"
#include "engine/log/log.h"
#include "engine/transport/kcptun/snappy_frame.h"

namespace zarvo::kcptun {

namespace {

constexpr size_t kScavengeQueue = 128;
constexpr auto kScavengeTick = std::chrono::seconds(5);

// A wake-up when ctx ends.
async::Arm ContextArm(async::Context ctx) {
  // The registration is shared with the returned closure, which keeps it in force until the wait
  // is over and then releases it.
  return [ctx](async::Wake w) -> async::Unregister {
    auto reg = std::make_shared<async::Context::Registration>(ctx.OnDone([w] { w(); }));
    return [reg] { reg->Release(); };
  };
}

void ConfigureSession(UDPSession& s, const Config& c, bool client) {
  // The layers above read a plain byte stream and do their own framing, so KCP need not keep
  // message boundaries.
  s.SetStreamMode(true);
  s.SetWriteDelay(false);
  s.SetNoDelay(c.NoDelay, c.Interval, c.Resend, c.NoCongestion);
  if (client) {
    s.SetWindowSize(c.SndWnd, c.RcvWnd);
    s.SetMtu(c.MTU);
  } else {
    s.SetMtu(c.MTU);
    s.SetWindowSize(c.SndWnd, c.RcvWnd);
  }
  s.SetACKNoDelay(c.AckNodelay);
}

}  // namespace

Client::Client(Config config, std::string_view default_key)
    : config_(std::move(config)), ctx_(async::WithCancel(async::Context::Background())) {
  FillDefaults(config_, default_key);
  block_ = NewBlock(config_);
}

Client::~Client() { ctx_.second(); }

std::shared_ptr<Client> Client::New(Config config, std::string_view default_key) {
  return std::make_shared<Client>(std::move(config), default_key);
}

void Client::Close() {
  // Cancel before notifying, so that a coroutine woken by the notification already finds the
  // context done.
  ctx_.second();
  scav_changed_.Notify();
}

std::shared_ptr<smux::Session> Client::SlotSession(size_t i) const {
  // Before the first OpenStream there are no slots yet, so each index gives null.
  return i < muxes_.size() ? muxes_[i].session : nullptr;
}

Task<Result<std::shared_ptr<smux::Session>>> Client::CreateConn(async::Context ctx, DialFunc dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  auto conv = static_cast<uint32_t>(rng_() >> 32);
  auto kcp = UDPSession::Dial(conv, config_.DataShard, config_.ParityShard, block_, d->conn, d->addr);
  ConfigureSession(*kcp, config_, true);
  // A burst of a whole window must not overflow the socket's queue.
  (void)SetSocketBuffers(d->conn.get(), config_.SockBuf);
  auto scfg = SmuxConfig(config_);
  if (auto v = smux::VerifyConfig(scfg); !v) {
    // The KCP session already exists at this point and has to be closed by hand on this way out.
    kcp->Close();
    co_return Fail(v.error());
  }
  net::ConnPtr carried = kcp;
  if (!config_.NoComp) carried = std::make_shared<CompStream>(kcp);
  co_return smux::Session::Client(carried, scfg);
}

Task<void> Client::QueueScavenge(TimedSession ts) {
  for (;;) {
    // The generation is read before the queue is looked at. If the scavenger makes room between
    // the look and the wait, the generation has moved on and the wake-up is not lost.
    uint64_t gen = scav_changed_.Generation();
    {
      std::lock_guard lk(scav_mu_);
      if (scav_q_.size() < kScavengeQueue) {
        // ts is moved only when there is room, so it is still whole on the next try.
        scav_q_.push_back(std::move(ts));
        break;
      }
    }
    if (!co_await scav_changed_.Wait(gen)) co_return;
  }
  scav_changed_.Notify();
}

Task<Result<net::ConnPtr>> Client::OpenStream(async::Context ctx, DialFunc dial) {
  if (ctx_.first.Done()) co_return Fail(errs::Closed());
  // Held across the dial, so two callers cannot both fill the same slot. Close may have run during
  // the wait for it, hence the second check of the context.
  auto hold = co_await conn_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (ctx_.first.Done()) co_return Fail(errs::Closed());
  if (!set_up_) {
    set_up_ = true;
    if (config_.AutoExpire > 0) {
      auto ex = co_await boost::asio::this_coro::executor;
      async::Spawn(ex, Scavenger(ctx_.first, shared_from_this(), config_));
    }
    numconn_ = static_cast<uint16_t>(config_.Conn);
    muxes_.assign(numconn_, TimedSession{});
    rr_ = 0;
  }
  // FillDefaults turns a Conn of 0 into 1, so a zero here comes from the narrowing to 16 bits, for
  // example of 65536. The modulo below would divide by zero.
  if (numconn_ == 0) co_return Fail(Error("kcptun: no sessions configured"));
  size_t idx = rr_ % numconn_;
  auto now = std::chrono::steady_clock::now();
  auto& slot = muxes_[idx];
  if (!slot.session || slot.session->IsEnded() || (config_.AutoExpire > 0 && now > slot.expiry)) {
    auto created = co_await CreateConn(ctx, dial);
    if (!created) {
      // The slot stays empty and the same slot is tried next time.
      slot.session = nullptr;
      co_return Fail(created.error());
    }
    // The session the slot held is left to the scavenger (or its end).
    slot.session = *created;
    // The lifetime counts from before the dial, since now was read earlier.
    slot.expiry = now + std::chrono::seconds(config_.AutoExpire);
    if (config_.AutoExpire > 0) co_await QueueScavenge(slot);
  }
  ++rr_;
  // Copied while the lock is held, because another caller may replace the slot's session once it
  // is released. Opening the stream outside the lock keeps a slow session from blocking the other
  // slots.
  auto session = slot.session;
  hold.Release();
  auto st = co_await session->OpenStream();
  if (!st) co_return Fail(st.error());
  co_return net::ConnPtr(*st);
}

Task<void> Client::Scavenger(async::Context ctx, std::shared_ptr<Client> self, Config cfg) {
  // Keeps only a weak reference, taking a strong one for each round and dropping it before the
  // wait. Otherwise this coroutine would keep the client alive and the destructor, which cancels
  // ctx, would not run.
  std::weak_ptr<Client> weak = self;
  self.reset();
  struct Entry {
    std::shared_ptr<smux::Session> session;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Entry> list;
  auto next_tick = std::chrono::steady_clock::now() + kScavengeTick;
  for (;;) {
    auto c = weak.lock();
    if (!c || ctx.Done()) co_return;
    uint64_t gen = c->scav_changed_.Generation();
    bool took = false;
    {
      std::lock_guard lk(c->scav_mu_);
      while (!c->scav_q_.empty()) {
        auto ts = std::move(c->scav_q_.front());
        c->scav_q_.pop_front();
        // With AutoExpire 60 and ScavengeTTL 600, a session leaves its slot's use after 60 s and
        // is closed 660 s after its start, or at the first tick after that. Streams opened earlier
        // have this time to finish.
        list.push_back({std::move(ts.session), ts.expiry + std::chrono::seconds(cfg.ScavengeTTL)});
        took = true;
      }
    }
    // Wakes an OpenStream that waits in QueueScavenge for room.
    if (took) c->scav_changed_.Notify();
    auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      next_tick = now + kScavengeTick;
      std::erase_if(list, [now](const Entry& e) {
        std::string local = e.session->conn()->LocalAddrString();
        if (e.session->IsEnded()) {
          log::Debugln("scavenger: session normally closed: %s", local);
          return true;
        }
        if (now >= e.deadline) {
          e.session->Close();
          log::Debugln("scavenger: session closed due to ttl: %s", local);
          return true;
        }
        return false;
      });
    }
    auto changed = c->scav_changed_.After(gen);
    c.reset();
    // Waits for a queue change, the end of ctx or the next tick, whichever is first. The result is
    // not needed, as the loop looks at all three again.
    auto [tctx, tcancel] = async::WithTimeout(ctx, next_tick - std::chrono::steady_clock::now());
    auto arm = async::Either(std::move(changed), ContextArm(tctx));
    (void)co_await async::WaitFor(std::move(arm));
    tcancel();
  }
}

Server::Server(Config config, std::string_view default_key) : config_(std::move(config)) {
  FillDefaults(config_, default_key);
  block_ = NewBlock(config_);
}

namespace {

Task<void> ServeMuxSession(net::ConnPtr carried, smux::Config cfg, Server::Handler handler) {
  auto session = smux::Session::Server(carried, cfg);
  if (!session) {
    carried->Close();
    co_return;
  }
  for (;;) {
    auto st = co_await (*session)->AcceptStream();
    if (!st) break;
    // Each stream gets its own coroutine, so a long-running handler does not hold up the next
    // accept.
    async::Spawn((*st)->GetExecutor(), handler(*st));
  }
  (*session)->Close();
}

}  // namespace

Task<Error> Server::Serve(net::PacketConnPtr pc, Handler handler, async::Context ctx) {
  auto l = KcpListener::Serve(block_, config_.DataShard, config_.ParityShard, pc);
  (void)SetSocketBuffers(pc.get(), config_.SockBuf);
  // Closing the listener makes the pending Accept fail, which is how the loop ends when ctx does.
  // The registration has to live as long as the loop.
  auto stop = ctx.OnDone([l] { l->Close(); });
  auto scfg = SmuxConfig(config_);
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return s.error();
    }
    ConfigureSession(**s, config_, false);
    net::ConnPtr carried = *s;
    if (!config_.NoComp) carried = std::make_shared<CompStream>(*s);
    async::Spawn((*s)->GetExecutor(), ServeMuxSession(carried, scfg, handler));
  }
}

}  // namespace zarvo::kcptun
