// The engine's DNS listener: UDP and TCP on one address, answering through
// the current service, which a new configuration swaps without restarting
// the sockets.
#include "engine/dns/server.h"

#include <atomic>
#include <mutex>

#include <boost/asio/dispatch.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/log/log.h"
#include "lib/dnsmsg/conn_io.h"

namespace zarvo::dns {

// ---- one query on the wire ---------------------------------------------------------

Task<std::optional<std::vector<uint8_t>>> ServeWire(ServicePtr s, std::vector<uint8_t> query, bool udp) {
  auto req = dnsmsg::Unpack(query);
  if (!req) co_return std::nullopt;
  Msg reply;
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
  std::atomic<std::shared_ptr<Service>> service;
  std::mutex mu;  // guards the sockets below
  net::PacketConnPtr udp;
  std::shared_ptr<net::Listener> tcp;
  bool stopped = false;
};

struct ServerState {
  std::mutex mu;
  std::string address;
  std::shared_ptr<ServerRecord> current;
};

ServerState& State() {
  static ServerState s;
  return s;
}

void Shutdown(const std::shared_ptr<ServerRecord>& rec) {
  if (!rec) return;
  net::PacketConnPtr udp;
  std::shared_ptr<net::Listener> tcp;
  {
    std::lock_guard lk(rec->mu);
    rec->stopped = true;
    udp = std::move(rec->udp);
    tcp = std::move(rec->tcp);
  }
  if (tcp) tcp->Close();
  if (udp) boost::asio::dispatch(udp->GetExecutor(), [udp] { udp->Close(); });
  rec->service.store(nullptr);
}

Task<void> SendReply(net::PacketConnPtr pc, std::vector<uint8_t> reply, netip::Destination to) {
  auto w = pc->WriteTo(reply, to);
  (void)co_await std::move(w);
}

// Runs on any I/O thread; the socket is written on its own.
Task<void> AnswerDatagram(std::shared_ptr<ServerRecord> rec, net::PacketConnPtr pc, std::vector<uint8_t> q,
                          netip::Destination from) {
  auto serve = ServeWire(rec->service.load(), std::move(q), true);
  auto out = co_await std::move(serve);
  if (!out) co_return;
  async::Spawn(pc->GetExecutor(), SendReply(pc, std::move(*out), std::move(from)));
}

Task<void> ServeUDP(std::shared_ptr<ServerRecord> rec, net::PacketConnPtr pc) {
  std::vector<uint8_t> buf(65535);
  // The chain runs on every I/O thread in turn; this loop only reads.
  auto& rt = async::Runtime::Default();
  for (;;) {
    auto read = pc->ReadFrom(buf);
    auto d = co_await std::move(read);
    if (!d) {
      std::lock_guard lk(rec->mu);
      if (rec->stopped || Is(d.error(), errs::Closed())) co_return;
      continue;  // a stray ICMP error and the like
    }
    std::vector<uint8_t> q(buf.begin(), buf.begin() + d->size);
    async::Spawn(rt.NextExecutor(), AnswerDatagram(rec, pc, std::move(q), d->from));
  }
}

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
    async::Spawn((*c)->GetExecutor(), ServeTCPConn(rec, *c));
  }
}

Task<void> StartUDP(std::shared_ptr<ServerRecord> rec, std::shared_ptr<constant::InboundListenConfig> lc,
                    std::string address) {
  auto listen = lc->ListenPacket(Context::Background(), "udp", address);
  auto pc = co_await std::move(listen);
  if (!pc) {
    log::Errorln("Start DNS server(UDP) error: %s", pc.error().Text());
    co_return;
  }
  {
    std::lock_guard lk(rec->mu);
    if (rec->stopped) {
      (*pc)->Close();
      co_return;
    }
    rec->udp = *pc;
  }
  log::Infoln("DNS server(UDP) listening at: %s", (*pc)->LocalAddr().ToString());
  async::Spawn((*pc)->GetExecutor(), ServeUDP(rec, *pc));
}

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
    rec->tcp = *l;
  }
  log::Infoln("DNS server(TCP) listening at: %s", (*l)->Addr().ToString());
  auto serve = ServeTCP(rec, *l);
  co_await std::move(serve);
}

}  // namespace

void ReCreateServer(std::string address, std::shared_ptr<constant::InboundListenConfig> lc, ServicePtr service) {
  ServerState& st = State();
  std::lock_guard lk(st.mu);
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
  st.current = rec;
  auto& rt = async::Runtime::Default();
  async::Spawn(rt.NextExecutor(), StartUDP(rec, lc, address));
  async::Spawn(rt.NextExecutor(), StartTCP(rec, lc, address));
}

netip::AddrPort ServerUDPAddr() {
  ServerState& st = State();
  std::lock_guard lk(st.mu);
  if (!st.current) return {};
  std::lock_guard lk2(st.current->mu);
  return st.current->udp ? st.current->udp->LocalAddr() : netip::AddrPort();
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

class PlainListenConfig final : public constant::InboundListenConfig {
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
    auto u = net::UdpConn::Listen(async::Runtime::Default().NextExecutor(), *a);
    if (!u) co_return Fail(u.error());
    co_return net::PacketConnPtr(std::move(*u));
  }
};

}  // namespace

std::shared_ptr<constant::InboundListenConfig> NewPlainListenConfig() {
  return std::make_shared<PlainListenConfig>();
}

}  // namespace zarvo::dns
