// The engine's DNS listener: UDP and TCP on one address, answering through
// the current service, which a new configuration swaps without restarting
// the sockets.
#include "engine/dns/server.h"

#include <atomic>
#include <mutex>

#include <boost/asio/dispatch.hpp>

#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/asio_endpoint.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/dns/udp_batch.h"
#include "engine/log/log.h"
#include "lib/dnsmsg/conn_io.h"
#include "platform/socket.h"

namespace zarvo::dns {

// ---- one query on the wire ---------------------------------------------------------

Task<std::optional<std::vector<uint8_t>>> ServeWire(ServicePtr s, std::vector<uint8_t> query, bool udp) {
  auto req = dnsmsg::Unpack(query);
  if (!req) co_return std::nullopt;
  Msg reply;
  // Starts as an error so that a null service, which Shutdown leaves behind, takes the SERVFAIL
  // branch below instead of needing one of its own.
  Result<Msg> served = Fail(ErrNoQuestionInRequest());
  if (s) {
    auto ex = s->ServeMsg(Context::Background(), *req, nullptr);
    served = co_await std::move(ex);
  }
  if (served) {
    reply = std::move(*served);
    if (udp) dnsmsg::Truncate(reply, dnsmsg::UDPReplySize(*req));
    reply.compress = true;
  } else {
    dnsmsg::SetRcode(reply, *req, dnsmsg::RcodeServerFailure);
  }
  auto wire = dnsmsg::Pack(reply);
  if (!wire) {
    // A reply that does not pack is replaced by a SERVFAIL built from the request in a fresh
    // message, so nothing of the failed reply is carried over. If that does not pack either, the
    // caller gets nothing: over UDP the query then goes unanswered, over TCP the connection is
    // closed.
    Msg fail;
    dnsmsg::SetRcode(fail, *req, dnsmsg::RcodeServerFailure);
    wire = dnsmsg::Pack(fail);
    if (!wire) co_return std::nullopt;
  }
  co_return std::move(*wire);
}

namespace {

// How long a TCP client may stay silent between queries.
constexpr std::chrono::seconds kTcpIdle{10};

// The record the running listeners read their service from.
struct ServerRecord {
  // Atomic because the serving loops load it without taking mu. A swap counts from the next load
  // on; a query already being served holds its own reference to the old service until it is done.
  std::atomic<std::shared_ptr<Service>> service;
  std::mutex mu;  // guards the sockets below
  std::vector<net::PacketConnPtr> udp;
  std::shared_ptr<net::Listener> tcp;
  // Goes from false to true once, in Shutdown, and never back: a restart makes a new record.
  // StartUDP and StartTCP test it under mu before they publish their sockets, so a socket that
  // finishes opening after the shutdown is closed by the task that opened it.
  bool stopped = false;
};

// What ReCreateServer last started. Where both locks are needed, this mu is taken before the
// record's mu; the opposite order could deadlock with ReCreateServer or the address getters. The
// address is empty while nothing is started.
struct ServerState {
  std::mutex mu;
  std::string address;
  std::shared_ptr<ServerRecord> current;
};

ServerState& State() {
  static ServerState s;
  return s;
}

// Marks the record stopped and takes its sockets out under the lock, then closes them after
// releasing it, because a serving loop that wakes on the close locks the same mutex to learn
// whether it should end. The service is dropped last; a query that loads it afterwards gets
// SERVFAIL from ServeWire.
void Shutdown(const std::shared_ptr<ServerRecord>& rec) {
  if (!rec) return;
  std::vector<net::PacketConnPtr> udp;
  std::shared_ptr<net::Listener> tcp;
  {
    std::lock_guard lk(rec->mu);
    rec->stopped = true;
    udp = std::move(rec->udp);
    tcp = std::move(rec->tcp);
  }
  if (tcp) tcp->Close();
  // Each UDP socket is closed on its own executor, where its reading loop runs, so the close does
  // not race with a read there. The lambda's copy of the pointer keeps the socket alive until
  // then.
  for (auto& u : udp) boost::asio::dispatch(u->GetExecutor(), [u] { u->Close(); });
  rec->service.store(nullptr);
}

// On the socket's own I/O thread: every socket has its thread, so the
// chain runs on all of them without hand-offs.
Task<void> AnswerDatagram(std::shared_ptr<ServerRecord> rec, net::PacketConnPtr pc, std::vector<uint8_t> q,
                          netip::Destination from) {
  auto serve = ServeWire(rec->service.load(), std::move(q), true);
  auto out = co_await std::move(serve);
  if (!out) co_return;
  auto w = pc->WriteTo(*out, from);
  (void)co_await std::move(w);
}

// Tells a final read error from a passing one: the loops end when the record was stopped or the
// socket is closed, and read again after anything else.
bool Stopped(const std::shared_ptr<ServerRecord>& rec, const Error& e) {
  std::lock_guard lk(rec->mu);
  return rec->stopped || Is(e, errs::Closed());
}

// The reply to a datagram answered at once that the socket did not take
// yet waits for it like any other.
Task<void> WriteLater(net::PacketConnPtr pc, std::vector<uint8_t> reply, netip::AddrPort to) {
  auto w = pc->WriteTo(reply, netip::Destination(to));
  (void)co_await std::move(w);
}

// A plain socket is drained in batches without waiting between them: one
// wake-up takes everything queued, what can be answered at once (a cache
// hit, a fake address) goes back in one send, the rest is spawned.
Task<void> ServeUDPSocket(std::shared_ptr<ServerRecord> rec, std::shared_ptr<net::UdpConn> u) {
  UDPBatch batch(u);
  auto ex = u->GetExecutor();
  // The reply is copied into the task, since the write may finish long after the batch has moved
  // on to other datagrams.
  const auto later = [&](std::span<const uint8_t> reply, const netip::AddrPort& to) {
    async::Spawn(ex, WriteLater(u, std::vector<uint8_t>(reply.begin(), reply.end()), to));
  };
  for (;;) {
    auto wait = u->WaitReadable();
    if (auto ok = co_await std::move(wait); !ok) {
      if (Stopped(rec, ok.error())) co_return;
      continue;
    }
    // Bounds one wake-up to 8 batches, that is 8 times kSlots datagrams, before the loop awaits
    // again, so a steady flood does not keep it in here for good.
    for (int round = 0; round < 8; ++round) {
      auto n = batch.Receive();
      if (!n) {
        if (Stopped(rec, n.error())) co_return;
        break;
      }
      if (*n == 0) break;
      // Loaded once per batch and held in a local, so the service cannot be destroyed while
      // AnswerNow runs even if a new configuration replaces it meanwhile.
      const std::shared_ptr<Service> service = rec->service.load();
      for (size_t i = 0; i < *n; ++i) {
        const auto q = batch.Query(i);
        // A length of 0 means "not answerable at once", and a missing service counts as that too:
        // the query is spawned and ServeWire gives the SERVFAIL.
        const size_t len = service ? service->AnswerNow(q, true, batch.ReplyRoom(i)) : 0;
        if (len != 0) {
          batch.Queue(i, len);
          continue;
        }
        // The query is a view into the batch, so the spawned task gets a copy that stays valid
        // through later rounds.
        async::Spawn(ex, AnswerDatagram(rec, u, std::vector<uint8_t>(q.begin(), q.end()),
                                        netip::Destination(batch.From(i))));
      }
      batch.Flush(later);
      // A batch that was not full has emptied the socket's queue, so another Receive would most
      // likely be wasted; waiting for readability is cheaper.
      if (*n < UDPBatch::kSlots) break;
    }
  }
}

// Chooses the loop by what lies under the inbound wrapper: a plain UDP socket is served in
// batches, any other packet connection one datagram at a time through the general interface.
Task<void> ServeUDP(std::shared_ptr<ServerRecord> rec, net::PacketConnPtr pc) {
  if (auto u = std::dynamic_pointer_cast<net::UdpConn>(inbound::PacketSocket(pc))) {
    auto serve = ServeUDPSocket(std::move(rec), std::move(u));
    co_await std::move(serve);
    co_return;
  }
  // Large enough for the biggest UDP datagram, so no query is cut on reading.
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> reply(UDPBatch::kReplySize);
  auto ex = pc->GetExecutor();
  for (;;) {
    auto read = pc->ReadFrom(buf);
    auto d = co_await std::move(read);
    if (!d) {
      if (Stopped(rec, d.error())) co_return;
      continue;  // a stray ICMP error and the like
    }
    const std::span<const uint8_t> q(buf.data(), d->size);
    const std::shared_ptr<Service> service = rec->service.load();
    if (const size_t len = service ? service->AnswerNow(q, true, reply) : 0; len != 0) {
      // Awaited here rather than spawned because the reply buffer is reused for the next datagram.
      auto w = pc->WriteTo(std::span<const uint8_t>(reply.data(), len), d->from);
      (void)co_await std::move(w);
      continue;
    }
    async::Spawn(ex, AnswerDatagram(rec, pc, std::vector<uint8_t>(q.begin(), q.end()), d->from));
  }
}

// Serves one connection strictly in turn: the next frame is read only after the previous reply is
// written, so replies keep the order of the queries. The service is loaded for each frame, which
// lets a long-lived connection follow a swap. A read error, the idle deadline, an undecodable
// query or a failed write ends the loop and closes the connection.
Task<void> ServeTCPConn(std::shared_ptr<ServerRecord> rec, net::ConnPtr c) {
  for (;;) {
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + kTcpIdle);
    auto read = dnsmsg::ReadFrame(c);
    auto frame = co_await std::move(read);
    if (!frame) break;
    auto serve = ServeWire(rec->service.load(), std::move(*frame), false);
    auto out = co_await std::move(serve);
    if (!out) break;
    auto w = dnsmsg::WriteFrame(c, std::move(*out));
    if (!co_await std::move(w)) break;
  }
  c->Close();
}

Task<void> ServeTCP(std::shared_ptr<ServerRecord> rec, std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto acc = l->Accept();
    auto c = co_await std::move(acc);
    if (!c) {
      std::lock_guard lk(rec->mu);
      if (rec->stopped || Is(c.error(), errs::Closed())) co_return;
      continue;
    }
    // The connection's loop runs on the connection's own executor, which may belong to another
    // thread than the accepting one.
    async::Spawn((*c)->GetExecutor(), ServeTCPConn(rec, *c));
  }
}

// Asks the configuration for one socket per I/O thread if it also implements
// MultiPacketListenConfig, and otherwise wraps its single socket in a vector. StartUDP relies on a
// successful result holding at least one socket, since it logs the first one's address.
Task<Result<std::vector<net::PacketConnPtr>>> OpenUDP(std::shared_ptr<constant::InboundListenConfig> lc,
                                                      std::string address) {
  if (auto* multi = dynamic_cast<MultiPacketListenConfig*>(lc.get())) {
    auto listen = multi->ListenPackets(Context::Background(), "udp", address, async::Runtime::Default().Size());
    co_return co_await std::move(listen);
  }
  auto listen = lc->ListenPacket(Context::Background(), "udp", address);
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  co_return std::vector<net::PacketConnPtr>{std::move(*pc)};
}

Task<void> StartUDP(std::shared_ptr<ServerRecord> rec, std::shared_ptr<constant::InboundListenConfig> lc,
                    std::string address) {
  auto open = OpenUDP(std::move(lc), std::move(address));
  auto pcs = co_await std::move(open);
  if (!pcs) {
    log::Errorln("Start DNS server(UDP) error: %s", pcs.error().Text());
    co_return;
  }
  {
    std::lock_guard lk(rec->mu);
    // Shutdown may have run while the sockets were being opened; it found none in the record, so
    // they have to be closed here.
    if (rec->stopped) {
      for (auto& pc : *pcs) boost::asio::dispatch(pc->GetExecutor(), [pc] { pc->Close(); });
      co_return;
    }
    // The line is out before the address shows to anyone asking for it.
    log::Infoln("DNS server(UDP) listening at: %s", pcs->front()->LocalAddr().ToString());
    // Copied, not moved: the loop below still needs the list after the lock is released, when
    // Shutdown may already have emptied the record's. Loops started on closed sockets then end
    // through Stopped.
    rec->udp = *pcs;
  }
  for (auto& pc : *pcs) async::Spawn(pc->GetExecutor(), ServeUDP(rec, pc));
}

// The same handover with Shutdown as in StartUDP, but the accept loop runs inside this task
// instead of being spawned.
Task<void> StartTCP(std::shared_ptr<ServerRecord> rec, std::shared_ptr<constant::InboundListenConfig> lc,
                    std::string address) {
  auto listen = lc->Listen(Context::Background(), "tcp", address);
  auto l = co_await std::move(listen);
  if (!l) {
    log::Errorln("Start DNS server(TCP) error: %s", l.error().Text());
    co_return;
  }
  {
    std::lock_guard lk(rec->mu);
    if (rec->stopped) {
      (*l)->Close();
      co_return;
    }
    log::Infoln("DNS server(TCP) listening at: %s", (*l)->Addr().ToString());
    rec->tcp = *l;
  }
  auto serve = ServeTCP(rec, *l);
  co_await std::move(serve);
}

}  // namespace

// Binding happens in spawned tasks, so this returns before the sockets exist, and a failure to
// bind is only logged. The state's lock is held throughout, which puts concurrent calls one after
// the other.
void ReCreateServer(std::string address, std::shared_ptr<constant::InboundListenConfig> lc, ServicePtr service) {
  ServerState& st = State();
  std::lock_guard lk(st.mu);
  // A null service fails this test even on the same address, and so falls through to the shutdown.
  if (address == st.address && service && st.current) {
    st.current->service.store(std::move(service));
    return;
  }
  Shutdown(st.current);
  st.current.reset();
  st.address.clear();
  if (address.empty() || !lc || !service) return;
  auto hp = netip::SplitHostPort(address);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error().Text());
    return;
  }
  if (hp->port.empty() || hp->port == "0") return;
  st.address = address;
  auto rec = std::make_shared<ServerRecord>();
  rec->service.store(std::move(service));
  // Published before the tasks are spawned, so that a following call can stop this record even
  // while its sockets are still opening.
  st.current = rec;
  auto& rt = async::Runtime::Default();
  async::Spawn(rt.NextExecutor(), StartUDP(rec, lc, address));
  async::Spawn(rt.NextExecutor(), StartTCP(rec, lc, address));
}

// Invalid also between ReCreateServer and the moment StartUDP publishes its sockets. The first
// socket speaks for all, as they share one address.
netip::AddrPort ServerUDPAddr() {
  ServerState& st = State();
  std::lock_guard lk(st.mu);
  if (!st.current) return {};
  std::lock_guard lk2(st.current->mu);
  return st.current->udp.empty() ? netip::AddrPort() : st.current->udp.front()->LocalAddr();
}

netip::AddrPort ServerTCPAddr() {
  ServerState& st = State();
  std::lock_guard lk(st.mu);
  if (!st.current) return {};
  std::lock_guard lk2(st.current->mu);
  return st.current->tcp ? st.current->tcp->Addr() : netip::AddrPort();
}

// ---- plain sockets -------------------------------------------------------------------

namespace {

Result<netip::AddrPort> ListenAddr(const std::string& address) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  if (host == "localhost") host = "127.0.0.1";
  return netip::ParseAddrPort(netip::JoinHostPort(host, hp->port));
}

// One UDP socket on ex bound to a, sharing the port when asked.
Result<net::PacketConnPtr> BindUDP(const async::Executor& ex, const netip::AddrPort& a, bool share) {
  namespace ip = boost::asio::ip;
  ip::udp::socket sock(ex);
  boost::system::error_code ec;
  auto ep = net::ToEndpoint<ip::udp::endpoint>(a);
  sock.open(ep.protocol(), ec);
  if (ec) return Fail(Error::FromCode(ec, "listen udp"));
  const auto fd = static_cast<platform::SocketHandle>(sock.native_handle());
  // Both options have to be set between open and bind to have an effect on the bind. Failing to
  // reuse the address is only logged, but failing to share the port is returned, because
  // ListenPackets uses that error to fall back to a single socket.
  if (auto r = platform::SetReuseAddr(fd); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
  if (share)
    if (auto r = platform::SetReusePort(fd); !r) return Fail(r.error());
  sock.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec, "listen udp"));
  return net::PacketConnPtr(net::UdpConn::Make(std::move(sock)));
}

// Implements both interfaces, which is how the cast in OpenUDP finds ListenPackets. The context
// and the network name are ignored by all three methods.
class PlainListenConfig final : public constant::InboundListenConfig, public MultiPacketListenConfig {
 public:
  Task<Result<std::shared_ptr<net::Listener>>> Listen(Context, std::string, std::string address) override {
    auto a = ListenAddr(address);
    if (!a) co_return Fail(a.error());
    auto& rt = async::Runtime::Default();
    auto l = net::TcpListener::Listen(rt.NextExecutor(), *a);
    if (!l) co_return Fail(l.error());
    (*l)->SetConnExecutors([&rt] { return rt.NextExecutor(); });
    co_return std::shared_ptr<net::Listener>(std::move(*l));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context, std::string, std::string address) override {
    auto a = ListenAddr(address);
    if (!a) co_return Fail(a.error());
    co_return BindUDP(async::Runtime::Default().NextExecutor(), *a, false);
  }
  Task<Result<std::vector<net::PacketConnPtr>>> ListenPackets(Context, std::string, std::string address,
                                                              size_t n) override {
    auto a = ListenAddr(address);
    if (!a) co_return Fail(a.error());
    auto& rt = async::Runtime::Default();
    std::vector<net::PacketConnPtr> out;
    // The first socket fixes the port (a given port 0 picks one); without
    // port sharing it stays the only one.
    auto first = BindUDP(rt.ExecutorAt(0), *a, n > 1);
    // Tried again without sharing only if sharing was asked for; with n at 1 the first attempt was
    // already unshared. Setting n to 1 keeps the loop below from running.
    if (!first && n > 1) {
      first = BindUDP(rt.ExecutorAt(0), *a, false);
      n = 1;
    }
    if (!first) co_return Fail(first.error());
    // The others bind the port really obtained, not the requested one: if port 0 gave the first
    // socket 40000, asking for 0 again would give each a different port.
    const netip::AddrPort bound((*first)->LocalAddr().addr(), (*first)->LocalAddr().port());
    out.push_back(std::move(*first));
    // A later socket that cannot be bound is no error. With n at 4 and the third bind failing, two
    // sockets are returned and serve everything.
    for (size_t i = 1; i < n && i < rt.Size(); ++i) {
      auto more = BindUDP(rt.ExecutorAt(i), bound, true);
      if (!more) break;
      out.push_back(std::move(*more));
    }
    co_return out;
  }
};

}  // namespace

std::shared_ptr<constant::InboundListenConfig> NewPlainListenConfig() {
  return std::make_shared<PlainListenConfig>();
}

}  // namespace zarvo::dns
