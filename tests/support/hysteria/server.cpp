#include "tests/support/hysteria/server.h"

#include <deque>
#include <map>
#include <mutex>

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/transport/hysteria/client.h"
#include "engine/transport/hysteria/obfs.h"
#include "engine/transport/hysteria/protocol.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

namespace zarvo::hysteriatest {

struct CloseRecord {
  std::mutex mu;
  std::string last;
};

namespace {

using async::Task;
using hysteria::UdpMessage;
using QuicConnPtr = std::shared_ptr<quicio::Connection>;


struct Sessions {
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<net::UdpConn>> socks;
  uint32_t next = 0;
};

struct Counters {
  std::shared_ptr<std::atomic<int>> hellos, tcp, udp;
  std::shared_ptr<CloseRecord> closes;
};

// Records how the connection ended once it has.
Task<void> RecordClose(QuicConnPtr c, std::shared_ptr<CloseRecord> rec) {
  (void)co_await c->WaitClosed();
  std::string text = "closed";
  if (auto e = c->CloseError())
    if (auto* app = As<quicio::ApplicationError>(*e)) text = std::to_string(app->code) + " " + app->reason;
  std::lock_guard lk(rec->mu);
  rec->last = text;
}

hysteria::RandomSource FixedRandom() {
  auto state = std::make_shared<std::atomic<uint64_t>>(7);
  return [state] { return state->fetch_add(0x9E3779B97F4A7C15ULL); };
}

Task<Result<void>> WriteAll(std::shared_ptr<quicio::Stream> s, Result<std::vector<uint8_t>> b) {
  if (!b) co_return Fail(b.error());
  auto w = co_await s->Write(*b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>();
}

Task<Result<void>> SendHere(QuicConnPtr c, UdpMessage m) {
  static const hysteria::RandomSource random = FixedRandom();
  co_return hysteria::SendUdpMessage(*c, m, random);
}

// Replies from a session's socket go back as messages from their source.
Task<void> SessionReplies(QuicConnPtr c, std::shared_ptr<net::UdpConn> sock, uint32_t id) {
  std::vector<uint8_t> buf(65535);
  for (;;) {
    auto d = co_await sock->ReadFrom(buf);
    if (!d) co_return;
    UdpMessage m;
    m.SessionID = id;
    m.Host = d->from.Host();
    m.Port = d->from.port();
    m.Data.assign(buf.begin(), buf.begin() + d->size);
    auto send = async::On(c->GetExecutor(), SendHere(c, std::move(m)));
    (void)co_await std::move(send);
  }
}

Task<void> HandleStream(QuicConnPtr c, std::shared_ptr<quicio::Stream> s, std::shared_ptr<Sessions> sessions,
                        Counters n) {
  uint8_t head[3];
  if (!co_await net::ReadFull(s, head)) co_return;
  const size_t hostLen = size_t(head[1]) << 8 | head[2];
  std::vector<uint8_t> rest(hostLen + 2);
  if (!co_await net::ReadFull(s, rest)) co_return;
  std::vector<uint8_t> whole(head, head + 3);
  whole.insert(whole.end(), rest.begin(), rest.end());
  auto req = hysteria::ParseClientRequest(whole);
  if (!req) co_return;
  if (!req->UDP) {
    ++*n.tcp;
    auto ip = netip::ParseAddr(req->Host);
    Result<std::shared_ptr<net::TcpConn>> out = Fail(Error("only IP targets here"));
    if (ip) out = co_await net::DialTcp(netip::AddrPort(*ip, req->Port));
    if (!out) {
      auto refused = hysteria::EncodeServerResponse({false, 0, out.error().Text()});
      (void)co_await WriteAll(s, std::move(refused));
      // FIN after the answer: a reset could overtake it.
      (void)co_await s->CloseWrite();
      s->CancelRead(0);
      co_return;
    }
    auto accepted = hysteria::EncodeServerResponse({true, 0, ""});
    if (!co_await WriteAll(s, std::move(accepted))) co_return;
    net::ConnPtr flow = hysteria::StreamAsConn(s);
    co_await net::Relay(std::move(flow), *out);
    co_return;
  }
  ++*n.udp;
  auto sock = net::UdpConn::Listen(s->GetExecutor(), netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!sock) co_return;
  uint32_t id = 0;
  {
    std::lock_guard lk(sessions->mu);
    id = ++sessions->next;
    sessions->socks[id] = *sock;
  }
  auto accepted = hysteria::EncodeServerResponse({true, id, ""});
  if (!co_await WriteAll(s, std::move(accepted))) co_return;
  async::Spawn((*sock)->GetExecutor(), SessionReplies(c, *sock, id));
  std::vector<uint8_t> buf(1024);
  while (co_await s->Read(buf)) {
  }
  {
    std::lock_guard lk(sessions->mu);
    sessions->socks.erase(id);
  }
  (*sock)->Close();
  s->Close();
}

Task<void> Datagrams(QuicConnPtr c, std::shared_ptr<Sessions> sessions) {
  hysteria::Defragger defrag;
  for (;;) {
    auto d = co_await c->ReceiveDatagram();
    if (!d) co_return;
    auto m = hysteria::ParseUdpMessage(*d);
    if (!m) continue;
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    std::shared_ptr<net::UdpConn> sock;
    {
      std::lock_guard lk(sessions->mu);
      auto it = sessions->socks.find(whole->SessionID);
      if (it != sessions->socks.end()) sock = it->second;
    }
    auto ip = netip::ParseAddr(whole->Host);
    if (!sock || !ip) continue;
    auto to = netip::AddrPort(*ip, whole->Port);
    auto send = async::On(sock->GetExecutor(), sock->WriteTo(whole->Data, netip::Destination(to)));
    (void)co_await std::move(send);
  }
}

Task<void> ServeConnection(QuicConnPtr c, ServerOptions o, Counters n) {
  auto ctl = co_await c->AcceptStream(true);
  if (!ctl) co_return;
  uint8_t head[19];
  if (!co_await net::ReadFull(*ctl, head)) co_return;
  std::vector<uint8_t> auth(size_t(head[17]) << 8 | head[18]);
  if (!auth.empty() && !co_await net::ReadFull(*ctl, auth)) co_return;
  std::vector<uint8_t> whole(head, head + 19);
  whole.insert(whole.end(), auth.begin(), auth.end());
  auto hello = hysteria::ParseClientHello(whole);
  ++*n.hellos;
  if (o.cutHello) {
    const std::vector<uint8_t> part(10, 1);
    (void)co_await (*ctl)->Write(part);
    (void)co_await (*ctl)->CloseWrite();
    co_return;
  }
  const bool ok = hello && std::string(hello->Auth.begin(), hello->Auth.end()) == o.auth;
  hysteria::ServerHello sh{ok, o.sendBPS, o.recvBPS, ok ? "" : "wrong password"};
  auto b = hysteria::EncodeServerHello(sh);
  if (!ok && b) (*b)[0] = o.refusal;
  if (!co_await WriteAll(*ctl, std::move(b)) || !ok) co_return;
  auto sessions = std::make_shared<Sessions>();
  async::Spawn(c->GetExecutor(), Datagrams(c, sessions));
  for (;;) {
    auto s = co_await c->AcceptStream(true);
    if (!s) co_return;
    async::Spawn(c->GetExecutor(), HandleStream(c, *s, sessions, n));
  }
}

Task<void> AcceptLoop(std::shared_ptr<quicio::Endpoint> ep, ServerOptions o, Counters n) {
  for (;;) {
    auto c = co_await ep->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), RecordClose(*c, n.closes));
    async::Spawn((*c)->GetExecutor(), ServeConnection(*c, o, n));
  }
}

}  // namespace

Result<std::shared_ptr<Server>> Server::Start(const net::Executor& ex, ServerOptions o) {
  std::shared_ptr<Server> srv(new Server());
  std::vector<std::shared_ptr<net::UdpConn>> socks;
  for (size_t i = 0; i < std::max<size_t>(o.sockets, 1); ++i) {
    auto s = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    if (!s) return Fail(s.error());
    srv->ports_.push_back((*s)->LocalAddr().port());
    socks.push_back(*s);
  }
  net::PacketConnPtr pc;
  if (socks.size() == 1) {
    pc = socks[0];
  } else {
    auto m = std::make_shared<MergedSockets>(socks);
    m->Start();
    pc = m;
  }
  hysteria::ObfuscatorPtr obfs;
  if (!o.obfs.empty()) obfs = std::make_shared<hysteria::XPlusObfuscator>(std::vector<uint8_t>(o.obfs.begin(), o.obfs.end()));
  if (o.protocol == "wechat-video")
    pc = std::make_shared<hysteria::ObfsWeChatUDPConn>(pc, obfs ? obfs : std::make_shared<hysteria::DummyObfuscator>(), 1);
  else if (obfs)
    pc = std::make_shared<hysteria::ObfsUDPConn>(pc, obfs);
  quic::EndpointConfig ec;
  ec.connection.enable_datagrams = true;
  ec.connection.max_incoming_streams = o.maxStreams;
  static const auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  ec.tls.certificates = {cert};
  ec.tls.alpn = o.alpn;
  auto ep = quicio::Endpoint::Listen(pc, ec);
  srv->close_ = [ep] { ep->Close(); };
  srv->closes_ = std::make_shared<CloseRecord>();
  Counters n{srv->hellos_, srv->tcp_, srv->udp_, srv->closes_};
  async::Spawn(ex, AcceptLoop(ep, std::move(o), n));
  return srv;
}

async::Context LoopbackDialer::Context() { return async::Context::Background(); }

Task<Result<net::PacketConnPtr>> LoopbackDialer::ListenPacket(netip::AddrPort) {
  ++sockets;
  auto s = net::UdpConn::Listen(ex_, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!s) co_return Fail(s.error());
  co_return net::PacketConnPtr(*s);
}

Task<Result<netip::AddrPort>> LoopbackDialer::RemoteAddr(std::string server) {
  auto a = netip::ParseAddrPort(server);
  if (!a) co_return Fail(a.error());
  co_return *a;
}

Server::~Server() { Close(); }

std::string Server::LastClose() const {
  std::lock_guard lk(closes_->mu);
  return closes_->last;
}

void Server::Close() {
  if (close_) close_();
}

}  // namespace zarvo::hysteriatest
