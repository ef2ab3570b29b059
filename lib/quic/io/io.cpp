#include "lib/quic/io/io.h"

#include <chrono>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/async/timer_queue.h"
#include "lib/tls/hello/hello.h"

namespace zarvo::quicio {

using namespace ::zarvo::quic;  // NOLINT: the driver speaks the core's types

namespace asio = boost::asio;

const Error& ErrServerClosed() {
  static const Error e("server closed");
  return e;
}
const Error& ErrIdleTimeout() {
  static const Error e = Error::Wrapping("timeout: no recent network activity", {errs::DeadlineExceeded()});
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error e =
      Error::Wrapping("timeout: handshake did not complete in time", {errs::DeadlineExceeded()});
  return e;
}
const Error& ErrStatelessReset() {
  static const Error e = Error::Wrapping("received a stateless reset", {errs::DeadlineExceeded()});
  return e;
}
const Error& ErrVersionNegotiation() {
  static const Error e("no compatible QUIC version found");
  return e;
}
const Error& ErrEarlyDataRejected() {
  static const Error e("0-RTT rejected");
  return e;
}

Error ErrorOf(const CloseReason& r) {
  switch (r.kind) {
    case CloseReason::Transport:
      return Error::WithPayload(r.String(), r.transport);
    case CloseReason::Application:
      return Error::WithPayload(r.String(), ApplicationError{r.app_code, r.remote, r.reason});
    case CloseReason::IdleTimeout:
      return ErrIdleTimeout();
    case CloseReason::HandshakeTimeout:
      return ErrHandshakeTimeout();
    case CloseReason::StatelessReset:
      return ErrStatelessReset();
    case CloseReason::VersionNegotiationFailed:
      return ErrVersionNegotiation();
  }
  return Error(r.String());
}

namespace {

// A client's address as the endpoint binds tokens to it: the IP's bytes
// (4 for IPv4, mapped ones included; else 16), then the port's two.
std::vector<uint8_t> AddressBytes(const netip::AddrPort& a) {
  std::vector<uint8_t> out;
  netip::Addr ip = a.addr().Unmap();
  if (ip.Is4()) {
    auto b = ip.As4();
    out.assign(b.begin(), b.end());
  } else {
    const auto& b = ip.As16();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(a.port() >> 8));
  out.push_back(static_cast<uint8_t>(a.port()));
  return out;
}

// The address a core names (AddressBytes' form) as a socket address of
// the family `like` has (an IPv4 client of a dual-stack socket stays
// IPv4-mapped).
netip::AddrPort AddrPortOf(const std::vector<uint8_t>& b, const netip::AddrPort& like) {
  if (b.size() != 6 && b.size() != 18) return like;
  const uint16_t port = static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
  if (b.size() == 18) {
    std::array<uint8_t, 16> a16{};
    std::copy(b.begin(), b.begin() + 16, a16.begin());
    return netip::AddrPort(netip::Addr::V6(a16), port);
  }
  std::array<uint8_t, 4> a4{b[0], b[1], b[2], b[3]};
  if (like.addr().Is4()) return netip::AddrPort(netip::Addr::V4(a4), port);
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::copy(a4.begin(), a4.end(), mapped.begin() + 12);
  return netip::AddrPort(netip::Addr::V6(mapped), port);
}

std::array<uint8_t, 32> FreshSeed() {
  std::array<uint8_t, 32> s{};
  tlsengine::hello::RandomBytes(s);
  return s;
}

// A stream operation's failure: the 0-RTT refusal is the sentinel.
Error StreamError(const std::string& text) {
  return text == ErrEarlyDataRejected().Text() ? ErrEarlyDataRejected() : Error(text);
}

}  // namespace

template <class T>
net::Task<T> OnExecutor(net::Executor ex, net::Task<T> t) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex) co_return co_await std::move(t);
  auto op = zarvo::async::On(ex, std::move(t));
  co_return co_await std::move(op);
}

net::Task<Result<std::shared_ptr<Stream>>> Connection::OpenStreamSync(bool bidi) {
  auto op = OnExecutor(ex_, OpenStreamSyncHere(bidi));
  co_return co_await std::move(op);
}
net::Task<Result<std::shared_ptr<Stream>>> Connection::AcceptStream(bool bidi) {
  auto op = OnExecutor(ex_, AcceptStreamHere(bidi));
  co_return co_await std::move(op);
}
net::Task<Result<std::vector<uint8_t>>> Connection::ReceiveDatagram() {
  auto op = OnExecutor(ex_, ReceiveDatagramHere());
  co_return co_await std::move(op);
}
net::Task<Result<void>> Connection::HandshakeComplete() {
  auto op = OnExecutor(ex_, HandshakeCompleteHere());
  co_return co_await std::move(op);
}
net::Task<Result<size_t>> Stream::Read(net::Bytes buf) {
  auto op = OnExecutor(conn_->ex_, ReadHere(buf));
  co_return co_await std::move(op);
}
net::Task<Result<size_t>> Stream::Write(net::ConstBytes buf) {
  auto op = OnExecutor(conn_->ex_, WriteHere(buf));
  co_return co_await std::move(op);
}
net::Task<Result<void>> Stream::CloseWrite() {
  auto op = OnExecutor(conn_->ex_, CloseWriteHere());
  co_return co_await std::move(op);
}
net::Task<Result<std::shared_ptr<Connection>>> Endpoint::Accept() {
  auto op = OnExecutor(pc_->GetExecutor(), AcceptHere());
  co_return co_await std::move(op);
}

net::Task<void> Connection::FlushOwned(std::shared_ptr<Connection> c) {
  auto flush = c->Flush();
  co_await std::move(flush);
}

// --- connection --------------------------------------------------------------------

Connection::Connection(net::PacketConnPtr pc, netip::AddrPort remote, net::Executor ex)
    : pc_(std::move(pc)), remote_(remote), remote_bytes_(AddressBytes(remote)), ex_(std::move(ex)) {}

Connection::~Connection() {
  if (server_) {
    if (auto ep = endpoint_.lock()) ep->core_.Remove(core_);
  }
}

Time Connection::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Connection::Start() {
  timer_ = std::make_unique<asio::steady_timer>(ex_);
  async::Spawn(ex_, TimerLoop(shared_from_this()));
}

netip::AddrPort Connection::LocalAddr() const {
  std::lock_guard lk(addr_mu_);
  return pc_->LocalAddr();
}

netip::AddrPort Connection::RemoteAddr() const {
  std::lock_guard lk(addr_mu_);
  return remote_;
}

std::optional<Error> Connection::CloseError() const { return close_error_; }

void Connection::HandleEvents() {
  for (const auto& e : core_->TakeEvents()) {
    switch (e.kind) {
      case ConnectionEvent::StreamOpened:
        (IsUnidirectional(e.stream_id) ? incoming_uni_ : incoming_bidi_).push_back(e.stream_id);
        break;
      case ConnectionEvent::EarlyDataAccepted:
      case ConnectionEvent::HandshakeComplete: {
        auto ep = endpoint_.lock();
        if (!ep || handed_out_) break;
        if (e.kind == ConnectionEvent::EarlyDataAccepted && !ep->core_.Config().accept_early) break;
        handed_out_ = true;
        ep->ready_.push_back(shared_from_this());
        ep->AcceptQueueChanged();
        ep->changed_.Notify();
        break;
      }
      case ConnectionEvent::Closed:
        if (!close_error_ && core_->CloseError()) close_error_ = ErrorOf(*core_->CloseError());
        break;
      case ConnectionEvent::PeerAddressChanged: {
        std::lock_guard lk(addr_mu_);
        remote_ = AddrPortOf(core_->PeerAddress(), remote_);
        remote_bytes_ = core_->PeerAddress();
        break;
      }
      default:
        break;
    }
  }
  changed_.Notify();
}

net::Task<void> Connection::Flush() {
  if (finished_) co_return;
  if (flushing_) {
    flush_again_ = true;
    co_return;
  }
  flushing_ = true;
  std::vector<uint8_t> buf;
  do {
    flush_again_ = false;
    while (core_->Produce(buf, Now())) {
      // A server answers a probe from another address there.
      const auto& dest = core_->Destination();
      netip::Destination to(dest.empty() || dest == remote_bytes_ ? remote_ : AddrPortOf(dest, remote_));
      auto op = pc_->WriteTo(buf, to);
      // A datagram that does not leave is a loss the core recovers from.
      (void)co_await std::move(op);
    }
    HandleEvents();
  } while (flush_again_);
  flushing_ = false;
  if (core_->Deadline() != armed_ && timer_) timer_->cancel();
  if (core_->Terminated()) Finish();
}

net::Task<void> Connection::TimerLoop(std::shared_ptr<Connection> self) {
  while (!self->finished_) {
    Time d = self->core_->Deadline();
    self->armed_ = d;
    if (d == 0)
      self->timer_->expires_at(std::chrono::steady_clock::time_point::max());
    else
      self->timer_->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(d)));
    boost::system::error_code ec;
    auto wait = self->timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    if (self->finished_) break;
    Time now = Now();
    if (Time dl = self->core_->Deadline(); dl && dl <= now) self->core_->OnTimeout(now);
    auto flush = self->Flush();
    co_await std::move(flush);
  }
}

net::Task<void> Connection::ReadLoop(std::shared_ptr<Connection> self) {
  std::vector<uint8_t> buf(65536);
  const net::PacketConnPtr pc = self->pc_;
  while (!self->finished_) {
    auto op = pc->ReadFrom(buf);
    auto r = co_await std::move(op);
    if (self->finished_ || pc != self->pc_) break;  // ended, or migrated away
    if (!r) {
      if (!self->close_error_) self->close_error_ = r.error();
      self->Finish();
      break;
    }
    self->core_->Receive(MutableBytes(buf.data(), std::min(r->size, buf.size())), Now());
    auto flush = self->Flush();
    co_await std::move(flush);
  }
}

void Connection::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!close_error_ && core_->CloseError()) close_error_ = ErrorOf(*core_->CloseError());
  if (!close_error_) close_error_ = errs::Closed();
  if (timer_) timer_->cancel();
  if (server_) {
    if (auto ep = endpoint_.lock()) ep->Remove(this);
  } else {
    pc_->Close();
  }
  changed_.Notify();
}

net::Task<Result<void>> Connection::Migrate(net::PacketConnPtr pc) {
  auto op = OnExecutor(ex_, MigrateHere(std::move(pc)));
  co_return co_await std::move(op);
}

net::Task<Result<void>> Connection::MigrateHere(net::PacketConnPtr pc) {
  if (close_error_) co_return Fail(*close_error_);
  if (server_ || !pc) co_return Fail(Error("quic: only a client migrates, to a socket"));
  if (auto r = core_->Migrate(Now()); !r) co_return Fail(Error("quic: " + r.error()));
  net::PacketConnPtr old;
  {
    std::lock_guard lk(addr_mu_);
    old = std::exchange(pc_, std::move(pc));
  }
  // The old socket's read loop sees it replaced and ends.
  old->Close();
  async::Spawn(ex_, ReadLoop(shared_from_this()));
  auto flush = Flush();
  co_await std::move(flush);
  co_return Result<void>{};
}

Result<std::shared_ptr<Stream>> Connection::OpenStream(bool bidi) {
  if (close_error_) return Fail(*close_error_);
  auto id = core_->OpenStream(bidi);
  if (!id) return Fail(Error(id.error()));
  return std::make_shared<Stream>(shared_from_this(), *id);
}

net::Task<Result<std::shared_ptr<Stream>>> Connection::OpenStreamSyncHere(bool bidi) {
  for (;;) {
    uint64_t gen = changed_.Generation();
    if (close_error_) co_return Fail(*close_error_);
    auto id = core_->OpenStream(bidi);
    if (id) co_return std::make_shared<Stream>(shared_from_this(), *id);
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

net::Task<Result<void>> Connection::WaitClosed() {
  auto op = OnExecutor(ex_, WaitClosedHere());
  co_return co_await std::move(op);
}

net::Task<Result<void>> Connection::WaitClosedHere() {
  for (;;) {
    uint64_t gen = changed_.Generation();
    if (finished_ || close_error_) co_return Result<void>{};
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Result<void>{};
  }
}

net::Task<Result<std::shared_ptr<Stream>>> Connection::AcceptStreamHere(bool bidi) {
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto& q = bidi ? incoming_bidi_ : incoming_uni_;
    if (!q.empty()) {
      uint64_t id = q.front();
      q.pop_front();
      co_return std::make_shared<Stream>(shared_from_this(), id, core_->StreamOpenedEarly(id));
    }
    if (close_error_) co_return Fail(*close_error_);
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

Result<void> Connection::SendDatagram(net::ConstBytes data) {
  if (close_error_) return Fail(*close_error_);
  if (auto r = core_->SendDatagram(data); !r) return Fail(Error(r.error()));
  async::Spawn(ex_, Connection::FlushOwned(shared_from_this()));
  return {};
}

net::Task<Result<std::vector<uint8_t>>> Connection::ReceiveDatagramHere() {
  for (;;) {
    uint64_t gen = changed_.Generation();
    if (auto d = core_->TakeDatagram()) co_return std::move(*d);
    if (close_error_) co_return Fail(*close_error_);
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

void Connection::CloseWithError(uint64_t code, std::string reason) {
  asio::post(ex_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->core_->Close(code, std::move(reason), Now());
    async::Spawn(self->ex_, Connection::FlushOwned(self));
  });
}

void Connection::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  asio::dispatch(ex_, [self = shared_from_this(), cc = std::move(cc)]() mutable {
    self->core_->SetCongestionControl(std::move(cc));
  });
}

net::Task<Result<void>> Connection::HandshakeCompleteHere() {
  for (;;) {
    uint64_t gen = changed_.Generation();
    if (core_->HandshakeComplete()) co_return Result<void>{};
    if (close_error_) co_return Fail(*close_error_);
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

net::Task<Result<std::shared_ptr<Connection>>> DialOn(net::PacketConnPtr pc, netip::AddrPort remote,
                                                      tlsengine::Config tls, ConnectionConfig cfg,
                                                      bool early) {
  auto ex = pc->GetExecutor();
  std::shared_ptr<Connection> c(new Connection(pc, remote, ex));
  c->owned_ = quic::Connection::Client(std::move(cfg), std::move(tls), FreshSeed(), Connection::Now());
  c->core_ = c->owned_.get();
  c->Start();
  async::Spawn(ex, c->ReadLoop(c));
  auto flush = c->Flush();
  co_await std::move(flush);
  if (early && c->core_->CanSendEarly()) co_return c;
  auto hs = c->HandshakeComplete();
  auto r = co_await std::move(hs);
  if (!r) {
    c->Finish();
    co_return Fail(r.error());
  }
  co_return c;
}

net::Task<Result<std::shared_ptr<Connection>>> Dial(net::PacketConnPtr pc, netip::AddrPort remote,
                                                    tlsengine::Config tls, ConnectionConfig cfg, bool early) {
  auto ex = pc->GetExecutor();
  auto op = OnExecutor(ex, DialOn(std::move(pc), remote, std::move(tls), std::move(cfg), early));
  co_return co_await std::move(op);
}

// --- streams -----------------------------------------------------------------------

Stream::~Stream() = default;

void Stream::CancelRead(uint64_t code) {
  read_done_ = true;
  asio::post(conn_->ex_, [c = conn_, id = id_, code] {
    c->core_->StreamStopSending(id, code);
    async::Spawn(c->ex_, Connection::FlushOwned(c));
  });
}

void Stream::CancelWrite(uint64_t code) {
  write_closed_ = true;
  asio::post(conn_->ex_, [c = conn_, id = id_, code] {
    c->core_->StreamReset(id, code);
    async::Spawn(c->ex_, Connection::FlushOwned(c));
  });
}

net::Task<Result<size_t>> Stream::ReadHere(net::Bytes buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (read_done_) co_return Fail(errs::EOF_());
    uint64_t gen = conn_->changed_.Generation();
    // A passed deadline fails the read before anything is taken.
    if (read_deadline_->Expired()) co_return Fail(errs::DeadlineExceeded());
    auto r = conn_->core_->StreamRead(id_, buf);
    if (!r) {
      if (conn_->close_error_) co_return Fail(*conn_->close_error_);
      co_return Fail(StreamError(r.error()));
    }
    if (r->reset) {
      read_done_ = true;
      co_return Fail(Error(fmt::format("stream {} canceled by remote with error code {}", id_, *r->reset)));
    }
    if (r->fin) read_done_ = true;
    if (r->n > 0) {
      async::Spawn(conn_->ex_, Connection::FlushOwned(conn_));
      co_return r->n;
    }
    if (r->fin) co_return Fail(errs::EOF_());
    if (conn_->close_error_) co_return Fail(*conn_->close_error_);
    auto wait = conn_->changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

net::Task<Result<size_t>> Stream::WriteHere(net::ConstBytes buf) {
  size_t total = 0;
  while (total < buf.size()) {
    uint64_t gen = conn_->changed_.Generation();
    if (conn_->close_error_) co_return Fail(*conn_->close_error_);
    // What was taken before the deadline passed stays queued for sending.
    if (write_deadline_->Expired()) co_return Fail(errs::DeadlineExceeded());
    auto n = conn_->core_->StreamWrite(id_, buf.subspan(total));
    if (!n) co_return Fail(StreamError(n.error()));
    total += *n;
    auto flush = conn_->Flush();
    co_await std::move(flush);
    if (total < buf.size() && *n == 0) {
      auto wait = conn_->changed_.Wait(gen);
      if (!co_await std::move(wait)) co_return Fail(errs::Closed());
    }
  }
  co_return total;
}

net::Task<Result<void>> Stream::CloseWriteHere() {
  write_closed_ = true;
  if (auto r = conn_->core_->StreamCloseWrite(id_); !r) co_return Fail(StreamError(r.error()));
  auto flush = conn_->Flush();
  co_await std::move(flush);
  co_return Result<void>{};
}

void Stream::Close() {
  if (!read_done_) CancelRead(0);
  if (!write_closed_) CancelWrite(0);
}

StreamDeadline::~StreamDeadline() {
  std::lock_guard lk(mu_);
  if (timer_) async::TimerQueue::Default().Cancel(timer_);
}

void StreamDeadline::Set(net::Deadline d, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (timer_) async::TimerQueue::Default().Cancel(timer_);
  timer_ = 0;
  at_ = d;
  fired_ = false;
  uint64_t gen = ++gen_;
  if (!d) return;
  if (*d <= std::chrono::steady_clock::now()) {
    fired_ = true;
    return;
  }
  // The timer holds only a weak reference: a stream gone meanwhile is not
  // kept alive by its deadline.
  timer_ = async::TimerQueue::Default().Schedule(
      *d, [weak = std::weak_ptr<StreamDeadline>(shared_from_this()), gen, wake = std::move(wake)] {
        auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lk(self->mu_);
          if (self->gen_ != gen) return;  // replaced meanwhile
          self->fired_ = true;
          self->timer_ = 0;
        }
        wake();
      });
}

bool StreamDeadline::Expired() const {
  std::lock_guard lk(mu_);
  return fired_ || (at_ && *at_ <= std::chrono::steady_clock::now());
}

// Any thread may set them; the notifier wakes a waiting read or write to
// look again.
Result<void> Stream::SetReadDeadline(net::Deadline d) {
  read_deadline_->Set(d, Waker());
  conn_->changed_.Notify();
  return {};
}
Result<void> Stream::SetWriteDeadline(net::Deadline d) {
  write_deadline_->Set(d, Waker());
  conn_->changed_.Notify();
  return {};
}

std::function<void()> Stream::Waker() const {
  return [weak = std::weak_ptr<Connection>(conn_)] {
    if (auto c = weak.lock()) c->changed_.Notify();
  };
}

// --- server --------------------------------------------------------------------------

Endpoint::Endpoint(net::PacketConnPtr pc, EndpointConfig cfg, ListenOptions opts)
    : pc_(std::move(pc)), core_(std::move(cfg), FreshSeed()), opts_(std::move(opts)) {}

Endpoint::~Endpoint() = default;

std::shared_ptr<Endpoint> Endpoint::Listen(net::PacketConnPtr pc, EndpointConfig cfg, ListenOptions opts) {
  cfg.hand_off = static_cast<bool>(opts.hand_off);
  std::shared_ptr<Endpoint> e(new Endpoint(std::move(pc), std::move(cfg), std::move(opts)));
  async::Spawn(e->pc_->GetExecutor(), e->ReadLoop(e));
  return e;
}

net::Task<void> Endpoint::ReadLoop(std::shared_ptr<Endpoint> self) {
  std::vector<uint8_t> buf(65536);
  while (!self->closed_) {
    auto op = self->pc_->ReadFrom(buf);
    auto r = co_await std::move(op);
    if (!r) break;
    auto from = r->from.ToAddrPort();
    auto addr = AddressBytes(from);
    MutableBytes datagram(buf.data(), std::min(r->size, buf.size()));
    auto o = self->core_.Receive(datagram, addr, Connection::Now());
    std::shared_ptr<Connection> c;
    switch (o.kind) {
      case ServerEndpoint::Outcome::Reply: {
        netip::Destination to(from);
        auto w = self->pc_->WriteTo(o.reply, to);
        (void)co_await std::move(w);
        break;
      }
      case ServerEndpoint::Outcome::New:
        c.reset(new Connection(self->pc_, from, self->pc_->GetExecutor()));
        c->owned_ = self->core_.Detach(o.conn);
        c->core_ = o.conn;
        c->endpoint_ = self;
        c->server_ = true;
        self->conns_[o.conn] = c;
        c->Start();
        break;
      case ServerEndpoint::Outcome::HandOff:
        self->HandOffDatagrams(o, from);
        // The refused connection ended: its flush lets it go.
        [[fallthrough]];
      case ServerEndpoint::Outcome::Existing:
        if (auto it = self->conns_.find(o.conn); it != self->conns_.end()) c = it->second;
        break;
      default:
        break;
    }
    if (c) {
      auto flush = c->Flush();
      co_await std::move(flush);
    }
  }
  self->closed_ = true;
  self->changed_.Notify();
}

void Endpoint::HandOffDatagrams(ServerEndpoint::Outcome& o, netip::AddrPort from) {
  if (!opts_.hand_off) return;
  const HandOffSend send = [weak = weak_from_this(), ex = pc_->GetExecutor(), from](std::vector<uint8_t> d) {
    return OnExecutor(ex, SendHandedOff(weak, from, std::move(d)));
  };
  for (auto& d : o.hand_off) opts_.hand_off(std::move(d), from, send);
}

net::Task<Result<void>> Endpoint::SendHandedOff(std::weak_ptr<Endpoint> weak, netip::AddrPort to,
                                                std::vector<uint8_t> datagram) {
  auto ep = weak.lock();
  if (!ep || ep->closed_) co_return Fail(errs::Closed());
  auto w = ep->pc_->WriteTo(datagram, netip::Destination(to));
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

void Endpoint::Remove(Connection* c) {
  // The driver's connection owns its core (detached at creation).
  (void)core_.Remove(c->core_);
  conns_.erase(c->core_);
}

net::Task<Result<std::shared_ptr<Connection>>> Endpoint::AcceptHere() {
  for (;;) {
    uint64_t gen = changed_.Generation();
    if (!ready_.empty()) {
      auto c = std::move(ready_.front());
      ready_.pop_front();
      AcceptQueueChanged();
      co_return c;
    }
    if (closed_) co_return Fail(ErrServerClosed());
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

net::Task<void> Endpoint::CloseAll(std::shared_ptr<Endpoint> ep,
                                   std::vector<std::shared_ptr<Connection>> conns) {
  for (auto& c : conns) {
    auto flush = Connection::FlushOwned(c);
    co_await std::move(flush);
  }
  ep->pc_->Close();
}

void Endpoint::Close() {
  asio::post(pc_->GetExecutor(), [self = shared_from_this()] { self->CloseHere(); });
}

void Endpoint::CloseHere() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<Connection>> conns;
  for (auto& [core, c] : conns_) {
    c->close_error_ = ErrServerClosed();
    core->Close(0, "server closed", Connection::Now());
    conns.push_back(c);
  }
  changed_.Notify();
  for (auto& c : conns) c->changed_.Notify();
  async::Spawn(pc_->GetExecutor(), CloseAll(shared_from_this(), std::move(conns)));
}

}  // namespace zarvo::quicio
