#include "engine/transport/mkcp/conn.h"

#include <random>

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::mkcp {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kWriteAttempts = 5;
constexpr auto kWritePause = std::chrono::milliseconds(100);
// Datagrams taken from a socket before the flush task gets its turn.
constexpr int kBurst = 64;
constexpr int kReceiveBuffer = 4 << 20;

// Conversation numbers of Dial: one counter from a random 16-bit start, so
// that sessions of one process toward one server do not collide.
std::atomic<uint32_t>& ConversationCounter() {
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}() & 0xFFFF)};
  return counter;
}

class ConnSink final : public PacketSink {
 public:
  explicit ConnSink(net::ConnPtr pc) : pc_(std::move(pc)) {}
  Task<Result<void>> Write(ConstBytes datagram) override {
    auto r = co_await pc_->Write(datagram);
    if (!r) co_return Fail(r.error());
    co_return Result<void>{};
  }
  void Close() override { pc_->Close(); }

 private:
  net::ConnPtr pc_;
};

}  // namespace

void EnlargeReceiveBuffer(net::UdpConn& udp) {
  // A peer sends a round's segments in one burst; the default buffer (about
  // 150 full datagrams) overflows and turns the burst into losses. Best
  // effort: the system caps the size.
  boost::asio::socket_base::receive_buffer_size have;
  boost::system::error_code ec;
  udp.Socket().get_option(have, ec);
  if (!ec && have.value() < kReceiveBuffer)
    udp.Socket().set_option(boost::asio::socket_base::receive_buffer_size(kReceiveBuffer), ec);
}

namespace {

Task<void> ReadLoop(net::ConnPtr pc, std::shared_ptr<Conn> conn, PacketReader reader) {
  std::vector<uint8_t> buf(65536);
  std::weak_ptr<Conn> weak = conn;
  conn.reset();
  auto deliver = [&](size_t n) {
    auto c = weak.lock();
    if (!c || c->Ended()) return false;
    auto segs = reader.Read({buf.data(), n});
    if (!segs.empty()) c->Input(segs);
    return true;
  };
  // A UDP socket is drained a burst at a time: the flush requests of the
  // burst then merge into one round (one acknowledgement segment, not one
  // per datagram).
  std::shared_ptr<net::UdpConn> udp;
  if (auto* bound = dynamic_cast<net::BindPacketConn*>(pc.get()))
    udp = std::dynamic_pointer_cast<net::UdpConn>(bound->packet_conn());
  if (udp) EnlargeReceiveBuffer(*udp);
  for (;;) {
    if (udp) {
      if (!co_await udp->WaitReadable()) co_return;
      for (int i = 0; i < kBurst; ++i) {
        auto d = udp->TryReadFrom(buf);
        if (!d) {
          if (Is(d.error(), std::errc::operation_would_block)) break;
          co_return;
        }
        if (!deliver(d->size)) co_return;
      }
      continue;
    }
    auto n = co_await pc->Read(buf);
    if (!n || !deliver(*n)) co_return;
  }
}

}  // namespace

Conn::Conn(net::Executor ex, uint16_t conv, const Config& cfg, PacketWriter writer,
           std::shared_ptr<PacketSink> sink, netip::AddrPort local, netip::AddrPort remote)
    : ex_(std::move(ex)),
      conv_(conv),
      created_(SteadyClock::now()),
      s_(conv, cfg, static_cast<uint32_t>(writer.Overhead()), 0),
      writer_(std::move(writer)),
      sink_(std::move(sink)),
      local_(local),
      remote_(remote) {}

Conn::~Conn() = default;

uint32_t Conn::Now() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - created_).count());
}

void Conn::Start() { async::Spawn(ex_, FlushLoop(shared_from_this())); }

void Conn::RequestFlush() {
  if (!flush_pending_.exchange(true, std::memory_order_acq_rel)) flush_notify_.Notify();
}

void Conn::FireWakes(Session::Wakes w) {
  if (w.read) read_notify_.Notify();
  if (w.write) write_notify_.Notify();
}

State Conn::state() const {
  std::lock_guard lock(mu_);
  return s_.state();
}

Task<Result<void>> Conn::WaitOn(net::Notifier n, uint64_t gen, net::Deadline d) {
  // A cancelled wait (the loser of a race, an ended context) ends the
  // operation; waiting again would return at once and spin.
  if (!d) {
    if (!co_await n.Wait(gen)) co_return Fail(errs::Canceled());
    co_return Result<void>{};
  }
  const auto left = *d - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) co_return Fail(errs::DeadlineExceeded());
  auto wait = [](net::Notifier n, uint64_t gen) -> Task<Result<void>> {
    if (!co_await n.Wait(gen)) co_return Fail(errs::Canceled());
    co_return Result<void>{};
  }(n, gen);
  co_return co_await async::Timeout(left, std::move(wait));
}

void Conn::Input(std::span<const Segment> segments) {
  Session::InputResult r;
  Session::Wakes w;
  {
    std::lock_guard lock(mu_);
    r = s_.Input(segments, Now());
    w = s_.TakeWakes();
  }
  FireWakes(w);
  if (r.flush) RequestFlush();
  if (r.ended) Terminate();
}

Task<Result<size_t>> Conn::Read(net::Bytes buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    const uint64_t gen = read_notify_.Generation();
    net::Deadline d;
    {
      std::unique_lock lock(mu_);
      if (size_t n = s_.Read(buf); n > 0) {
        lock.unlock();
        RequestFlush();
        co_return n;
      }
      if (s_.ReadClosed()) co_return Fail(errs::EOF_());
      d = read_deadline_;
    }
    if (auto r = co_await WaitOn(read_notify_, gen, d); !r) co_return Fail(r.error());
  }
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  if (buf.empty()) co_return size_t{0};
  size_t mss;
  {
    std::lock_guard lock(mu_);
    mss = s_.Mss();
  }
  for (size_t off = 0; off < buf.size();) {
    const auto chunk = buf.subspan(off, std::min(mss, buf.size() - off));
    for (;;) {
      const uint64_t gen = write_notify_.Generation();
      Session::Queued q;
      Session::Wakes w;
      net::Deadline d;
      {
        std::lock_guard lock(mu_);
        q = s_.Queue(chunk);
        w = s_.TakeWakes();
        d = write_deadline_;
      }
      FireWakes(w);
      if (q == Session::Queued::kOk) {
        RequestFlush();
        break;
      }
      if (q == Session::Queued::kClosed) co_return Fail(net::deadline::ErrClosedPipe());
      if (auto r = co_await WaitOn(write_notify_, gen, d); !r) co_return Fail(r.error());
    }
    off += chunk.size();
  }
  co_return buf.size();
}

void Conn::Close() {
  Result<bool> r;
  Session::Wakes w;
  {
    std::lock_guard lock(mu_);
    r = s_.Close(Now());
    w = s_.TakeWakes();
  }
  FireWakes(w);
  if (!r) return;
  RequestFlush();
  if (*r) Terminate();
}

void Conn::Terminate() {
  std::call_once(end_once_, [this] {
    {
      std::lock_guard lock(mu_);
      s_.End(Now());
      s_.TakeWakes();
    }
    done_.store(true, std::memory_order_release);
    read_notify_.Notify();
    write_notify_.Notify();
    flush_notify_.Notify();
    sink_->Close();
    ended_.Notify();
  });
}

Result<void> Conn::SetReadDeadline(net::Deadline d) {
  {
    std::lock_guard lock(mu_);
    if (s_.state() != State::kOpen) return Fail(errs::Closed());
    read_deadline_ = d;
  }
  read_notify_.Notify();
  return {};
}

Result<void> Conn::SetWriteDeadline(net::Deadline d) {
  {
    std::lock_guard lock(mu_);
    if (s_.state() != State::kOpen) return Fail(errs::Closed());
    write_deadline_ = d;
  }
  write_notify_.Notify();
  return {};
}

Task<void> Conn::WriteSegments(std::vector<Segment> segs) {
  for (const Segment& seg : segs) {
    for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
      auto datagram = writer_.Build(seg);
      if (datagram) {
        auto r = co_await sink_->Write(*datagram);
        if (r) break;
      }
      if (Ended()) co_return;
      // Lost data comes back through retransmission; give up after the
      // last attempt.
      if (attempt + 1 < kWriteAttempts) {
        auto ctx = async::Context::Background();
        co_await async::Sleep(ctx, kWritePause);
      }
    }
  }
}

Task<void> Conn::FlushLoop(std::shared_ptr<Conn> self) {
  uint32_t tti;
  {
    std::lock_guard lock(self->mu_);
    tti = self->s_.derived().tti;
  }
  const auto interval = std::chrono::milliseconds(tti);
  auto next_tick = SteadyClock::now() + interval;
  for (;;) {
    if (self->Ended()) co_return;
    const uint64_t gen = self->flush_notify_.Generation();
    if (!self->flush_pending_.exchange(false, std::memory_order_acq_rel)) {
      const auto left = next_tick - SteadyClock::now();
      if (left > SteadyClock::duration::zero()) {
        auto wait = [](net::Notifier n, uint64_t gen) -> Task<Result<void>> {
          co_await n.Wait(gen);
          co_return Result<void>{};
        }(self->flush_notify_, gen);
        (void)co_await async::Timeout(left, std::move(wait));
        if (self->Ended()) co_return;
        self->flush_pending_.store(false, std::memory_order_release);
      }
    }
    const auto now_tp = SteadyClock::now();
    if (now_tp >= next_tick) {
      next_tick += interval;
      if (next_tick <= now_tp) next_tick = now_tp + interval;
    }
    Session::FlushResult r;
    Session::Wakes w;
    {
      std::lock_guard lock(self->mu_);
      r = self->s_.Flush(self->Now());
      w = self->s_.TakeWakes();
    }
    self->FireWakes(w);
    co_await self->WriteSegments(std::move(r.segments));
    if (r.ended) {
      self->Terminate();
      co_return;
    }
  }
}

Task<Result<std::shared_ptr<Conn>>> Dial(async::Context ctx, net::ConnPtr pc, Config cfg, uint16_t conv) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (auto v = Validate(cfg); !v) co_return Fail(v.error());
  auto sec = NewSecurity(cfg.Seed);
  if (!sec) co_return Fail(sec.error());
  PacketWriter writer(*sec, NewPacketHeader(cfg.Header));
  PacketReader reader(*sec, NewPacketHeader(cfg.Header)->Size());
  auto conn = std::make_shared<Conn>(pc->GetExecutor(), conv, cfg, std::move(writer),
                                     std::make_shared<ConnSink>(pc), pc->LocalAddr(), pc->RemoteAddr());
  conn->Start();
  async::Spawn(pc->GetExecutor(), ReadLoop(pc, conn, std::move(reader)));
  co_return conn;
}

Task<Result<std::shared_ptr<Conn>>> Dial(async::Context ctx, net::ConnPtr pc, Config cfg) {
  const uint32_t n = ConversationCounter().fetch_add(1, std::memory_order_relaxed) + 1;
  co_return co_await Dial(std::move(ctx), std::move(pc), std::move(cfg), static_cast<uint16_t>(n));
}

}  // namespace zarvo::mkcp
