/*
 * Drives QUIC protocol cores over UDP sockets with coroutines. Read loops feed datagrams to a
 * core, Flush drains what it wants to send, TimerLoop fires its deadlines, and a notifier wakes
 * the calls waiting for streams, data or connections. A core runs on one executor at a time, so
 * the awaitable calls hop there before their "Here" halves touch it. An endpoint reads one socket
 * for its connections and may move one to another executor when it hands it out; afterwards it
 * routes datagrams by connection ID, and the two sides reach each other by posts.
 */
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
#include "lib/quic/io/udpio.h"
#include "lib/quic/packet.h"
#include "lib/tls/hello/hello.h"

namespace zarvo::quicio {

using namespace ::zarvo::quic;  // NOLINT: the driver speaks the core's types

namespace asio = boost::asio;

const Error& ErrServerClosed() {
  static const Error e("server closed");
  return e;
}
// Wraps DeadlineExceeded, as the handshake timeout and the stateless reset do, so the cause
// travels with the text; the other sentinels here wrap nothing.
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

// Just the exact text "true" turns segmentation offload off. An unset variable, an empty one, "1"
// or "TRUE" all leave it on.
bool GsoFromSwitch(const std::optional<std::string>& disable_gso) {
  return !(disable_gso && *disable_gso == "true");
}

IoOptions IoOptionsFrom(const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  IoOptions io;
  io.gso = GsoFromSwitch(getenv(kDisableGsoVariable));
  return io;
}

// Transport and application closes carry their details as a payload beside the text, while the
// timeouts, the reset and the failed version negotiation become the shared sentinels. A kind
// without a case leaves the switch and yields a plain error with the text alone.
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
  // Only the two lengths AddressBytes produces are read, 4 + 2 and 16 + 2; anything else, an empty
  // address included, yields the fallback. The last two bytes are the port, high byte first: 1 and
  // 187 give 1 * 256 + 187 = 443.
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
  // The core reports failures as text, so the refusal is recognised by its exact words. Rewording
  // the sentinel alone would turn it into an ordinary error.
  return text == ErrEarlyDataRejected().Text() ? ErrEarlyDataRejected() : Error(text);
}

// The destination ID of a datagram's first packet (a short header's is as
// long as the IDs the endpoint issues).
std::optional<ConnectionID> DestinationID(ConstBytes d, size_t cid_len) {
  if (d.empty()) return std::nullopt;
  // The top bit marks a long header, which states the length of its IDs. A short header carries no
  // length, so the caller supplies it: with 8-byte IDs a datagram needs at least 1 + 8 = 9 bytes,
  // and a shorter one has no ID to route by.
  if (d[0] & 0x80) {
    auto inv = ParseInvariant(d);
    ConnectionID id;
    if (!inv || !ConnectionID::FromBytes(inv->dcid, id)) return std::nullopt;
    return id;
  }
  if (d.size() < 1 + cid_len) return std::nullopt;
  return ConnectionID(d.subspan(1, cid_len));
}

// Datagrams a moved connection has not read yet; past this the endpoint
// drops further ones for it (losses), so a stalled executor cannot make the
// reader queue without bound.
constexpr size_t kMaxHanded = 4096;

}  // namespace

// Awaits the task directly when the caller is already on the target executor, and hops there
// otherwise. The task must not have started yet, since its body is what has to run on that
// executor.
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
namespace {
// A coroutine that owns its arguments: the label, the context and the reference to the connection
// sit in its frame, so they last through the hop to the connection's executor.
net::Task<Result<std::vector<uint8_t>>> ExportOn(std::shared_ptr<Connection> c, std::string label,
                                                 std::vector<uint8_t> context, size_t length) {
  co_return c->Core().ExportKeyingMaterial(label, context, length);
}
}  // namespace
net::Task<Result<std::vector<uint8_t>>> Connection::ExportKeyingMaterial(std::string label,
                                                                         std::vector<uint8_t> context,
                                                                         size_t length) {
  auto op = OnExecutor(ex_, ExportOn(shared_from_this(), std::move(label), std::move(context), length));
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

// Flush holds nothing but `this`. The shared pointer taken by value here keeps the connection
// alive while a spawned flush waits for its sends.
net::Task<void> Connection::FlushOwned(std::shared_ptr<Connection> c) {
  auto flush = c->Flush();
  co_await std::move(flush);
}

// --- connection --------------------------------------------------------------------

Connection::Connection(net::PacketConnPtr pc, netip::AddrPort remote, net::Executor ex)
    : pc_(std::move(pc)), remote_(remote), remote_bytes_(AddressBytes(remote)), ex_(std::move(ex)) {}

// A server connection leaves the endpoint in Finish (on the endpoint's
// executor), before the endpoint lets go of it; nothing is left to undo
// here, on whichever thread drops the last reference.
Connection::~Connection() = default;

// Datagrams for one moved connection, packed end to end in a single buffer. Items hold offsets
// rather than pointers because the buffer may reallocate as it grows: datagrams of 1200 and 300
// bytes give offsets 0 and 1200, and 1500 bytes in all.
struct Connection::Inbound {
  std::vector<uint8_t> bytes;
  struct Item {
    size_t offset = 0, size = 0;
    std::vector<uint8_t> from;
  };
  std::vector<Item> items;
};

// Nanoseconds of the steady clock. TimerLoop turns the core's deadlines back into time points of
// this same clock, so clock and unit have to change together in both places.
Time Connection::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Needs a shared pointer to the connection to exist already, so it can't be part of the
// constructor. The loop gets the current timer and epoch by value, which lets it notice later that
// it has been replaced.
void Connection::Start() {
  timer_ = std::make_shared<asio::steady_timer>(ex_);
  async::Spawn(ex_, TimerLoop(shared_from_this(), timer_, epoch_));
}

netip::AddrPort Connection::LocalAddr() const {
  // Migration and a peer's change of address replace these fields on the connection's executor,
  // while this may be called from another thread; hence the lock.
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
      // Only the ID is queued. AcceptStreamHere makes the Stream object when somebody asks for it.
      case ConnectionEvent::StreamOpened:
        (IsUnidirectional(e.stream_id) ? incoming_uni_ : incoming_bidi_).push_back(e.stream_id);
        break;
      case ConnectionEvent::EarlyDataAccepted:
      case ConnectionEvent::HandshakeComplete: {
        if (e.kind == ConnectionEvent::HandshakeComplete) EndReleasedHandshake();
        auto ep = endpoint_.lock();
        // A client has no endpoint and stops here. The flag keeps a connection from being queued
        // twice, since one handed out on early data reports its finished handshake later as well.
        if (!ep || handed_out_) break;
        // Unless the endpoint accepts early connections, this one waits for the HandshakeComplete
        // event to be handed out.
        if (e.kind == ConnectionEvent::EarlyDataAccepted && !ep->core_.Config().accept_early) break;
        handed_out_ = true;
        // The connection may move to its own executor (an early one in the
        // middle of its handshake), which waits until this flush is done.
        if (ep->spread_) {
          move_pending_ = true;
          ++ep->moving_;  // counts in the accept queue meanwhile
          ep->AcceptQueueChanged();
          break;
        }
        ep->ready_.push_back(shared_from_this());
        ep->AcceptQueueChanged();
        ep->changed_.Notify();
        break;
      }
      case ConnectionEvent::Closed: {
        EndReleasedHandshake();
        // The first reason recorded stands, so an error set before the core closed, such as
        // "server closed", is not overwritten by the core's own account.
        if (!close_error_ && core_->CloseError()) close_error_ = ErrorOf(*core_->CloseError());
        // Ended before Accept took it: it leaves the accept queue now, so
        // it does not keep new clients out until then.
        auto ep = handed_out_ ? endpoint_.lock() : nullptr;
        if (!ep) break;
        // The ready queue belongs to the endpoint's executor. A moved connection runs elsewhere
        // and has to post, and the captured reference keeps it alive until the post has run.
        if (moved_)
          asio::post(ep->pc_->GetExecutor(), [ep, self = shared_from_this()] { ep->Unqueue(self.get()); });
        else
          ep->Unqueue(this);
        break;
      }
      case ConnectionEvent::PeerAddressChanged: {
        std::lock_guard lk(addr_mu_);
        // The old remote address supplies the address family, so a mapped IPv4 peer stays mapped.
        // The raw bytes next to it must change in the same step, because Flush compares the core's
        // destination with them.
        remote_ = AddrPortOf(core_->PeerAddress(), remote_);
        remote_bytes_ = core_->PeerAddress();
        break;
      }
      default:
        break;
    }
  }
  // The wake does not depend on an event having been taken: arrived stream data or new room to
  // send may be all that changed, and each waiting call looks at the core again for itself.
  changed_.Notify();
}

// Clears the flag before posting, so a handshake that completes and a connection that closes later
// report one end, not two. Without that report the core endpoint would go on counting the released
// handshake.
void Connection::EndReleasedHandshake() {
  if (!handshake_released_) return;
  handshake_released_ = false;
  if (auto ep = endpoint_.lock())
    asio::post(ep->pc_->GetExecutor(), [ep] { ep->core_.HandshakeEnded(); });
}

net::Task<void> Connection::Flush() {
  // A server connection that moved since the caller was scheduled is
  // flushed where it runs now.
  auto here = co_await asio::this_coro::executor;
  if (here != ex_) {
    async::Spawn(ex_, FlushOwned(shared_from_this()));
    co_return;
  }
  if (finished_) co_return;
  // One flush runs at a time, because awaiting a send lets other calls in. A second caller leaves
  // a mark and returns at once, and the running flush makes another pass for it; its return
  // therefore doesn't mean that its data has left.
  if (flushing_) {
    flush_again_ = true;
    co_return;
  }
  flushing_ = true;
  std::vector<uint8_t> buf;
  OutDatagrams out;
  do {
    flush_again_ = false;
    bool more = true;
    while (more) {
      more = core_->Produce(buf, Now());
      if (more) {
        // A server answers a probe from another address there.
        const auto& dest = core_->Destination();
        out.Add(buf, dest.empty() || dest == remote_bytes_ ? remote_ : AddrPortOf(dest, remote_));
      }
      // Sends when the batch is full, or when the core has run dry with something left over. Three
      // datagrams that don't fill it go out in one send after the fourth Produce returns false,
      // and an empty batch is not sent at all.
      if (out.Full() || (!more && !out.Empty())) {
        // New IDs reach the endpoint's table before the datagrams that
        // announce them leave.
        ReportIDChanges();
        auto sender = sender_;  // Migrate may replace it meanwhile
        auto send = sender->Send(out);
        co_await std::move(send);
        out.Clear();
      }
    }
    HandleEvents();
  } while (flush_again_);
  // Covers changes that came with nothing to send, which the report inside the loop would miss.
  ReportIDChanges();
  flushing_ = false;
  // Cancelling wakes TimerLoop, which then arms the new deadline. If TimerLoop is itself the
  // caller, no wait is pending and it reads the deadline afresh on its next round.
  if (core_->Deadline() != armed_ && timer_) timer_->cancel();
  // A finished handshake waiting for this flush: the connection moves
  // (unless it ended meanwhile) and is queued for Accept.
  const bool terminated = core_->Terminated();
  if (move_pending_) {
    move_pending_ = false;
    if (auto ep = endpoint_.lock()) ep->HandOut(shared_from_this(), !terminated);
    if (moved_) co_return;  // nothing here is ours to touch any more
  }
  if (terminated) Finish();
}

void Connection::ReportIDChanges() {
  // Before it moved, the core endpoint routes them itself.
  if (!moved_) return;
  // Taken on the connection's executor, then passed by value in the post, so the endpoint edits
  // its routing table without touching this core.
  auto ch = core_->TakeIDChanges();
  if (ch.added.empty() && ch.retired.empty()) return;
  auto ep = endpoint_.lock();
  if (!ep) return;
  asio::post(ep->pc_->GetExecutor(), [ep, self = shared_from_this(), ch = std::move(ch)] {
    ep->ApplyIDChanges(self.get(), ch);
  });
}

net::Task<void> Connection::ReceiveHanded(std::shared_ptr<Connection> self, std::shared_ptr<Inbound> in) {
  // Balances the count ReceiveOne added per datagram. It comes before the finished check so that a
  // connection which has ended gives its share back too.
  self->queued_.fetch_sub(in->items.size(), std::memory_order_relaxed);
  if (self->finished_) co_return;
  for (auto& it : in->items)
    self->core_->Receive(MutableBytes(in->bytes.data() + it.offset, it.size), Now(), it.from);
  // One flush answers the whole batch, which lets the core combine its acknowledgements and data
  // instead of sending after every datagram.
  auto flush = self->Flush();
  co_await std::move(flush);
}

net::Task<void> Connection::TimerLoop(std::shared_ptr<Connection> self, std::shared_ptr<asio::steady_timer> timer,
                                      uint64_t epoch) {
  // The loop of a connection that moved away reads only the epoch (written
  // where it ran) and ends.
  while (self->epoch_ == epoch && !self->finished_) {
    Time d = self->core_->Deadline();
    self->armed_ = d;
    // Zero means that the core has no deadline. The timer then waits until a flush, a move or
    // Finish cancels it.
    if (d == 0)
      timer->expires_at(std::chrono::steady_clock::time_point::max());
    else
      timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(d)));
    boost::system::error_code ec;
    // Cancellation is the normal way to wake this loop early, so the error is caught in a variable
    // and ignored; the checks below decide what to do.
    auto wait = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
    // The epoch has to be tested first. For a loop left behind by a move it differs, and the short
    // circuit keeps that loop from reading state that now belongs to another executor.
    if (self->epoch_ != epoch || self->finished_) break;
    Time now = Now();
    // A wake does not prove that the deadline passed. If the timer was armed for 100 and the core
    // has since moved its deadline to 150, waking at 100 fires nothing and the next round arms
    // 150.
    if (Time dl = self->core_->Deadline(); dl && dl <= now) self->core_->OnTimeout(now);
    auto flush = self->Flush();
    co_await std::move(flush);
  }
}

net::Task<void> Connection::ReadLoop(std::shared_ptr<Connection> self) {
  // A reference of its own keeps the old socket alive for the pending read while Migrate swaps the
  // member, and gives the loop something to compare with.
  const net::PacketConnPtr pc = self->pc_;
  Receiver rx(pc);
  while (!self->finished_) {
    auto next = rx.Next();
    auto r = co_await std::move(next);
    // Has to come before the error check. Migrating closes the old socket, so this read fails, and
    // treating that as a real failure would finish a connection that has just moved to a new
    // socket.
    if (self->finished_ || pc != self->pc_) break;  // ended, or migrated away
    if (!r) {
      if (!self->close_error_) self->close_error_ = r.error();
      self->Finish();
      break;
    }
    for (size_t i = 0; i < *r; ++i) self->core_->Receive(rx.Datagram(i), Now());
    auto flush = self->Flush();
    co_await std::move(flush);
  }
}

// Runs once, and leaves close_error_ set whichever way the connection ended: an earlier error is
// kept, then the core's reason is used, then a plain Closed. Waiting calls rely on that to return
// after the final wake.
void Connection::Finish() {
  if (finished_) return;
  finished_ = true;
  if (!close_error_ && core_->CloseError()) close_error_ = ErrorOf(*core_->CloseError());
  if (!close_error_) close_error_ = errs::Closed();
  if (timer_) timer_->cancel();
  if (server_) {
    // The endpoint's table lives on its executor.
    if (auto ep = endpoint_.lock()) {
      if (moved_)
        asio::post(ep->pc_->GetExecutor(), [ep, self = shared_from_this()] { ep->Remove(self.get()); });
      else
        ep->Remove(this);
    }
  } else {
    // A client has its socket to itself, and closing it ends the read loop. A server connection
    // shares the endpoint's socket, so it leaves that open and only takes itself out of the
    // tables.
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
  // The core is asked before any socket changes, so when it refuses, the connection carries on
  // over the old one.
  if (auto r = core_->Migrate(Now()); !r) co_return Fail(Error("quic: " + r.error()));
  net::PacketConnPtr old;
  {
    std::lock_guard lk(addr_mu_);
    old = std::exchange(pc_, std::move(pc));
  }
  // The sender is bound to one socket and must be replaced along with it. A flush already waiting
  // in a send keeps its own reference to the old sender.
  sender_ = Sender::For(pc_, gso_);
  // The old socket's read loop sees it replaced and ends.
  old->Close();
  // Started after the swap, since the loop takes whatever socket is current as its own. The flush
  // below then sends the first datagrams from the new address.
  async::Spawn(ex_, ReadLoop(shared_from_this()));
  auto flush = Flush();
  co_await std::move(flush);
  co_return Result<void>{};
}

// Goes straight to the core without a hop, so it belongs on the connection's executor. It fails at
// once when no stream can be opened, where OpenStreamSync waits.
Result<std::shared_ptr<Stream>> Connection::OpenStream(bool bidi) {
  if (close_error_) return Fail(*close_error_);
  auto id = core_->OpenStream(bidi);
  if (!id) return Fail(Error(id.error()));
  return std::make_shared<Stream>(shared_from_this(), *id);
}

net::Task<Result<std::shared_ptr<Stream>>> Connection::OpenStreamSyncHere(bool bidi) {
  for (;;) {
    // Taken before the state is examined, so a change that lands between the look and the wait is
    // not slept through. The other waiting calls follow the same order.
    uint64_t gen = changed_.Generation();
    if (close_error_) co_return Fail(*close_error_);
    // Any refusal by the core counts as "not yet" and is tried again after the next change; a
    // close is what ends the wait with an error.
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
    // Ending is what the caller waits for, so every way out is a success. The reason is available
    // from CloseError.
    if (finished_ || close_error_) co_return Result<void>{};
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Result<void>{};
  }
}

net::Task<Result<std::shared_ptr<Stream>>> Connection::AcceptStreamHere(bool bidi) {
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto& q = bidi ? incoming_bidi_ : incoming_uni_;
    // The queue is looked at before the close error, so streams that arrived before the connection
    // ended can still be accepted.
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
    // As with accepted streams, datagrams already received are delivered before a close is
    // reported.
    if (auto d = core_->TakeDatagram()) co_return std::move(*d);
    if (close_error_) co_return Fail(*close_error_);
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

// Only posts, so it returns before anything has been sent. The flush carries the close to the
// peer, and finishes the connection if the core has terminated.
void Connection::CloseWithError(uint64_t code, std::string reason) {
  asio::post(ex_, [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    self->core_->Close(code, std::move(reason), Now());
    async::Spawn(self->ex_, Connection::FlushOwned(self));
  });
}

void Connection::SetCongestionControl(std::unique_ptr<CongestionControl> cc) {
  // Dispatch may run the change inline when the caller is already on the connection's executor, so
  // it can be in force on return; from elsewhere it is queued.
  asio::dispatch(ex_, [self = shared_from_this(), cc = std::move(cc)]() mutable {
    self->core_->SetCongestionControl(std::move(cc));
  });
}

net::Task<Result<void>> Connection::HandshakeCompleteHere() {
  for (;;) {
    uint64_t gen = changed_.Generation();
    // Checked before the close error: a connection whose handshake completed and which closed
    // afterwards still reports success here.
    if (core_->HandshakeComplete()) co_return Result<void>{};
    if (close_error_) co_return Fail(*close_error_);
    auto wait = changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

net::Task<Result<std::shared_ptr<Connection>>> DialOn(net::PacketConnPtr pc, netip::AddrPort remote,
                                                      tlsengine::Config tls, ConnectionConfig cfg,
                                                      bool early, IoOptions io) {
  auto ex = pc->GetExecutor();
  std::shared_ptr<Connection> c(new Connection(pc, remote, ex));
  c->gso_ = io.gso;
  c->sender_ = Sender::For(pc, io.gso);
  c->owned_ = quic::Connection::Client(std::move(cfg), std::move(tls), FreshSeed(), Connection::Now());
  c->core_ = c->owned_.get();
  // The sender and the core have to be in place by now, because both loops and the flush use them
  // without checking.
  c->Start();
  async::Spawn(ex, c->ReadLoop(c));
  auto flush = c->Flush();
  co_await std::move(flush);
  // Returns before the handshake ends so that 0-RTT data can go out. If the server refuses it,
  // stream calls report that later.
  if (early && c->core_->CanSendEarly()) co_return c;
  auto hs = c->HandshakeComplete();
  auto r = co_await std::move(hs);
  if (!r) {
    // Closes the socket and stops both loops, which otherwise would keep the failed connection
    // alive through their own references.
    c->Finish();
    co_return Fail(r.error());
  }
  co_return c;
}

net::Task<Result<std::shared_ptr<Connection>>> Dial(net::PacketConnPtr pc, netip::AddrPort remote,
                                                    tlsengine::Config tls, ConnectionConfig cfg, bool early,
                                                    IoOptions io) {
  // Read into a variable first, because the call below moves the socket pointer and the order in
  // which arguments are evaluated is not fixed.
  auto ex = pc->GetExecutor();
  auto op = OnExecutor(ex, DialOn(std::move(pc), remote, std::move(tls), std::move(cfg), early, std::move(io)));
  co_return co_await std::move(op);
}

// --- streams -----------------------------------------------------------------------

Stream::~Stream() = default;

void Stream::CancelRead(uint64_t code) {
  // Set at once, before the core hears of it, so later reads return EOF and Close does not cancel
  // a second time. The post captures the connection and the ID, not the stream, which may be gone
  // by then.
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
    // Data can arrive together with the end. If the last 5 bytes come with fin, this call returns
    // 5 and the next one returns EOF from the flag.
    if (r->fin) read_done_ = true;
    if (r->n > 0) {
      // Taking data out may leave the core with flow-control credit to announce. The flush is
      // spawned, so the reader gets its bytes without waiting for a send.
      async::Spawn(conn_->ex_, Connection::FlushOwned(conn_));
      co_return r->n;
    }
    if (r->fin) co_return Fail(errs::EOF_());
    if (conn_->close_error_) co_return Fail(*conn_->close_error_);
    auto wait = conn_->changed_.Wait(gen);
    if (!co_await std::move(wait)) co_return Fail(errs::Closed());
  }
}

// Success means that the core took the whole buffer. An error does not tell how much had been
// taken before it.
net::Task<Result<size_t>> Stream::WriteHere(net::ConstBytes buf) {
  size_t total = 0;
  while (total < buf.size()) {
    uint64_t gen = conn_->changed_.Generation();
    if (conn_->close_error_) co_return Fail(*conn_->close_error_);
    // What was taken before the deadline passed stays queued for sending.
    if (write_deadline_->Expired()) co_return Fail(errs::DeadlineExceeded());
    auto n = conn_->core_->StreamWrite(id_, buf.subspan(total));
    if (!n) co_return Fail(StreamError(n.error()));
    // The core may take less than it is offered: if it takes 4 of 10 bytes, the next round offers
    // the remaining 6.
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
  // Marks the side as done, so a later Close doesn't reset a stream that ended in order.
  write_closed_ = true;
  if (auto r = conn_->core_->StreamCloseWrite(id_); !r) co_return Fail(StreamError(r.error()));
  auto flush = conn_->Flush();
  co_await std::move(flush);
  co_return Result<void>{};
}

// Cancels just the sides still open; after EOF and CloseWrite it does nothing.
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
  // Cancelling can come too late for a callback that has already started and is waiting for the
  // lock. Its captured generation then no longer matches, so it cannot mark the new deadline as
  // passed.
  uint64_t gen = ++gen_;
  if (!d) return;
  // A deadline already in the past needs no timer. The caller's own Notify wakes a waiting read or
  // write, which then finds it expired.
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
        // Called after the lock is released, since a woken call asks Expired, which takes the same
        // lock.
        wake();
      });
}

bool StreamDeadline::Expired() const {
  std::lock_guard lk(mu_);
  // The clock is consulted too, so a deadline counts as passed from its exact time, even if the
  // timer's callback has yet to run.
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

// Holds the connection weakly, so a deadline far ahead doesn't keep an abandoned connection in
// memory.
std::function<void()> Stream::Waker() const {
  return [weak = std::weak_ptr<Connection>(conn_)] {
    if (auto c = weak.lock()) c->changed_.Notify();
  };
}

// --- server --------------------------------------------------------------------------

Endpoint::Endpoint(net::PacketConnPtr pc, EndpointConfig cfg, ListenOptions opts)
    : pc_(std::move(pc)),
      opts_(std::move(opts)),
      sender_(Sender::For(pc_, opts_.io.gso)),
      // A plain UDP socket is written from another executor on a handle of
      // its own; a wrapped one by handing the writes to its executor.
      spread_(static_cast<bool>(opts_.io.connection_executor)),
      core_(std::move(cfg), FreshSeed()) {}

Endpoint::~Endpoint() = default;

bool Endpoint::Segmenting() const { return sender_->Segmenting(); }

std::shared_ptr<Endpoint> Endpoint::Listen(net::PacketConnPtr pc, EndpointConfig cfg, ListenOptions opts) {
  // The core collects datagrams for hand-off only if there is a callback to take them. This must
  // be read before the options are moved away below.
  cfg.hand_off = static_cast<bool>(opts.hand_off);
  std::shared_ptr<Endpoint> e(new Endpoint(std::move(pc), std::move(cfg), std::move(opts)));
  async::Spawn(e->pc_->GetExecutor(), e->ReadLoop(e));
  return e;
}

// What one read of the socket asks for once every datagram of it went in:
// replies to send, connections here to flush, and datagrams to hand to
// moved connections (one post per connection).
struct Endpoint::ReadBatch {
  OutDatagrams replies;
  std::vector<std::shared_ptr<Connection>> touched;
  std::map<Connection*, std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection::Inbound>>> handed;
  void Touch(const std::shared_ptr<Connection>& c) {
    // Keeps the order of first contact and lists a connection once, so ten datagrams for it in one
    // read cost a single flush.
    if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
  }
};

net::Task<void> Endpoint::ReadLoop(std::shared_ptr<Endpoint> self) {
  Receiver rx(self->pc_);
  while (!self->closed_) {
    auto next = rx.Next();
    auto n = co_await std::move(next);
    if (!n) break;
    ReadBatch batch;
    for (size_t i = 0; i < *n; ++i) self->ReceiveOne(rx.Datagram(i), rx.From(i), batch);
    // One spawn per moved connection, however many datagrams it got. The entry holds a shared
    // pointer, so removal from the tables in the meantime doesn't free it.
    for (auto& [key, h] : batch.handed) async::Spawn(h.first->ex_, Connection::ReceiveHanded(h.first, h.second));
    if (!batch.replies.Empty()) {
      auto send = self->sender_->Send(batch.replies);
      co_await std::move(send);
    }
    for (auto& c : batch.touched) {
      auto flush = c->Flush();
      co_await std::move(flush);
    }
  }
  // Also reached when the socket fails. Callers waiting in Accept wake and get the server-closed
  // error once the ready queue is empty.
  self->closed_ = true;
  self->changed_.Notify();
}

void Endpoint::ReceiveOne(MutableBytes datagram, const netip::AddrPort& from, ReadBatch& batch) {
  const auto dcid = DestinationID(datagram, core_.Config().connection.connection_id_length);
  auto addr = AddressBytes(from);
  // A moved connection's datagrams go to its executor.
  if (auto r = dcid ? routes_.find(*dcid) : routes_.end(); r != routes_.end()) {
    const auto& c = r->second;
    // The count covers datagrams handed over but not yet taken up by the connection's executor.
    // Beyond the bound they are dropped, and QUIC's loss recovery makes up for it.
    if (c->queued_.load(std::memory_order_relaxed) >= kMaxHanded) return;
    c->queued_.fetch_add(1, std::memory_order_relaxed);
    auto& h = batch.handed[c.get()];
    if (!h.first) h = {c, std::make_shared<Connection::Inbound>()};
    // The item is recorded before the bytes are appended, because the buffer's current size is
    // this datagram's offset.
    h.second->items.push_back({h.second->bytes.size(), datagram.size(), std::move(addr)});
    h.second->bytes.insert(h.second->bytes.end(), datagram.begin(), datagram.end());
    return;
  }
  auto o = core_.Receive(datagram, addr, Connection::Now());
  switch (o.kind) {
    case ServerEndpoint::Outcome::Reply:
      batch.replies.Add(o.reply, from);
      break;
    case ServerEndpoint::Outcome::New: {
      std::shared_ptr<Connection> c(new Connection(pc_, from, pc_->GetExecutor()));
      // Ownership passes from the core endpoint to the driver's connection, while the raw pointer
      // remains the key in the connection table.
      c->owned_ = core_.Detach(o.conn);
      c->core_ = o.conn;
      c->endpoint_ = weak_from_this();
      c->server_ = true;
      c->sender_ = sender_;
      // The ID the client picked for its first packets. Move routes it as well, so late packets
      // still carrying it reach the connection.
      if (dcid) c->initial_dcid_ = *dcid;
      conns_[o.conn] = c;
      c->Start();
      c->HandleEvents();
      batch.Touch(c);
      break;
    }
    case ServerEndpoint::Outcome::HandOff:
      HandOffDatagrams(o, from);
      // The refused connection ended: its flush lets it go.
      [[fallthrough]];
    case ServerEndpoint::Outcome::Existing:
      // Its events at once (a finished handshake fills the accept queue
      // before the next datagram's client is let in); the flush after the
      // whole read.
      if (auto it = conns_.find(o.conn); it != conns_.end()) {
        it->second->HandleEvents();
        batch.Touch(it->second);
      }
      break;
    default:
      break;
  }
}

// Ends the wait that HandleEvents began: the connection stops counting as moving and, unless it
// has ended, joins the ready queue.
void Endpoint::HandOut(const std::shared_ptr<Connection>& c, bool move) {
  --moving_;
  if (c->finished_ || c->core_->IsClosed()) {  // it ended meanwhile: nothing to accept
    AcceptQueueChanged();
    return;
  }
  // Done before queueing, so whoever accepts the connection sees its final executor. If the move
  // is refused, the connection stays on the endpoint's executor and is queued all the same.
  if (move) (void)Move(c);
  ready_.push_back(c);
  AcceptQueueChanged();
  changed_.Notify();
}

std::shared_ptr<Sender> Endpoint::SenderOn(const net::Executor& ex) {
  for (auto& [e, s] : senders_)
    if (e == ex) return s;
  // One sender is kept per executor and shared by its connections. A null result is not stored, so
  // the next move asks again, and this one is abandoned.
  auto s = sender_->ShareOn(ex);
  if (s) senders_.emplace_back(ex, s);
  return s;
}

// Runs on the endpoint's executor at the end of the connection's flush
// there: from now on the connection's core, timer and sends are on `to`,
// and the table here routes its datagrams to it. The IDs the core endpoint
// knows for it stay in the table until it ends, so nothing for it reaches
// the core endpoint again.
bool Endpoint::Move(const std::shared_ptr<Connection>& c) {
  if (!spread_ || closed_ || c->finished_ || !conns_.contains(c->core_)) return false;
  net::Executor to = opts_.io.connection_executor();
  if (!to || to == pc_->GetExecutor()) return false;
  // The last step that can refuse. Nothing has been changed yet, so a false return leaves the
  // connection working where it is.
  auto sender = SenderOn(to);
  if (!sender) return false;
  // One handed out early leaves in the middle of its handshake: the core
  // endpoint stops looking at it but counts it until it hears the end.
  c->handshake_released_ = core_.ReleaseHandshake(c->core_);
  std::set<ConnectionID> ids;
  for (const auto& id : c->core_->LocalIDs()) ids.insert(id);
  if (!c->initial_dcid_.empty()) ids.insert(c->initial_dcid_);
  for (const auto& id : ids) routes_[id] = c;
  // IDs known at the time of the move stay routed even after they are retired. ApplyIDChanges
  // skips them, and Remove clears them at the end.
  c->pinned_ = ids;
  c->routed_ = std::move(ids);
  // The new epoch ends the old timer loop and the cancel wakes it to notice. A timer is tied to
  // its executor, so the new home needs a new one.
  ++c->epoch_;
  if (c->timer_) c->timer_->cancel();
  c->timer_ = std::make_shared<asio::steady_timer>(to);
  c->sender_ = std::move(sender);
  c->moved_ = true;
  c->ex_ = to;
  // Must stay last: from here the connection belongs to the other executor. The flush there sends
  // whatever the core has produced since the last one.
  asio::post(to, [c] {
    async::Spawn(c->ex_, c->TimerLoop(c, c->timer_, c->epoch_));
    async::Spawn(c->ex_, Connection::FlushOwned(c));
  });
  return true;
}

void Endpoint::ApplyIDChanges(Connection* c, const quic::Connection::IDChanges& ch) {
  auto it = conns_.find(c->core_);
  if (it == conns_.end()) return;  // gone meanwhile
  for (const auto& id : ch.added) {
    routes_[id] = it->second;
    c->routed_.insert(id);
  }
  for (const auto& id : ch.retired) {
    if (c->pinned_.contains(id)) continue;
    c->routed_.erase(id);
    // Erased only while the route still leads to this connection, in case another one has taken
    // over the ID.
    if (auto r = routes_.find(id); r != routes_.end() && r->second.get() == c) routes_.erase(r);
  }
}

void Endpoint::HandOffDatagrams(ServerEndpoint::Outcome& o, netip::AddrPort from) {
  if (!opts_.hand_off) return;
  // The callback may keep this function for later use. It holds the endpoint weakly and yields
  // Closed once the endpoint is gone; until then replies leave from the address the client wrote
  // to.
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
  for (const auto& id : c->routed_) {
    if (auto r = routes_.find(id); r != routes_.end() && r->second.get() == c) routes_.erase(r);
  }
  c->routed_.clear();
  // The driver's connection owns its core (detached at creation).
  (void)core_.Remove(c->core_);
  // Last, since the table may hold the final reference but for the caller's. Callers must hold
  // their own, as Finish goes on using the connection after this returns.
  conns_.erase(c->core_);
}

void Endpoint::Unqueue(Connection* c) {
  auto it = std::find_if(ready_.begin(), ready_.end(), [c](const auto& r) { return r.get() == c; });
  // Not finding it is normal: Accept may have taken it already, or it is still on its way to the
  // queue.
  if (it == ready_.end()) return;
  ready_.erase(it);
  AcceptQueueChanged();
}

net::Task<Result<std::shared_ptr<Connection>>> Endpoint::AcceptHere() {
  for (;;) {
    uint64_t gen = changed_.Generation();
    // Connections already queued are handed out before the closed state is reported.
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

net::Task<void> Endpoint::CloseConnection(std::shared_ptr<Connection> c) {
  if (c->finished_) co_return;
  // Set before the core closes, so this becomes the recorded reason and waiting calls return it as
  // soon as they wake.
  c->close_error_ = ErrServerClosed();
  c->core_->Close(0, "server closed", Connection::Now());
  c->changed_.Notify();
  auto flush = c->Flush();
  co_await std::move(flush);
}

net::Task<void> Endpoint::CloseAll(std::shared_ptr<Endpoint> ep,
                                   std::vector<std::shared_ptr<Connection>> conns) {
  // Each connection closes where it runs.
  for (auto& c : conns) {
    auto close = OnExecutor(c->ex_, CloseConnection(c));
    co_await std::move(close);
  }
  // The socket closes only after every connection has had its flush, or their close messages could
  // not leave. The per-executor senders are then closed where they run.
  ep->pc_->Close();
  for (auto& [ex, s] : ep->senders_) asio::post(ex, [s = s] { s->Close(); });
}

void Endpoint::Close() {
  asio::post(pc_->GetExecutor(), [self = shared_from_this()] { self->CloseHere(); });
}

void Endpoint::CloseHere() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<Connection>> conns;
  // A copy, because connections remove themselves from the table while CloseAll works through
  // them.
  for (auto& [core, c] : conns_) conns.push_back(c);
  changed_.Notify();
  async::Spawn(pc_->GetExecutor(), CloseAll(shared_from_this(), std::move(conns)));
}

}  // namespace zarvo::quicio
