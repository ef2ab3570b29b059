#include "core-adapter/runtime/dns_listener.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/settings/dns_settings.h"
#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/async/context.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/udp_batch.h"
#include "lib/dnsmsg/conn_io.h"
#include "lib/dnsmsg/msg.h"
#include "platform/socket.h"

namespace zarvo::coreadapter::runtime {

using namespace std::chrono_literals;
using async::Task;

namespace {

// Time the engine's service gets for one query.
constexpr auto kQueryLimit = 5s;
// How long a TCP client may stay silent between queries.
constexpr auto kTcpIdle = 10s;
// How long Close() waits for the servers to end.
constexpr auto kShutdownLimit = 1s;

Error notReady() { return protocol::NewAPIError("DNS_LISTEN_FAILED", "Harlun DNS 服务未就绪", true); }

std::optional<std::vector<uint8_t>> servFail(const dnsmsg::Msg& request) {
  dnsmsg::Msg fail;
  dnsmsg::SetRcode(fail, request, dnsmsg::RcodeServerFailure);
  auto wire = dnsmsg::Pack(fail);
  if (!wire) return std::nullopt;
  return std::move(*wire);
}

}  // namespace

bool DNSQueryBudget::Acquire(const netip::Addr& client) {
  std::lock_guard lk(mu_);
  if (inFlight_ >= total_) return false;
  size_t& mine = perAddr_[client];
  if (mine >= perClient_) {
    if (mine == 0) perAddr_.erase(client);
    return false;
  }
  ++mine;
  ++inFlight_;
  return true;
}

void DNSQueryBudget::Release(const netip::Addr& client) {
  std::lock_guard lk(mu_);
  auto it = perAddr_.find(client);
  if (it == perAddr_.end()) return;
  --inFlight_;
  if (--it->second == 0) perAddr_.erase(it);
}

size_t DNSQueryBudget::InFlight() const {
  std::lock_guard lk(mu_);
  return inFlight_;
}

size_t DNSQueryBudget::Clients() const {
  std::lock_guard lk(mu_);
  return perAddr_.size();
}

struct DNSListener::State {
  State(logs::CoreLog& log, const DNSListenerLimits& limits)
      : log(log),
        limits(limits),
        budget(limits.udpInFlight, limits.udpPerClient),
        drops(limits.dropLogInterval) {}

  logs::CoreLog& log;
  const DNSListenerLimits limits;
  DNSQueryBudget budget;
  DropLog drops;
  std::string address;
  std::shared_ptr<net::Listener> tcp;
  // One socket per I/O thread where the system shares the port, else one.
  std::vector<net::PacketConnPtr> udp;
  netip::AddrPort tcpAddr, udpAddr;
  std::atomic<std::shared_ptr<resolver::Service>> service;

  std::mutex mu;  // guards the fields below
  std::condition_variable ended;
  bool closed = false;
  int servers = 0;  // serve loops still running
  std::set<net::ConnPtr> conns;

  bool Closed() {
    std::lock_guard lk(mu);
    return closed;
  }
  void ServerEnded() {
    std::lock_guard lk(mu);
    --servers;
    ended.notify_all();
  }
  // One query or connection turned away. Called from the serve loops only,
  // which Close() waits for, so the log is still there.
  void Dropped() {
    const uint64_t n = drops.Dropped(std::chrono::steady_clock::now());
    if (n == 0) return;
    log.appendLog("warning", "DNS 监听繁忙，已丢弃 " + std::to_string(n) +
                                 " 个查询或连接（并发上限：UDP 查询 " + std::to_string(limits.udpInFlight) +
                                 " 个，单个来源 " + std::to_string(limits.udpPerClient) + " 个，TCP 连接 " +
                                 std::to_string(limits.tcpConns) + " 个）");
  }
};

namespace {

using StatePtr = std::shared_ptr<DNSListener::State>;

// Gives back a query's place in the budget however its task ends.
struct BudgetPlace {
  StatePtr st;
  netip::Addr client;
  BudgetPlace(StatePtr s, netip::Addr c) : st(std::move(s)), client(c) {}
  BudgetPlace(const BudgetPlace&) = delete;
  BudgetPlace& operator=(const BudgetPlace&) = delete;
  ~BudgetPlace() { st->budget.Release(client); }
};

Task<void> answerDatagram(StatePtr st, net::PacketConnPtr pc, std::vector<uint8_t> query,
                          netip::AddrPort from) {
  BudgetPlace place(st, from.addr().Unmap());
  auto serve = answerDNSQuery(st->service.load(), std::move(query), true);
  auto reply = co_await std::move(serve);
  if (!reply || st->Closed()) co_return;
  auto w = pc->WriteTo(*reply, netip::Destination(from));
  (void)co_await std::move(w);
}

// The reply given at once that the socket did not take yet.
Task<void> writeLater(StatePtr st, net::PacketConnPtr pc, std::vector<uint8_t> reply, netip::AddrPort to) {
  if (st->Closed()) co_return;
  auto w = pc->WriteTo(reply, netip::Destination(to));
  (void)co_await std::move(w);
}

// The service's answer at once (0: none); a fault is the full path's to
// answer.
size_t answerNow(resolver::Service* service, std::span<const uint8_t> query, std::span<uint8_t> out) {
  if (!service) return 0;
  try {
    return service->AnswerNow(query, true, out);
  } catch (...) {
    return 0;
  }
}

// A query that waits for the service: past a bound it is dropped before
// anything is kept for it.
void spawnAnswer(const StatePtr& st, const net::PacketConnPtr& pc, std::span<const uint8_t> q,
                 const netip::AddrPort& from) {
  if (!st->budget.Acquire(from.addr().Unmap())) {
    st->Dropped();
    return;
  }
  async::Spawn(pc->GetExecutor(), answerDatagram(st, pc, std::vector<uint8_t>(q.begin(), q.end()), from));
}

// A plain socket: every wake-up takes what is queued in batches; the
// answers given at once (cache hits, fake addresses) go back in one send
// and take no place in the budget, the rest are spawned.
Task<void> serveUDPBatched(StatePtr st, net::PacketConnPtr pc, std::shared_ptr<net::UdpConn> u) {
  dns::UDPBatch batch(u);
  const auto ex = u->GetExecutor();
  const auto later = [&](std::span<const uint8_t> reply, const netip::AddrPort& to) {
    async::Spawn(ex, writeLater(st, pc, std::vector<uint8_t>(reply.begin(), reply.end()), to));
  };
  for (;;) {
    auto wait = u->WaitReadable();
    auto ok = co_await std::move(wait);
    if (st->Closed()) break;
    if (!ok) continue;
    for (int round = 0; round < 8; ++round) {
      auto n = batch.Receive();
      if (!n || *n == 0) break;  // a stray ICMP error and the like, or nothing left
      const std::shared_ptr<resolver::Service> service = st->service.load();
      for (size_t i = 0; i < *n; ++i) {
        const netip::AddrPort& from = batch.From(i);
        if (!from.IsValid()) continue;
        const auto q = batch.Query(i);
        if (const size_t len = answerNow(service.get(), q, batch.ReplyRoom(i)); len != 0) {
          batch.Queue(i, len);
          continue;
        }
        spawnAnswer(st, pc, q, from);
      }
      batch.Flush(later);
      if (*n < dns::UDPBatch::kSlots) break;
    }
  }
  st->ServerEnded();
}

Task<void> serveUDP(StatePtr st, net::PacketConnPtr pc) {
  if (auto u = std::dynamic_pointer_cast<net::UdpConn>(inbound::PacketSocket(pc))) {
    auto serve = serveUDPBatched(std::move(st), pc, std::move(u));
    co_await std::move(serve);
    co_return;
  }
  std::vector<uint8_t> buf(65535);
  std::vector<uint8_t> reply(dns::UDPBatch::kReplySize);
  for (;;) {
    auto read = pc->ReadFrom(buf);
    auto d = co_await std::move(read);
    if (st->Closed()) break;
    if (!d) continue;  // a stray ICMP error and the like
    if (!d->from.IsIP()) continue;
    const netip::AddrPort from = d->from.ToAddrPort();
    const std::span<const uint8_t> q(buf.data(), d->size);
    const std::shared_ptr<resolver::Service> service = st->service.load();
    if (const size_t len = answerNow(service.get(), q, reply); len != 0) {
      auto w = pc->WriteTo(std::span<const uint8_t>(reply.data(), len), netip::Destination(from));
      (void)co_await std::move(w);
      continue;
    }
    spawnAnswer(st, pc, q, from);
  }
  st->ServerEnded();
}

Task<void> serveTCPConn(StatePtr st, net::ConnPtr c) {
  for (;;) {
    (void)c->SetReadDeadline(std::chrono::steady_clock::now() + kTcpIdle);
    auto read = dnsmsg::ReadFrame(c);
    auto frame = co_await std::move(read);
    if (!frame) break;
    auto serve = answerDNSQuery(st->service.load(), std::move(*frame), false);
    auto out = co_await std::move(serve);
    if (!out) break;  // not a DNS message: this client is dropped
    auto w = dnsmsg::WriteFrame(c, std::move(*out));
    if (!co_await std::move(w)) break;
  }
  c->Close();
  std::lock_guard lk(st->mu);
  st->conns.erase(c);
}

Task<void> serveTCP(StatePtr st) {
  // Out of descriptors or memory the accept fails until something is
  // freed: wait instead of spinning.
  inbound::LoopBackoff backoff("accept " + st->tcpAddr.ToString());
  for (;;) {
    auto acc = st->tcp->Accept();
    auto c = co_await std::move(acc);
    if (!c) {
      if (st->Closed() || Is(c.error(), errs::Closed())) break;
      auto pause = inbound::Pause(backoff.Failed(c.error()));
      co_await std::move(pause);
      continue;
    }
    backoff.Succeeded();
    bool full = false;
    {
      std::lock_guard lk(st->mu);
      if (st->closed) {
        (*c)->Close();
        break;
      }
      full = st->conns.size() >= st->limits.tcpConns;
      if (!full) st->conns.insert(*c);
    }
    if (full) {
      (*c)->Close();
      st->Dropped();
      continue;
    }
    async::Spawn((*c)->GetExecutor(), serveTCPConn(st, *c));
  }
  st->ServerEnded();
}

struct Sockets {
  std::shared_ptr<net::Listener> tcp;
  std::vector<net::PacketConnPtr> udp;
};

// Up to n UDP sockets sharing the port of bound, one per I/O thread; none
// when the system does not share ports.
std::vector<net::PacketConnPtr> udpGroup(const netip::AddrPort& bound, size_t n) {
  auto& rt = async::Runtime::Default();
  const auto share = [](std::intptr_t h) {
    return platform::SetReusePort(static_cast<platform::SocketHandle>(h));
  };
  std::vector<net::PacketConnPtr> out;
  for (size_t i = 0; i < n && i < rt.Size(); ++i) {
    auto u = net::UdpConn::Listen(rt.ExecutorAt(i), bound, share);
    if (!u) break;
    out.push_back(std::move(*u));
  }
  return out;
}

// TCP, then UDP on the address; a failure closes what was opened and is
// mapped with the code given. With group, the UDP port is then taken by one
// socket per I/O thread: the first bind holds it alone, so a port in use
// fails as it always did (port sharing would let another program of the
// same user join silently), and the group binds the port it was given.
Result<Sockets> openSockets(logs::CoreLog& log, std::string_view code, const std::string& address,
                            bool group) {
  inbound::ListenConfig lc;
  auto tcp = lc.ListenNow("tcp", address);
  if (!tcp) return Fail(listenerFailure(log, code, "DNS TCP 地址 " + address, tcp.error()));
  auto udp = lc.ListenPacketNow("udp", address);
  if (!udp) {
    (*tcp)->Close();
    return Fail(listenerFailure(log, code, "DNS UDP 地址 " + address, udp.error()));
  }
  Sockets out{*tcp, {*udp}};
  const size_t threads = async::Runtime::Default().Size();
  if (!group || threads < 2) return out;
  const netip::AddrPort bound = (*udp)->LocalAddr();
  (*udp)->Close();
  out.udp = udpGroup(bound, threads);
  if (!out.udp.empty()) return out;
  // Another socket took the port between the two binds, or the system
  // refuses to share it: one socket, as before.
  const std::string again = bound.ToString();
  udp = lc.ListenPacketNow("udp", again);
  if (!udp) {
    (*tcp)->Close();
    return Fail(listenerFailure(log, code, "DNS UDP 地址 " + address, udp.error()));
  }
  out.udp = {*udp};
  return out;
}

// Closes one UDP socket of the listener from a plain thread: a socket of
// the group on its own executor, a wrapped one through its own Close.
void closeUDP(const net::PacketConnPtr& pc) {
  if (inbound::PacketSocket(pc) != pc) {
    pc->Close();
    return;
  }
  boost::asio::post(pc->GetExecutor(), [pc] { pc->Close(); });
}

}  // namespace

Task<std::optional<std::vector<uint8_t>>> answerDNSQuery(std::shared_ptr<resolver::Service> service,
                                                         std::vector<uint8_t> query, bool udp) {
  auto req = dnsmsg::Unpack(query);
  if (!req) co_return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  try {
    if (service) {
      auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), kQueryLimit);
      auto serve = service->ServeMsg(ctx, std::move(query));
      auto served = co_await std::move(serve);
      cancel();
      if (served) {
        auto reply = dnsmsg::Unpack(*served);
        if (reply) {
          if (udp) dnsmsg::Truncate(*reply, dnsmsg::UDPReplySize(*req));
          reply->compress = true;
          if (auto wire = dnsmsg::Pack(*reply)) out = std::move(*wire);
        }
      }
    }
  } catch (...) {
    out.reset();  // a fault of the service is answered like its failure
  }
  if (!out) out = servFail(*req);
  co_return out;
}

DNSListener::~DNSListener() { Close(); }

const std::string& DNSListener::Address() const { return st_->address; }
netip::AddrPort DNSListener::TCPAddr() const { return st_->tcpAddr; }
netip::AddrPort DNSListener::UDPAddr() const { return st_->udpAddr; }

void DNSListener::SwapService(std::shared_ptr<resolver::Service> service) { st_->service.store(std::move(service)); }

void DNSListener::Close() {
  if (!st_) return;
  std::set<net::ConnPtr> conns;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    conns.swap(st_->conns);
  }
  st_->tcp->Close();
  // Called on a plain thread: the sockets' Close() waits for their own
  // executors, so it never runs on one of them.
  for (const auto& u : st_->udp) closeUDP(u);
  for (const auto& c : conns) c->Close();
  std::unique_lock lk(st_->mu);
  st_->ended.wait_for(lk, kShutdownLimit, [&] { return st_->servers == 0; });
}

std::string dnsListenAddress(const settings::CoreSettings& s, bool allowLAN) {
  if (s.DNS)
    if (const value::Value* l = s.DNS->Find(std::string_view("listen")); l && l->IsString() && !l->AsString().empty())
      return l->AsString();
  return settings::defaultDNSListen(allowLAN);
}

Result<void> preflightDNSListener(logs::CoreLog& log, const std::string& address,
                                  const settings::PortSettings& ports, const DNSListener* running) {
  if (settings::dnsListenDisabled(address)) return {};
  if (auto r = settings::validateDNSListen(value::Value(address)); !r) return r;
  const auto hp = netip::SplitHostPort(address);  // validated above
  for (int64_t port : {ports.Mixed, ports.HTTP, ports.Socks, ports.Redir, ports.TProxy})
    if (port > 0 && std::to_string(port) == hp->port)
      return Fail(protocol::NewAPIError("INVALID_PORT", "DNS 与本地代理不能使用同一非零端口", false));
  if (running) {
    if (running->Address() == address) return {};
    if (auto rhp = netip::SplitHostPort(running->Address()); rhp && rhp->port == hp->port) return {};
  }
  auto sockets = openSockets(log, "PORT_IN_USE", address, false);
  if (!sockets) return Fail(sockets.error());
  sockets->udp.front()->Close();
  sockets->tcp->Close();
  return {};
}

Result<DNSListenerPtr> startDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<resolver::Service> service,
                                        DNSListenerLimits limits) {
  if (settings::dnsListenDisabled(address)) return DNSListenerPtr();
  if (!service) return Fail(notReady());
  auto sockets = openSockets(log, "DNS_LISTEN_FAILED", address, true);
  if (!sockets) return Fail(sockets.error());
  return serveDNSListener(log, address, sockets->tcp, std::move(sockets->udp), std::move(service), limits);
}

Result<DNSListenerPtr> serveDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<net::Listener> tcp, net::PacketConnPtr udp,
                                        std::shared_ptr<resolver::Service> service, DNSListenerLimits limits) {
  return serveDNSListener(log, address, std::move(tcp), std::vector<net::PacketConnPtr>{std::move(udp)},
                          std::move(service), limits);
}

Result<DNSListenerPtr> serveDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<net::Listener> tcp,
                                        std::vector<net::PacketConnPtr> udp,
                                        std::shared_ptr<resolver::Service> service,
                                        DNSListenerLimits limits) {
  if (!service) {
    tcp->Close();
    for (const auto& u : udp) closeUDP(u);
    return Fail(notReady());
  }
  auto st = std::make_shared<DNSListener::State>(log, limits);
  st->address = address;
  st->tcp = std::move(tcp);
  st->udp = std::move(udp);
  st->tcpAddr = st->tcp->Addr();
  st->udpAddr = st->udp.front()->LocalAddr();
  st->service.store(std::move(service));
  st->servers = 1 + static_cast<int>(st->udp.size());
  DNSListenerPtr l(new DNSListener());
  l->st_ = st;
  async::Spawn(async::Runtime::Default().NextExecutor(), serveTCP(st));
  for (const auto& u : st->udp) async::Spawn(u->GetExecutor(), serveUDP(st, u));
  return l;
}

void stopDNSListener(DNSListenerPtr& slot) {
  DNSListenerPtr l = std::move(slot);
  slot.reset();
  if (l) l->Close();
}

}  // namespace zarvo::coreadapter::runtime
