#include "engine/transport/hysteria/client.h"

#include <deque>

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "lib/quic/io/io.h"

namespace zarvo::hysteria {

namespace {

const Error& ErrClosed() {
  static const Error e("closed");
  return e;
}

// Finishes sending and stops reading: what a proxied stream's end does.
void EndStream(const std::shared_ptr<quicio::Stream>& s) {
  s->CancelRead(0);
  async::Spawn(s->GetExecutor(), [](std::shared_ptr<quicio::Stream> s) -> async::Task<void> {
    (void)co_await s->CloseWrite();
  }(s));
}

// The response at the head of a proxied stream.
async::Task<Result<ServerResponse>> ReadResponse(std::shared_ptr<quicio::Stream> s) {
  uint8_t head[kServerResponseHead];
  auto r = co_await net::ReadFull(s, head);
  if (!r) co_return Fail(r.error());
  uint16_t n = 0;
  auto resp = ParseServerResponseHead(head, &n);
  if (!resp) co_return Fail(resp.error());
  if (n > 0) {
    std::string msg(n, '\0');
    auto m = co_await net::ReadFull(s, net::Bytes(reinterpret_cast<uint8_t*>(msg.data()), n));
    if (!m) co_return Fail(m.error());
    resp->Message = std::move(msg);
  }
  co_return *resp;
}

// The response read and checked; the stream closed when it fails or
// refuses.
async::Task<Result<ServerResponse>> CheckResponse(std::shared_ptr<quicio::Stream> s) {
  auto resp = co_await ReadResponse(s);
  if (!resp) {
    s->Close();
    co_return Fail(resp.error());
  }
  if (!resp->OK) {
    s->Close();
    co_return Fail(text::Errorf("connection rejected: %s", resp->Message));
  }
  co_return resp;
}

// A TCP flow on its stream. With fast open the response is read (and
// checked) by the first Read.
class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<quicio::Stream> s, bool established) : s_(std::move(s)), established_(established) {}
  ~StreamConn() override { Close(); }

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (!established_) {
      auto resp = co_await CheckResponse(s_);
      if (!resp) {
        closed_ = true;
        co_return Fail(resp.error());
      }
      established_ = true;
    }
    co_return co_await s_->Read(buf);
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override { return s_->Write(buf); }
  net::Task<Result<void>> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override {
    if (closed_.exchange(true)) return;
    EndStream(s_);
  }
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }

  void SetAddrs(netip::AddrPort l, netip::AddrPort r) {
    local_ = l;
    remote_ = r;
  }

 private:
  std::shared_ptr<quicio::Stream> s_;
  bool established_;
  std::atomic<bool> closed_{false};
  netip::AddrPort local_, remote_;
};

// A session's incoming messages.
struct SessionQueue {
  std::mutex mu;
  std::deque<UdpMessage> q;
  bool closed = false;
  async::Notifier changed;

  void Offer(UdpMessage m) {
    {
      std::lock_guard lk(mu);
      if (closed || q.size() >= kUdpSessionQueue) return;  // dropped
      q.push_back(std::move(m));
    }
    changed.Notify();
  }
  void Shut() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    changed.Notify();
  }
};

}  // namespace

Result<void> SendUdpMessage(quicio::Connection& conn, const UdpMessage& m, const RandomSource& random) {
  auto whole = EncodeUdpMessage(m);
  if (!whole) return Fail(whole.error());
  auto sent = conn.SendDatagram(*whole);
  if (sent) return {};
  const size_t limit = conn.MaxDatagramPayload();
  if (whole->size() <= limit) return sent;
  const auto msgID = uint16_t(random() % 65535 + 1);
  auto frags = FragUdpMessage(m, limit, msgID);
  if (!frags) return Fail(frags.error());
  for (const auto& f : *frags) {
    auto b = EncodeUdpMessage(f);
    if (!b) return Fail(b.error());
    if (auto r = conn.SendDatagram(*b); !r) return r;
  }
  return {};
}

namespace {

async::Task<Result<void>> SendHere(QuicConnPtr conn, UdpMessage m, RandomSource random) {
  co_return SendUdpMessage(*conn, m, random);
}

async::Task<Result<std::shared_ptr<quicio::Stream>>> OpenHere(QuicConnPtr conn) {
  co_return conn->OpenStream(true);
}

}  // namespace

net::ConnPtr StreamAsConn(std::shared_ptr<quicio::Stream> s) {
  auto c = std::make_shared<StreamConn>(s, true);
  c->SetAddrs(s->LocalAddr(), s->RemoteAddr());
  return c;
}

struct SessionMap {
  std::shared_mutex mu;
  std::map<uint32_t, std::shared_ptr<SessionQueue>> m;
};

namespace {

class UdpConn final : public net::PacketConn {
 public:
  UdpConn(QuicConnPtr conn, std::shared_ptr<quicio::Stream> s, uint32_t id, std::shared_ptr<SessionQueue> q,
          std::shared_ptr<SessionMap> sessions, RandomSource random)
      : conn_(std::move(conn)),
        s_(std::move(s)),
        id_(id),
        q_(std::move(q)),
        sessions_(std::move(sessions)),
        random_(std::move(random)),
        local_(conn_->LocalAddr()) {}
  ~UdpConn() override { Close(); }

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      const uint64_t gen = q_->changed.Generation();
      {
        std::lock_guard lk(q_->mu);
        if (!q_->q.empty()) {
          UdpMessage m = std::move(q_->q.front());
          q_->q.pop_front();
          const size_t n = std::min(buf.size(), m.Data.size());
          std::copy_n(m.Data.begin(), n, buf.begin());
          co_return net::Datagram{n, netip::Destination::FromHost(m.Host, m.Port)};
        }
        if (q_->closed) co_return Fail(ErrClosed());
      }
      if (!co_await q_->changed.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }

  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    if (closed_) co_return Fail(errs::Closed());
    UdpMessage m;
    m.SessionID = id_;
    m.Host = to.Host();
    m.Port = to.port();
    m.Data.assign(buf.begin(), buf.end());
    auto send = async::On(conn_->GetExecutor(), SendHere(conn_, std::move(m), random_));
    auto r = co_await std::move(send);
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    {
      std::unique_lock lk(sessions_->mu);
      auto it = sessions_->m.find(id_);
      if (it != sessions_->m.end() && it->second == q_) sessions_->m.erase(it);
    }
    q_->Shut();
    EndStream(s_);
  }
  netip::AddrPort LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  // Deadlines are the wrapper's to enforce.
  bool NeedAdditionalReadDeadline() const override { return true; }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

  // Holds the session while its stream lives: the server ends a session by
  // closing the stream.
  static async::Task<void> Hold(std::weak_ptr<UdpConn> weak, std::shared_ptr<quicio::Stream> s) {
    std::vector<uint8_t> buf(1024);
    for (;;) {
      auto r = co_await s->Read(buf);
      if (!r) break;
    }
    if (auto self = weak.lock()) self->Close();
  }

 private:
  QuicConnPtr conn_;
  std::shared_ptr<quicio::Stream> s_;
  uint32_t id_;
  std::shared_ptr<SessionQueue> q_;
  std::shared_ptr<SessionMap> sessions_;
  RandomSource random_;
  netip::AddrPort local_;
  std::atomic<bool> closed_{false};
};

}  // namespace

async::Task<Result<QuicConnPtr>> QUICDial(std::string protocol, std::string server, std::string ports,
                                          tlsengine::Config tls, quic::ConnectionConfig quic,
                                          ObfuscatorPtr obfuscator, std::chrono::nanoseconds hopInterval,
                                          PacketDialerPtr dialer, RandomSource random) {
  if (!random) random = SystemRandom();
  auto remote = co_await dialer->RemoteAddr(server);
  if (!remote) co_return Fail(remote.error());
  net::PacketConnPtr carrier;
  if (protocol.empty() || protocol == "udp") {
    if (!ports.empty()) {
      std::string at = remote->ToString();
      auto make = HopPacketConn::New(std::move(at), ports, hopInterval, obfuscator, dialer, random);
      auto hop = co_await std::move(make);
      if (!hop) co_return Fail(hop.error());
      carrier = *hop;
    } else {
      auto pc = co_await dialer->ListenPacket(*remote);
      if (!pc) co_return Fail(pc.error());
      carrier = obfuscator ? std::make_shared<ObfsUDPConn>(*pc, obfuscator) : *pc;
    }
  } else if (protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(*remote);
    if (!pc) co_return Fail(pc.error());
    ObfuscatorPtr o = obfuscator ? obfuscator : std::make_shared<DummyObfuscator>();
    carrier = std::make_shared<ObfsWeChatUDPConn>(*pc, o, uint32_t(random() % 65536));
  } else if (protocol == "faketcp") {
    co_return Fail(Error("faketcp is not supported on this platform"));
  } else {
    co_return Fail(text::Errorf("unsupported protocol: %s", protocol));
  }
  // The connection owns the carrier from here.
  auto dial = quicio::Dial(carrier, *remote, std::move(tls), std::move(quic), false);
  auto conn = co_await async::Bind<QuicConnPtr>(dialer->Context(), std::move(dial));
  if (!conn) {
    carrier->Close();
    co_return Fail(conn.error());
  }
  co_return *conn;
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.Random) cfg_.Random = SystemRandom();
}

Client::~Client() {
  if (conn_) conn_->CloseWithError(0, "");
}

QuicConnPtr Client::Connection() const {
  std::lock_guard lk(mu_);
  return conn_;
}

async::Task<Result<void>> Client::Connect(PacketDialerPtr dialer) {
  auto dial = QUICDial(cfg_.Protocol, cfg_.ServerAddr, cfg_.ServerPorts, cfg_.TLS, cfg_.Quic, cfg_.Obfuscator,
                       cfg_.HopInterval, dialer, cfg_.Random);
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(conn.error());
  QuicConnPtr c = *conn;
  auto fail = [&](const Error& e, uint64_t code, std::string reason) -> Result<void> {
    c->CloseWithError(code, std::move(reason));
    return Fail(e);
  };
  auto open = async::Timeout(std::chrono::duration_cast<async::Clock::duration>(cfg_.ControlTimeout),
                             c->OpenStreamSync(true));
  auto ctl = co_await std::move(open);
  if (!ctl) co_return fail(ctl.error(), kCloseProtocolError, "protocol error");
  ClientHello ch{cfg_.SendBPS, cfg_.RecvBPS, cfg_.Auth};
  auto hello = EncodeClientHello(ch);
  if (!hello) co_return fail(hello.error(), kCloseProtocolError, "protocol error");
  auto w = co_await (*ctl)->Write(*hello);
  if (!w) co_return fail(w.error(), kCloseProtocolError, "protocol error");
  uint8_t head[kServerHelloHead];
  auto r = co_await net::ReadFull(*ctl, head);
  if (!r) co_return fail(r.error(), kCloseProtocolError, "protocol error");
  uint16_t n = 0;
  auto sh = ParseServerHelloHead(head, &n);
  if (!sh) co_return fail(sh.error(), kCloseProtocolError, "protocol error");
  if (n > 0) {
    std::string msg(n, '\0');
    auto m = co_await net::ReadFull(*ctl, net::Bytes(reinterpret_cast<uint8_t*>(msg.data()), n));
    if (!m) co_return fail(m.error(), kCloseProtocolError, "protocol error");
    sh->Message = std::move(msg);
  }
  if (sh->OK && cfg_.Congestion) {
    // The rate the server receives at is the rate this client sends at.
    if (auto cc = cfg_.Congestion(sh->RecvBPS)) c->SetCongestionControl(std::move(cc));
  }
  if (!sh->OK) co_return fail(text::Errorf("auth error: %s", sh->Message), kCloseAuthError, "auth error");
  auto sessions = std::make_shared<SessionMap>();
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      c->CloseWithError(0, "");
      co_return Fail(ErrClosed());
    }
    conn_ = c;
    sessions_ = sessions;
  }
  async::Spawn(c->GetExecutor(), ReceiveDatagrams(weak_from_this(), c, sessions));
  // The control stream stays open for the connection's life.
  async::Spawn(c->GetExecutor(), [](std::shared_ptr<quicio::Stream> s) -> async::Task<void> {
    std::vector<uint8_t> buf(256);
    while (co_await s->Read(buf)) {
    }
  }(*ctl));
  co_return Result<void>();
}

async::Task<Result<std::shared_ptr<quicio::Stream>>> Client::OpenStream(PacketDialerPtr dialer) {
  auto held = co_await reconnect_.Hold();
  if (!held) co_return Fail(errs::Canceled());
  QuicConnPtr conn;
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(ErrClosed());
    conn = conn_;
  }
  if (!conn) {
    auto c = co_await Connect(dialer);
    if (!c) co_return Fail(c.error());
    conn = Connection();
  }
  auto open = async::On(conn->GetExecutor(), OpenHere(conn));
  auto s = co_await std::move(open);
  if (s) co_return *s;
  // Out of stream credit is temporary: the caller may try again later.
  if (s.error().Text() == "too many open streams") co_return Fail(s.error());
  auto c = co_await Connect(dialer);
  if (!c) co_return Fail(c.error());
  conn = Connection();
  auto again = async::On(conn->GetExecutor(), OpenHere(conn));
  co_return co_await std::move(again);
}

async::Task<Result<net::ConnPtr>> Client::DialTCP(std::string host, uint16_t port, PacketDialerPtr dialer) {
  auto s = co_await OpenStream(dialer);
  if (!s) co_return Fail(s.error());
  ClientRequest cr{false, host, port};
  auto req = EncodeClientRequest(cr);
  if (!req) {
    (*s)->Close();
    co_return Fail(req.error());
  }
  auto w = co_await (*s)->Write(*req);
  if (!w) {
    (*s)->Close();
    co_return Fail(w.error());
  }
  if (!cfg_.FastOpen) {
    auto resp = co_await CheckResponse(*s);
    if (!resp) co_return Fail(resp.error());
  }
  auto c = std::make_shared<StreamConn>(*s, !cfg_.FastOpen);
  c->SetAddrs((*s)->LocalAddr(), (*s)->RemoteAddr());
  co_return net::ConnPtr(std::move(c));
}

async::Task<Result<net::PacketConnPtr>> Client::DialUDP(PacketDialerPtr dialer) {
  auto s = co_await OpenStream(dialer);
  if (!s) co_return Fail(s.error());
  ClientRequest cr{true, "", 0};
  auto req = EncodeClientRequest(cr);
  auto w = co_await (*s)->Write(*req);
  if (!w) {
    (*s)->Close();
    co_return Fail(w.error());
  }
  auto resp = co_await CheckResponse(*s);
  if (!resp) co_return Fail(resp.error());
  QuicConnPtr conn;
  std::shared_ptr<SessionMap> sessions;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    sessions = sessions_;
  }
  if (!conn || !sessions) {
    (*s)->Close();
    co_return Fail(ErrClosed());
  }
  auto q = std::make_shared<SessionQueue>();
  {
    std::unique_lock lk(sessions->mu);
    sessions->m[resp->UDPSessionID] = q;
  }
  auto pc = std::make_shared<UdpConn>(conn, *s, resp->UDPSessionID, q, sessions, cfg_.Random);
  async::Spawn((*s)->GetExecutor(), UdpConn::Hold(pc, *s));
  co_return net::PacketConnPtr(std::move(pc));
}

async::Task<void> Client::ReceiveDatagrams(std::weak_ptr<Client>, QuicConnPtr conn,
                                           std::shared_ptr<SessionMap> sessions) {
  Defragger defrag;  // one per connection's receiver, used by it alone
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    auto m = ParseUdpMessage(*d);
    if (!m) continue;
    auto whole = defrag.Feed(std::move(*m));
    if (!whole) continue;
    std::shared_lock lk(sessions->mu);
    auto it = sessions->m.find(whole->SessionID);
    if (it != sessions->m.end()) it->second->Offer(std::move(*whole));
  }
}

Result<void> Client::Close() {
  // Close never waits for a dial in progress; that dial then finds the
  // client closed at its next stream.
  QuicConnPtr conn;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    conn = std::move(conn_);
  }
  if (conn) conn->CloseWithError(0, "");
  return {};
}

}  // namespace zarvo::hysteria
