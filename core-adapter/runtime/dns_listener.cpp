#include "core-adapter/runtime/dns_listener.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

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
#include "lib/dnsmsg/conn_io.h"
#include "lib/dnsmsg/msg.h"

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

uint64_t DropLog::Dropped(std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  ++pending_;
  if (last_ && now - *last_ < interval_) return 0;
  last_ = now;
  return std::exchange(pending_, 0);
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
  net::PacketConnPtr udp;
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

Task<void> answerDatagram(StatePtr st, std::vector<uint8_t> query, netip::AddrPort from) {
  BudgetPlace place(st, from.addr().Unmap());
  auto serve = answerDNSQuery(st->service.load(), std::move(query), true);
  auto reply = co_await std::move(serve);
  if (!reply || st->Closed()) co_return;
  auto w = st->udp->WriteTo(*reply, netip::Destination(from));
  (void)co_await std::move(w);
}

Task<void> serveUDP(StatePtr st) {
  std::vector<uint8_t> buf(65535);
  const auto ex = st->udp->GetExecutor();
  for (;;) {
    auto read = st->udp->ReadFrom(buf);
    auto d = co_await std::move(read);
    if (st->Closed()) break;
    if (!d) continue;  // a stray ICMP error and the like
    if (!d->from.IsIP()) continue;
    const netip::AddrPort from = d->from.ToAddrPort();
    // Past a bound the datagram is dropped before anything is kept for it.
    if (!st->budget.Acquire(from.addr().Unmap())) {
      st->Dropped();
      continue;
    }
    std::vector<uint8_t> q(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size));
    async::Spawn(ex, answerDatagram(st, std::move(q), from));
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
  net::PacketConnPtr udp;
};

// TCP, then UDP on the address; a failure closes what was opened and is
// mapped with the code given.
Result<Sockets> openSockets(logs::CoreLog& log, std::string_view code, const std::string& address) {
  inbound::ListenConfig lc;
  auto tcp = lc.ListenNow("tcp", address);
  if (!tcp) return Fail(listenerFailure(log, code, "DNS TCP 地址 " + address, tcp.error()));
  auto udp = lc.ListenPacketNow("udp", address);
  if (!udp) {
    (*tcp)->Close();
    return Fail(listenerFailure(log, code, "DNS UDP 地址 " + address, udp.error()));
  }
  return Sockets{*tcp, *udp};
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
  st_->udp->Close();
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
  auto sockets = openSockets(log, "PORT_IN_USE", address);
  if (!sockets) return Fail(sockets.error());
  sockets->udp->Close();
  sockets->tcp->Close();
  return {};
}

Result<DNSListenerPtr> startDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<resolver::Service> service,
                                        DNSListenerLimits limits) {
  if (settings::dnsListenDisabled(address)) return DNSListenerPtr();
  if (!service) return Fail(notReady());
  auto sockets = openSockets(log, "DNS_LISTEN_FAILED", address);
  if (!sockets) return Fail(sockets.error());
  return serveDNSListener(log, address, sockets->tcp, sockets->udp, std::move(service), limits);
}

Result<DNSListenerPtr> serveDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<net::Listener> tcp, net::PacketConnPtr udp,
                                        std::shared_ptr<resolver::Service> service, DNSListenerLimits limits) {
  if (!service) {
    tcp->Close();
    udp->Close();
    return Fail(notReady());
  }
  auto st = std::make_shared<DNSListener::State>(log, limits);
  st->address = address;
  st->tcp = std::move(tcp);
  st->udp = std::move(udp);
  st->tcpAddr = st->tcp->Addr();
  st->udpAddr = st->udp->LocalAddr();
  st->service.store(std::move(service));
  st->servers = 2;
  DNSListenerPtr l(new DNSListener());
  l->st_ = st;
  async::Spawn(async::Runtime::Default().NextExecutor(), serveTCP(st));
  async::Spawn(st->udp->GetExecutor(), serveUDP(st));
  return l;
}

void stopDNSListener(DNSListenerPtr& slot) {
  DNSListenerPtr l = std::move(slot);
  slot.reset();
  if (l) l->Close();
}

}  // namespace zarvo::coreadapter::runtime
