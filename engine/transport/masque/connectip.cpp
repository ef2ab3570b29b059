// CONNECT-IP over HTTP/3 (extended CONNECT, context-ID-0 HTTP datagrams)
// and over HTTP/2 (DATAGRAM capsules in the request and response bodies).
#include <atomic>

#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/url/url.h"
#include "engine/component/http/body_pipe.h"
#include "engine/log/log.h"
#include "engine/transport/masque/masque.h"
#include "lib/h3/conn.h"
#include "lib/quic/io/io.h"
#include "lib/quic/wire.h"

namespace zarvo::masque {

// Opens an IP tunnel with a CONNECT request and hands it out as a transport plus an IpConn. Over
// HTTP/3, dialEx makes the request, then routes are advertised and DrainCapsules watches the
// stream, closing the tunnel when it ends. Over HTTP/2 the request body is a pipe that stays open,
// so packets go out through it and come in through the response body. In both, a bad packet is
// dropped and reading goes on, while a failed receive closes the connection. DialFailure turns a
// remote access-denied alert into this error.
const Error& ErrLoginFailed() {
  static const Error e(
      "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service");
  return e;
}

namespace {

// Compared as a whole, so it must match the QUIC layer's wording letter for letter; with any other
// wording a refusal is reported as an ordinary dial failure.
constexpr std::string_view kAccessDeniedQuic = "CRYPTO_ERROR 0x131 (remote): tls: access denied";

// Looks at the error itself, then depth first at its causes. An exact match needs this:
// "connect-ip: failed to read response: ..." is not equal to the alert's text, but the cause
// inside it can be.
bool AnyText(const Error& e, const std::function<bool(const std::string&)>& match) {
  if (match(e.Text())) return true;
  for (const auto& c : e.Causes())
    if (AnyText(c, match)) return true;
  return false;
}

// The template must name one fixed URL: flow forwarding (variables) is not
// offered.
Result<url::URL> ParseTemplate(const std::string& uriTemplate) {
  if (uriTemplate.find('{') != std::string::npos) return Fail(Error("connect-ip: IP flow forwarding not supported"));
  auto u = url::Parse(uriTemplate);
  if (!u) return Fail(text::Errorf("connect-ip: failed to parse URI: %w", u.error()));
  return u;
}

// Only a first sieve. A 204 passes here and is refused later by the connect functions, which take
// nothing but 200.
bool Is2xx(int status) { return status >= 200 && status < 300; }

// A packet that cannot go is dropped with a debug line; the write still
// succeeds.
bool Prepared(std::span<uint8_t> packet) {
  // The check gets the caller's own buffer, and WritePacket sends from that buffer afterwards, so
  // it has to run before the packet is copied or encoded.
  auto c = composeDatagram(packet);
  if (!c) log::Debugln("dropping proxied packet (%d bytes) that can't be proxied: %s", packet.size(), c.error().Text());
  return c.has_value();
}

// A write's outcome; once closed, the closed-connection error. The reply
// packet is always empty.
Result<std::vector<uint8_t>> Sent(const Result<void>& r, bool closed) {
  // The callers read closed after the send has ended, so a Close during the wait turns the failure
  // into the closed-connection error. A send that succeeded stays a success even then.
  if (!r) return Fail(closed ? errs::Closed() : r.error());
  return std::vector<uint8_t>{};
}

// A received payload that is no IP packet is skipped with a debug line.
bool Acceptable(std::span<const uint8_t> p) {
  auto v = ValidatePacket(p);
  if (!v) log::Debugln("dropping proxied packet: %s", v.error().Text());
  return v.has_value();
}

// ---- HTTP/3 ----

class h3Transport final : public TunnelTransport {
 public:
  explicit h3Transport(std::shared_ptr<h3::ClientConn> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(h3::kNoError, ""); }

 private:
  std::shared_ptr<h3::ClientConn> c_;
};

// Three things can end the connection: the user's Close, a failed receive and the end of
// DrainCapsules. They may come in any order, and closed_ lets only the first do the work.
class h3IpConn final : public IpConn, public std::enable_shared_from_this<h3IpConn> {
 public:
  explicit h3IpConn(std::shared_ptr<h3::ClientStream> s) : str_(std::move(s)) {
    // Its own context, not the dial's, which may end once the tunnel is up. Close cancels it to
    // wake a pending ReceiveDatagram.
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  Task<Result<std::vector<uint8_t>>> ReadPacket() override {
    for (;;) {
      auto rd = str_->ReceiveDatagram(ctx_);
      auto d = co_await std::move(rd);
      // closed_ must be read before Close() sets it; otherwise a real failure would always be
      // reported as a closed connection.
      if (!d) {
        // A failed queue stays failed: the tunnel is over.
        const bool wasClosed = closed_.load();
        (void)Close();
        if (wasClosed) co_return Fail(errs::Closed());
        co_return Fail(d.error());
      }
      quic::Reader r(*d);
      uint64_t contextID = 0;
      // A datagram too short for its context ID is skipped like any other bad packet. The ID may
      // take several bytes: 0x00 and 0x40 0x00 both mean 0, so the packet starts wherever the
      // reader stands afterwards.
      if (!r.Varint(contextID)) continue;
      // Only context 0 carries IP packets.
      if (contextID != 0) continue;
      std::vector<uint8_t> p(r.Rest().begin(), r.Rest().end());
      if (!Acceptable(p)) continue;
      co_return p;
    }
  }

  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) override {
    if (!Prepared(packet)) co_return std::vector<uint8_t>{};
    std::vector<uint8_t> d;
    d.reserve(packet.size() + 1);
    // Zero fits in a single varint byte, which is the extra byte reserved above.
    d.push_back(0);  // context ID 0
    d.insert(d.end(), packet.begin(), packet.end());
    auto send = str_->SendDatagram(std::move(d));
    auto r = co_await std::move(send);
    co_return Sent(r, closed_.load());
  }

  Result<void> Close() override {
    // Later calls return success without doing anything. The QUIC connection stays open here;
    // closing it is the transport's part.
    if (closed_.exchange(true)) return {};
    cancel_();
    str_->Cancel();
    return {};
  }

  // The server's capsules (address assignments, routes) are read and let
  // go; the end of the stream ends the tunnel.
  static Task<void> DrainCapsules(std::shared_ptr<h3IpConn> self) {
    // self is held by the coroutine, so the connection lives at least until its stream ends, even
    // if the user has dropped it. This loop also notices that end when nobody is reading packets.
    for (;;) {
      auto rd = self->str_->ReadCapsule({kCapsuleAddressAssign, kCapsuleRouteAdvertisement});
      auto c = co_await std::move(rd);
      if (!c) break;
    }
    (void)self->Close();
  }

  Task<Result<void>> AdvertiseRoutes(std::vector<IPRoute> routes) {
    auto w = str_->WriteCapsule(kCapsuleRouteAdvertisement, EncodeRouteAdvertisement(routes));
    co_return co_await std::move(w);
  }

 private:
  std::shared_ptr<h3::ClientStream> str_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

struct dialed {
  std::shared_ptr<h3::ClientStream> stream;
  h3::Response response;
};

Task<Result<dialed>> dialEx(async::Context ctx, std::shared_ptr<h3::ClientConn> conn, std::string uriTemplate,
                            std::string protocol, h3::Fields headers, bool skipCheck) {
  auto u = ParseTemplate(uriTemplate);
  if (!u) co_return Fail(u.error());
  auto ws = conn->WaitPeerSettings(ctx);
  // With skipCheck, as ConnectTunnel calls it, the two flags are not looked at, but the request
  // still waits until the peer's settings have come.
  auto settings = co_await std::move(ws);
  if (!settings) co_return Fail(settings.error());
  if (!skipCheck) {
    if (!settings->enable_connect_protocol) co_return Fail(Error("connect-ip: server didn't enable Extended CONNECT"));
    if (!settings->h3_datagram) co_return Fail(Error("connect-ip: server didn't enable datagrams"));
  }
  h3::Request req;
  req.method = "CONNECT";
  req.scheme = u->scheme.empty() ? "https" : u->scheme;
  req.authority = u->host;
  req.path = u->RequestURI();
  req.protocol = std::move(protocol);
  req.headers.push_back({"capsule-protocol", "?1"});
  for (auto& h : headers) req.headers.push_back(std::move(h));
  auto open = conn->OpenRequest(std::move(req));
  // OpenRequest and ReadResponse take no context themselves, so Bind ties each wait to ctx.
  auto bound = async::Bind(ctx, std::move(open));
  auto s = co_await std::move(bound);
  if (!s) co_return Fail(text::Errorf("connect-ip: failed to open request stream: %w", s.error()));
  auto rr = (*s)->ReadResponse();
  auto boundRead = async::Bind(ctx, std::move(rr));
  auto resp = co_await std::move(boundRead);
  // From here on a stream is open, so each failing path has to cancel it. On success that duty
  // passes to the caller with the returned stream.
  if (!resp) {
    (*s)->Cancel();
    co_return Fail(text::Errorf("connect-ip: failed to read response: %w", resp.error()));
  }
  if (!Is2xx(resp->status)) {
    (*s)->Cancel();
    co_return Fail(text::Errorf("connect-ip: server responded with %d", resp->status));
  }
  co_return dialed{*s, std::move(*resp)};
}

// ---- HTTP/2 ----

class h2Transport final : public TunnelTransport {
 public:
  explicit h2Transport(http::RoundTripperPtr t) : t_(std::move(t)) {}
  void Close() override { (void)t_->Close(); }

 private:
  http::RoundTripperPtr t_;
};

// Carries packets as DATAGRAM capsules over two byte streams. Capsule borders and read borders
// have nothing to do with each other, so incoming bytes pass through capsules_, and finished
// payloads wait in ready_.
class h2DatagramStream {
 public:
  h2DatagramStream(std::shared_ptr<http::BodyPipe> req, http::BodyReaderPtr resp, async::CancelFunc cancel)
      : requestBody_(std::move(req)), responseBody_(std::move(resp)), cancel_(std::move(cancel)) {}

  Task<Result<std::vector<uint8_t>>> ReceiveDatagram() {
    auto lock = readMu_.Hold();
    // Held until the packet is returned, also across the Read: two readers taking turns on the
    // body would feed its bytes to the parser out of order.
    auto hold = co_await std::move(lock);
    std::vector<uint8_t> buf;
    // One read may complete no capsule or several. If it brings two and a half, the first is
    // returned now, the second by the next call without a read, and the half waits in capsules_.
    while (ready_.empty()) {
      buf.resize(16 * 1024);
      auto rd = responseBody_->Read(buf);
      auto n = co_await std::move(rd);
      if (!n) co_return Fail(n.error());
      if (auto f = capsules_.Feed(std::span(buf).first(*n), ready_); !f) co_return Fail(f.error());
    }
    std::vector<uint8_t> p = std::move(ready_.front());
    ready_.erase(ready_.begin());
    co_return p;
  }

  Task<Result<void>> SendDatagram(std::span<const uint8_t> packet) {
    auto lock = writeMu_.Hold();
    auto hold = co_await std::move(lock);
    // The packet is encoded only once the lock is held, so the caller's buffer must stay valid
    // until this coroutine ends. Unlike the HTTP/3 path, no context ID is put before the packet.
    auto capsule = EncodeCapsule(kCapsuleDatagram, packet);
    auto w = requestBody_->Write(capsule);
    auto r = co_await std::move(w);
    if (!r) co_return Fail(text::Errorf("connect-ip: failed to send datagram capsule: %w", r.error()));
    co_return Result<void>{};
  }

  // Ends the upload in the normal way before cancel_ ends the request's context. h2IpConn::Close
  // passes on each call, so this can run again after a failed read has already closed the stream.
  Result<void> Close() {
    (void)requestBody_->CloseWriteEnd();
    responseBody_->Close();
    cancel_();
    return {};
  }

 private:
  std::shared_ptr<http::BodyPipe> requestBody_;
  http::BodyReaderPtr responseBody_;
  async::CancelFunc cancel_;
  // Two locks, so that a write waiting for room in the pipe does not hold up the reader. The read
  // lock also guards capsules_ and ready_.
  async::Mutex readMu_, writeMu_;
  CapsuleStream capsules_;
  std::vector<std::vector<uint8_t>> ready_;
};

class h2IpConn final : public IpConn {
 public:
  explicit h2IpConn(std::unique_ptr<h2DatagramStream> s) : str_(std::move(s)) {}

  Task<Result<std::vector<uint8_t>>> ReadPacket() override {
    for (;;) {
      auto rd = str_->ReceiveDatagram();
      auto d = co_await std::move(rd);
      if (!d) {
        const bool wasClosed = closed_.load();
        (void)Close();
        if (wasClosed) co_return Fail(errs::Closed());
        co_return Fail(d.error());
      }
      if (!Acceptable(*d)) continue;
      co_return std::move(*d);
    }
  }

  Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) override {
    if (!Prepared(packet)) co_return std::vector<uint8_t>{};
    auto send = str_->SendDatagram(packet);
    auto r = co_await std::move(send);
    co_return Sent(r, closed_.load());
  }

  Result<void> Close() override {
    {
      std::lock_guard lk(mu_);
      // Set before the stream is closed, so that a read or write failing because of that already
      // sees the flag and reports a closed connection.
      closed_.store(true);
    }
    return str_->Close();
  }

 private:
  std::unique_ptr<h2DatagramStream> str_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Error DialFailure(const Error& e, bool exactMatch) {
  const bool denied =
      exactMatch ? AnyText(e, [](const std::string& t) { return t == kAccessDeniedQuic; })
                 : AnyText(e, [](const std::string& t) {
                     // Our TLS layers word the remote alert either way.
                     return t.find("tls: access denied") != std::string::npos ||
                            t.find("alert access denied") != std::string::npos;
                   });
  if (denied) return ErrLoginFailed();
  // The HTTP/3 form puts the cause in as text only, while the HTTP/2 form wraps it, so that
  // callers can still find it among the causes.
  return text::Errorf(exactMatch ? "failed to dial connect-ip: %v" : "failed to dial connect-ip over HTTP/2: %w", e);
}

Task<Result<Tunnel>> ConnectTunnel(async::Context ctx, QuicConnPtr qc, std::string uriTemplate) {
  h3::Config cfg;
  cfg.enable_datagrams = true;
  cfg.extra_settings = {{kSettingsServiceFlag, 1}};
  auto n = h3::ClientConn::New(qc, cfg);
  auto conn = co_await std::move(n);
  if (!conn) co_return Fail(DialFailure(conn.error(), true));
  // Made before the request, so that every failure below can close the whole HTTP/3 connection
  // through it.
  auto transport = std::make_shared<h3Transport>(*conn);
  // An empty user agent: none of our own is sent.
  h3::Fields headers{{"user-agent", ""}};
  auto d = dialEx(ctx, *conn, std::move(uriTemplate), std::string(kConnectIPProtocol), std::move(headers), true);
  auto got = co_await std::move(d);
  if (!got) {
    transport->Close();
    co_return Fail(DialFailure(got.error(), true));
  }
  auto ip = std::make_shared<h3IpConn>(got->stream);
  auto adv = ip->AdvertiseRoutes(AllRoutes());
  // dialEx has already turned away statuses outside 2xx, so routes are written only to a server
  // that accepted. This error is returned as it is, without DialFailure.
  if (auto r = co_await std::move(adv); !r) {
    (void)ip->Close();
    transport->Close();
    co_return Fail(r.error());
  }
  if (got->response.status != 200) {
    (void)ip->Close();
    transport->Close();
    co_return Fail(text::Errorf("failed to dial connect-ip: %v", http::StatusLine(got->response.status)));
  }
  // Started last, when nothing can fail any more, on the executor of the QUIC connection.
  async::Spawn(qc->GetExecutor(), h3IpConn::DrainCapsules(ip));
  co_return Tunnel{transport, ip};
}

Task<Result<Tunnel>> ConnectTunnelH2(async::Context ctx, http::RoundTripperPtr rt, std::string uriTemplate) {
  auto transport = std::make_shared<h2Transport>(rt);
  auto u = ParseTemplate(uriTemplate);
  if (!u) {
    // The round tripper is taken over from the start: it is closed even when the template is bad
    // and nothing has been sent.
    transport->Close();
    co_return Fail(DialFailure(u.error(), false));
  }
  // The request lives on its own context: the caller's only bounds the
  // round trip.
  auto [reqCtx, cancel] = async::WithCancel(async::Context::Background());
  auto pipe = std::make_shared<http::BodyPipe>();
  http::RTRequest req;
  req.ctx = reqCtx;
  req.method = "CONNECT";
  // The port is always spelled out: "example.com" becomes "example.com:443", while a host that
  // names a port stays as it is.
  req.host = u->Port().empty() ? u->host + ":443" : u->host;
  req.target = "";
  // An empty user agent: none of our own is sent.
  req.header = {{"User-Agent", ""}, {"Cf-Connect-Proto", std::string(kConnectIPProtocol)}, {"Pq-Enabled", "false"}};
  req.body = pipe;
  // The length is unknown, since the body grows for as long as packets are sent.
  req.contentLength = -1;
  auto trip = rt->RoundTrip(std::move(req));
  auto bound = async::Bind(ctx, std::move(trip));
  auto resp = co_await std::move(bound);
  // No connection object owns the pieces yet, so the pipe, the request's context and the transport
  // are each ended by hand.
  if (!resp) {
    pipe->CloseWithError(errs::Closed());
    cancel();
    transport->Close();
    co_return Fail(DialFailure(text::Errorf("connect-ip: failed to send request: %w", resp.error()), false));
  }
  if (!Is2xx(resp->StatusCode)) {
    pipe->CloseWithError(errs::Closed());
    resp->Body->Close();
    cancel();
    transport->Close();
    co_return Fail(DialFailure(text::Errorf("connect-ip: server responded with %d", resp->StatusCode), false));
  }
  // From here the connection owns the pipe, the response body and cancel, so its Close replaces
  // the separate steps above; only the transport is still closed on its own.
  auto ip = std::make_shared<h2IpConn>(std::make_unique<h2DatagramStream>(pipe, resp->Body, cancel));
  if (resp->StatusCode != 200) {
    (void)ip->Close();
    transport->Close();
    co_return Fail(text::Errorf("failed to dial connect-ip: %v", resp->Status));
  }
  co_return Tunnel{transport, ip};
}

}  // namespace zarvo::masque
