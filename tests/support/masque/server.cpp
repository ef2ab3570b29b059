/*
 * Answers CONNECT requests over HTTP/3 and HTTP/2 on loopback and records what clients asked for.
 * Start builds one Impl, whose UDP endpoint leads to HandleH3 and whose TCP listener leads to
 * HandleH2. For CONNECT-IP, either handler makes a Tunnel and moves packets between the client and
 * the TunnelLink, while the netstack works the link's other end and hands its flows to
 * RelayHandler. A classic CONNECT has no stack: its stream is wrapped in a RequestConn and relayed
 * to a TCP socket. Closing a link ends the coroutine that carries packets out to the client.
 */
#include "tests/support/masque/server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <deque>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/component/http/server.h"
#include "lib/h3/conn.h"
#include "lib/netstack/stack.h"
#include "lib/quic/io/io.h"
#include "lib/quic/wire.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/engine_server.h"

namespace zarvo::masquetest {

ECKey NewECKey() {
  ECKey k;
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  k.key = masque::KeyPtr(raw, EVP_PKEY_free);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(raw, &der);
  k.sec1.assign(der, der + n);
  OPENSSL_free(der);
  // i2d_PUBKEY allocates a buffer only when der is null; given a non-null pointer it would write
  // through it, here into memory just freed.
  der = nullptr;
  n = i2d_PUBKEY(raw, &der);
  k.pkix.assign(der, der + n);
  OPENSSL_free(der);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Base64 with padding: three input bytes fill 24 bits of v, which are read back as four 6-bit
  // indexes. The single byte 0x4D gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
  auto b64 = [](const std::vector<uint8_t>& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = uint32_t(in[i]) << 16;
      if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= in[i + 2];
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
      out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    }
    return out;
  };
  k.privateB64 = b64(k.sec1);
  k.publicB64 = b64(k.pkix);
  return k;
}

ssl::Certificate SelfSigned(const ECKey& key, const std::string& name) {
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* n = X509_NAME_new();
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_subject_name(x, n);
  // Subject and issuer are the same name, and the key that signs below is the one being certified,
  // which makes the certificate self-signed.
  X509_set_issuer_name(x, n);
  X509_NAME_free(n);
  // Valid from an hour ago until a day ahead, so a clock that is slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.key.get());
  const std::string san = "DNS:" + name;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  X509_free(x);
  ssl::Certificate c;
  c.Chain.emplace_back(der, der + len);
  OPENSSL_free(der);
  // The KeyPtr in key still frees its own reference, so another is taken for the raw pointer
  // handed to PrivateKey.
  EVP_PKEY_up_ref(key.key.get());
  c.PrivateKey = std::make_shared<const ssl::PrivateKey>(key.key.get());
  return c;
}

// Matches the name exactly, case included, and returns the first match. A missing header and one
// with an empty value both give "".
std::string Seen::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

namespace {

// One tunnel's packets: from the tunnel into the stack (read blocking on
// the stack's thread) and from the stack back out (taken by a coroutine).
class TunnelLink final : public netstack::Link {
 public:
  // Blocks the calling thread until a packet or Close arrives. Packets queued before Close are
  // still handed out; Closed is returned only once the queue is empty. A packet longer than buf is
  // cut to its size.
  Result<size_t> ReadPacket(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return Fail(errs::Closed());
    auto p = std::move(in_.front());
    in_.pop_front();
    const size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  Result<void> WritePacket(std::span<const uint8_t> pkt) override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return Fail(errs::Closed());
      // With 1024 packets waiting the new one is dropped, yet the call succeeds, as on a lossy
      // network link. This bounds memory when the client takes packets slowly.
      if (out_.size() < 1024) out_.emplace_back(pkt.begin(), pkt.end());
    }
    changed_.Notify();
    return {};
  }
  // Called by the handlers for packets from the client. It never waits: a packet is dropped
  // without notice once the link is closed or 1024 are queued.
  void Deliver(std::vector<uint8_t> p) {
    std::lock_guard lk(mu_);
    if (!closed_ && in_.size() < 1024) in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Gives the next packet for the client, or nullopt when the link is closed and its queue
  // drained, or when the wait itself fails.
  async::Task<std::optional<std::vector<uint8_t>>> NextOut() {
    for (;;) {
      // The generation is read before the queue is checked, so a Notify that lands between the
      // check and the Wait changes it and is not missed.
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!out_.empty()) {
          auto p = std::move(out_.front());
          out_.pop_front();
          co_return p;
        }
        if (closed_) co_return std::nullopt;
      }
      if (!co_await changed_.Wait(gen)) co_return std::nullopt;
    }
  }
  // There are two kinds of waiter to wake: the stack's thread in ReadPacket sleeps on cv_, and the
  // coroutine in NextOut sleeps on changed_. closed_ is set under mu_ first, so both find it when
  // they look again. Calling this twice does no harm, and both HandleH2 and ~Tunnel may do so.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    changed_.Notify();
  }

 private:
  // Guards in_, out_ and closed_; it is released before any co_await.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  bool closed_ = false;
  async::Notifier changed_;
};

bool Loopback(const netip::Addr& a) { return a.Unmap().IsLoopback(); }

// The flows out of the stack, sent on to their loopback destinations.
class RelayHandler final : public netstack::Handler {
 public:
  explicit RelayHandler(net::Executor ex) : ex_(std::move(ex)) {}
  async::Task<Result<void>> NewConnection(async::Context, net::ConnPtr conn, netip::AddrPort,
                                          netip::AddrPort destination) override {
    // Only loopback is dialled, so a test's traffic cannot leave the machine. A refused flow, like
    // a failed dial below, is just closed and reported as success.
    if (!Loopback(destination.addr())) {
      conn->Close();
      co_return Result<void>{};
    }
    auto dial = net::DialTcp(netip::AddrPort(destination.addr().Unmap(), destination.port()));
    auto up = co_await std::move(dial);
    if (!up) {
      conn->Close();
      co_return Result<void>{};
    }
    auto relay = net::Relay(conn, *up);
    // The coroutine stays here for as long as the relay runs, holding both connections.
    co_await std::move(relay);
    co_return Result<void>{};
  }
  void NewPacket(netip::AddrPort, netip::AddrPort destination, buf::Buffer payload,
                 netstack::PacketWriterPtr writer) override {
    if (!Loopback(destination.addr())) return;
    // The payload is copied into a vector that Exchange owns, since the spawned coroutine runs on
    // after this call has returned.
    std::vector<uint8_t> data(payload.Bytes().begin(), payload.Bytes().end());
    async::Spawn(ex_, Exchange(ex_, destination, std::move(data), std::move(writer)));
  }
  Result<netstack::PingDestinationPtr> PrepareConnection(std::string_view, netip::AddrPort, netip::AddrPort,
                                                         std::chrono::nanoseconds) override {
    return netstack::PingDestinationPtr();
  }
  void NewError(const Error&) override {}

 private:
  // One datagram out and its one answer back (DNS-style), within 5 s.
  static async::Task<void> Exchange(net::Executor ex, netip::AddrPort to, std::vector<uint8_t> data,
                                    netstack::PacketWriterPtr writer) {
    auto sock = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
    if (!sock) co_return;
    auto pc = *sock;
    const netip::AddrPort dst(to.addr().Unmap(), to.port());
    auto send = pc->WriteTo(data, netip::Destination(dst));
    auto sent = co_await std::move(send);
    if (!sent) {
      pc->Close();
      co_return;
    }
    std::vector<uint8_t> buf(65535);
    auto rd = pc->ReadFrom(buf);
    auto limited = async::Timeout(std::chrono::seconds(5), std::move(rd));
    auto got = co_await std::move(limited);
    // Closed before the result is looked at, so the socket goes away on a timeout as well as on an
    // answer.
    pc->Close();
    if (!got) co_return;
    (void)writer->WritePacket(std::span(buf).first(got->size), to);
  }
  net::Executor ex_;
};

// A tunnel: its link and the stack behind it.
struct Tunnel {
  // Created with the Tunnel, so it is never null, whereas stack stays null until NewTunnel has
  // started it. The destructor relies on both.
  std::shared_ptr<TunnelLink> link = std::make_shared<TunnelLink>();
  std::unique_ptr<netstack::Stack> stack;
  // Runs when the last owner lets go, normally as a handler returns. Closing the link makes
  // NextOut return nullopt, which ends a SendOut that still holds the link.
  ~Tunnel() {
    if (stack) (void)stack->Close();
    link->Close();
  }
};

// Builds the link, the stack on top of it and the RelayHandler that receives its flows. The stack
// is stored in the Tunnel only after Start succeeded, so a Tunnel returned to a handler is already
// running.
Result<std::shared_ptr<Tunnel>> NewTunnel(const net::Executor& ex) {
  auto t = std::make_shared<Tunnel>();
  netstack::StackOptions so;
  so.link = t->link;
  so.handler = std::make_shared<RelayHandler>(ex);
  so.mtu = 1500;
  so.inet4_address = {*netip::ParsePrefix("198.18.0.1/30")};
  so.inet6_address = {*netip::ParsePrefix("fdfe:dcba:9876::1/126")};
  so.executors = [ex] { return ex; };
  auto st = netstack::NewStack("gvisor", std::move(so));
  if (!st) return Fail(st.error());
  if (auto r = (*st)->Start(); !r) return Fail(r.error());
  t->stack = std::move(*st);
  return t;
}

// A classic CONNECT's stream as a connection, for the relay.
class RequestConn final : public net::Conn {
 public:
  RequestConn(std::shared_ptr<h3::ServerRequest> r, net::Executor ex) : r_(std::move(r)), ex_(std::move(ex)) {}
  async::Task<Result<size_t>> Read(net::Bytes buf) override {
    auto rd = r_->ReadBody(buf);
    co_return co_await std::move(rd);
  }
  async::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto wr = r_->WriteBody(buf);
    if (auto r = co_await std::move(wr); !r) co_return Fail(r.error());
    // WriteBody reports only success or failure, so a success is counted as the whole buffer.
    co_return buf.size();
  }
  async::Task<Result<void>> CloseWrite() override {
    auto f = r_->Finish();
    co_return co_await std::move(f);
  }
  // Ends the request through Cancel with the no-error code, whereas CloseWrite above finishes only
  // the sending side.
  void Close() override { r_->Cancel(h3::kNoError); }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return r_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  std::shared_ptr<h3::ServerRequest> r_;
  net::Executor ex_;
};

bool Is2xx(int s) { return s >= 200 && s < 300; }

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  net::Executor ex;
  ServerOptions o;
  // Atomic because Tunnels() reads it without taking mu.
  std::atomic<size_t> tunnels{0};
  std::shared_ptr<quicio::Endpoint> ep;
  std::shared_ptr<h3::Server> h3;
  std::shared_ptr<net::Listener> tcp;
  std::shared_ptr<http::Server> http;
  ssl::ConfigPtr h2Tls;
  // Guards seen and routes, which the handlers append to while a test may be copying them.
  mutable std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::vector<uint8_t>> routes;

  void Record(Seen s) {
    std::lock_guard lk(mu);
    seen.push_back(std::move(s));
  }

  // Runs beside the datagram loop of HandleH3 and collects route capsules until the request's
  // stream fails or ends. The lock is taken only after the co_await, so it is never held while
  // suspended.
  static async::Task<void> ReadRoutes(std::shared_ptr<Impl> im, std::shared_ptr<h3::ServerRequest> r) {
    for (;;) {
      auto rd = r->ReadCapsule({masque::kCapsuleRouteAdvertisement});
      auto c = co_await std::move(rd);
      if (!c) co_return;
      if (c->type != masque::kCapsuleRouteAdvertisement) continue;
      std::lock_guard lk(im->mu);
      im->routes.push_back(c->value);
    }
  }

  static async::Task<void> SendOut(std::shared_ptr<TunnelLink> link, std::shared_ptr<h3::ServerRequest> r) {
    for (;;) {
      auto next = link->NextOut();
      auto p = co_await std::move(next);
      if (!p) co_return;
      std::vector<uint8_t> d;
      d.reserve(p->size() + 1);
      // The zero byte is the context ID as a QUIC varint: a packet 45 00 goes out as 00 45 00.
      // HandleH3 strips the same prefix on the way in.
      d.push_back(0);
      d.insert(d.end(), p->begin(), p->end());
      // A failed send loses that one packet and the loop goes on; it ends when the link closes.
      auto send = r->SendDatagram(std::move(d));
      (void)co_await std::move(send);
    }
  }

  static async::Task<void> HandleH3(std::shared_ptr<Impl> im, std::shared_ptr<h3::ServerRequest> r) {
    const auto& q = r->Req();
    Seen s{q.method, q.protocol, q.scheme, q.authority, q.path, {}};
    for (const auto& f : q.headers) s.headers.emplace_back(f.name, f.value);
    // Recorded before anything is answered, so a test can see the request even while beforeAnswer
    // holds the reply back or the status refuses it.
    im->Record(s);
    if (q.method == "CONNECT" && q.protocol == masque::kConnectIPProtocol) {
      if (im->o.beforeAnswer) {
        auto held = im->o.beforeAnswer();
        co_await std::move(held);
      }
      auto wr = r->WriteResponse(h3::Response{im->o.status, {{"capsule-protocol", "?1"}}});
      auto written = co_await std::move(wr);
      // A status outside 200 to 299 lets a test refuse the tunnel: the answer is sent, no stack is
      // built and the count stays as it was.
      if (!written || !Is2xx(im->o.status)) co_return;
      auto t = NewTunnel(im->ex);
      if (!t) co_return;
      im->tunnels.fetch_add(1);
      async::Spawn(im->ex, ReadRoutes(im, r));
      async::Spawn(im->ex, SendOut((*t)->link, r));
      // This loop keeps the Tunnel alive. When ReceiveDatagram fails, t is destroyed, which closes
      // the stack and the link and so stops SendOut.
      for (;;) {
        auto rd = r->ReceiveDatagram(async::Context::Background());
        auto d = co_await std::move(rd);
        if (!d) break;
        quic::Reader rr(*d);
        uint64_t id = 0;
        // Datagrams with an unreadable or non-zero context ID are skipped without ending the
        // tunnel.
        if (!rr.Varint(id) || id != 0) continue;
        (*t)->link->Deliver(std::vector<uint8_t>(rr.Rest().begin(), rr.Rest().end()));
      }
      co_return;
    }
    if (q.method == "CONNECT" && q.protocol.empty()) {
      auto wr = r->WriteResponse(h3::Response{im->o.l4Status, {}});
      auto written = co_await std::move(wr);
      if (!written || !Is2xx(im->o.l4Status)) co_return;
      auto to = netip::ParseAddrPort(q.authority);
      if (!to || !Loopback(to->addr())) co_return;
      auto dial = net::DialTcp(*to);
      auto up = co_await std::move(dial);
      if (!up) co_return;
      auto relay = net::Relay(std::make_shared<RequestConn>(r, im->ex), *up);
      co_await std::move(relay);
      co_return;
    }
    auto wr = r->WriteResponse(h3::Response{404, {}});
    (void)co_await std::move(wr);
  }

  // HTTP/2: capsules from the request body into the stack, the stack's
  // packets as capsules in the response.
  async::Task<void> HandleH2(http::ServerRequest* reqp, http::ResponseWriter* wp) {
    auto& req = *reqp;
    auto& w = *wp;
    // Over HTTP/2 the protocol is taken from a request header, and the scheme is left empty.
    Seen s{req.Method, req.Get("Cf-Connect-Proto"), "", req.Host, req.RequestURI, {}};
    for (const auto& [k, v] : req.Headers) s.headers.emplace_back(http::CanonicalHeaderKey(k), v);
    Record(s);
    if (req.Method != "CONNECT" || s.protocol != masque::kConnectIPProtocol) {
      w.WriteHeader(404);
      co_return;
    }
    w.WriteHeader(o.status);
    // The flush sends the status now; the client has to see it before it starts to exchange
    // capsules.
    auto fl = w.Flush();
    auto flushed = co_await std::move(fl);
    if (!flushed || !Is2xx(o.status)) co_return;
    auto t = NewTunnel(ex);
    if (!t) co_return;
    tunnels.fetch_add(1);
    auto link = (*t)->link;
    // The flag and the notifier are shared because this handler may see the flag set and return
    // before the reader has made its last Notify call.
    auto readerDone = std::make_shared<std::atomic<bool>>(false);
    auto doneNote = std::make_shared<async::Notifier>();
    // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
    // coroutine's frame, while captures would die with the lambda object when the handler returns.
    auto reader = [](http::ServerRequest* req, std::shared_ptr<TunnelLink> link,
                     std::shared_ptr<std::atomic<bool>> done, std::shared_ptr<async::Notifier> note) -> async::Task<void> {
      // Kept across reads, since a capsule may be split between two of them or several may arrive
      // in one.
      masque::CapsuleStream cs;
      std::vector<uint8_t> buf(16384);
      std::vector<std::vector<uint8_t>> got;
      for (;;) {
        auto rd = req->ReadBody(buf);
        auto n = co_await std::move(rd);
        if (!n) break;
        if (!cs.Feed(std::span(buf).first(*n), got)) break;
        for (auto& p : got) link->Deliver(std::move(p));
        got.clear();
      }
      // The end of the request body closes the link, so the write loop below sends what is queued,
      // gets nullopt and leaves.
      link->Close();
      // The flag is set before the notification, so a woken handler finds it true.
      done->store(true);
      note->Notify();
    };
    async::Spawn(ex, reader(&req, link, readerDone, doneNote));
    for (;;) {
      auto next = link->NextOut();
      auto p = co_await std::move(next);
      if (!p) break;
      auto capsule = masque::EncodeCapsule(masque::kCapsuleDatagram, *p);
      auto wr = w.Write(capsule);
      auto written = co_await std::move(wr);
      if (!written) break;
      auto f = w.Flush();
      auto flushed = co_await std::move(f);
      if (!flushed) break;
    }
    link->Close();
    // The request stays ours until its reader has let go of it.
    while (!readerDone->load()) {
      const uint64_t gen = doneNote->Generation();
      // Checked again after taking the generation: if the reader finished in between, its Notify
      // may already be past and waiting would be for nothing.
      if (readerDone->load()) break;
      if (!co_await doneNote->Wait(gen)) break;
    }
  }

  // The h3 and http servers are members of Impl and hold these callbacks, so a shared pointer in
  // them would be a cycle that keeps Impl alive. The lock here holds Impl for one request; if it
  // is already gone, the request is dropped.
  static async::Task<void> HandleH3Weak(std::weak_ptr<Impl> weak, std::shared_ptr<h3::ServerRequest> r) {
    auto im = weak.lock();
    if (!im) co_return;
    auto h = HandleH3(im, std::move(r));
    co_await std::move(h);
  }
  static async::Task<void> HandleH2Weak(std::weak_ptr<Impl> weak, http::ServerRequest* req, http::ResponseWriter* w) {
    auto im = weak.lock();
    if (!im) co_return;
    auto h = im->HandleH2(req, w);
    co_await std::move(h);
  }

  // Holds Impl until Accept fails. Each connection is served in its own coroutine, so a slow one
  // does not keep the next from being accepted, and a failed TLS setup costs only that connection.
  static async::Task<void> ServeTCP(std::shared_ptr<Impl> im) {
    for (;;) {
      auto accept = im->tcp->Accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      auto t = ssl::Server(*c, im->h2Tls);
      if (!t) {
        (*c)->Close();
        continue;
      }
      async::Spawn(im->ex, im->http->ServeConn(*t));
    }
  }
};

Result<std::shared_ptr<Server>> Server::Start(const net::Executor& ex, ServerOptions o) {
  auto s = std::shared_ptr<Server>(new Server());
  s->o_ = o;
  // The key is stored in the Server as well, so that Key() can tell a client what to pin even when
  // it was made here.
  s->key_ = o.key ? *o.key : NewECKey();
  auto im = std::make_shared<Impl>();
  im->ex = ex;
  im->o = o;
  auto tls = std::make_shared<ssl::Config>();
  tls->Certificates.push_back(SelfSigned(s->key_, o.name));
  tls->ClientAuth = ssl::ClientAuthType::RequireAnyClientCert;

  auto pc = net::UdpConn::Listen(ex, netip::AddrPort(*netip::ParseAddr("127.0.0.1"), o.quicPort));
  if (!pc) return Fail(pc.error());
  quic::EndpointConfig ec;
  ec.tls = ssl::EngineServerConfig(tls);
  ec.tls.alpn = {"h3"};
  // Datagrams are switched on twice, for the QUIC connection here and for HTTP/3 below; CONNECT-IP
  // packets need both.
  ec.connection.enable_datagrams = true;
  im->ep = quicio::Endpoint::Listen(*pc, std::move(ec));
  h3::Config hc;
  hc.enable_connect_protocol = true;
  hc.enable_datagrams = true;
  std::weak_ptr<Impl> weak = im;
  im->h3 = std::make_shared<h3::Server>(
      [weak](std::shared_ptr<h3::ServerRequest> r) { return Impl::HandleH3Weak(weak, std::move(r)); }, hc);
  async::Spawn(ex, h3::Server::Serve(im->h3, im->ep));

  auto l = net::TcpListener::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  if (!l) return Fail(l.error());
  im->tcp = std::shared_ptr<net::Listener>(std::move(*l));
  // A copy, so both transports share the certificate and the client certificate demand while "h2"
  // is offered on this one alone.
  im->h2Tls = std::make_shared<ssl::Config>(*tls);
  im->h2Tls->NextProtos = {"h2"};
  im->http = std::make_shared<http::Server>(
      [weak](http::ServerRequest& req, http::ResponseWriter& w) { return Impl::HandleH2Weak(weak, &req, &w); });
  async::Spawn(ex, Impl::ServeTCP(im));
  s->impl_ = im;
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  // impl_ is set last in Start, so it is null when a Start that failed midway destroys its Server.
  // It is not reset here, which keeps Requests(), Routes() and Tunnels() usable after Close.
  if (!impl_) return;
  if (impl_->ep) impl_->ep->Close();
  if (impl_->tcp) impl_->tcp->Close();
  if (impl_->http) impl_->http->Close();
}

// Asks the bound socket, so the real port is returned when quicPort was 0.
uint16_t Server::QuicPort() const { return impl_->ep->Addr().port(); }
uint16_t Server::TlsPort() const { return impl_->tcp->Addr().port(); }

size_t Server::Tunnels() const { return impl_->tunnels.load(); }

// Returns a copy made under the lock, so the caller can walk it while more requests arrive.
std::vector<Seen> Server::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

std::vector<std::vector<uint8_t>> Server::Routes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->routes;
}

}  // namespace zarvo::masquetest
