// DNS over QUIC. The connection is shared by every exchange; an exchange
// that fails closes it with DOQ_INTERNAL_ERROR so the next one dials
// afresh. An exchange that ends because its caller gave up (cancellation or
// deadline) resets only its own stream (DOQ_REQUEST_CANCELLED) and leaves
// the connection to the other queries on it.
#include "engine/dns/doq.h"

#include <mutex>

#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/pool/pool.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/uclient.h"
#include "engine/dns/transport.h"
#include "engine/log/log.h"
#include "engine/tunnel/dns_dialer.h"
#include "lib/quic/io/io.h"
#include "platform/platform.h"

namespace zarvo::dns {

// Tells Exchange whether a failure concerns the reused connection rather than the query, so that
// asking again on a new one makes sense. Code 0 is a close without error, at the application or
// the transport level; a close with another code is not retried.
bool IsQUICRetryError(const Error& err) {
  if (const auto* app = As<quicio::ApplicationError>(err); app && app->code == 0) return true;
  if (const auto* t = As<quic::TransportError>(err); t && t->code == 0) return true;
  return Is(err, quicio::ErrIdleTimeout()) || Is(err, quicio::ErrStatelessReset()) ||
         Is(err, quicio::ErrEarlyDataRejected());
}

// Both reads start at buf[0], so the message overwrites its own length prefix. The span owns
// nothing: the caller must keep the buffer alive until the task ends, as ExchangeQUIC does by
// holding it in its own frame.
Task<Result<dnsmsg::Msg>> ReadDoQAnswer(async::Context ctx, std::shared_ptr<net::Conn> s,
                                        std::span<uint8_t> buf, std::string addr) {
  auto rl = net::ReadFull(s, buf.first(2));
  auto lr = co_await async::Bind<void>(ctx, std::move(rl));
  if (!lr) {
    // Once ctx has ended, the stream's own error is replaced by DeadlineExceeded, even if the call
    // was cancelled rather than timed out.
    if (ctx.Done())
      co_return Fail(Errorf("reading response length from {}: {}", addr, errs::DeadlineExceeded()));
    co_return Fail(Errorf("reading response length from {}: {}", addr, lr.error()));
  }
  // The length is big-endian: bytes 0x01 0x2C give 1 << 8 | 44 = 300. It is taken out here because
  // the next read overwrites these two bytes.
  const size_t n = size_t{buf[0]} << 8 | buf[1];
  if (n == 0) co_return Fail(Error(fmt::format("received empty response from {}", addr)));
  // Must come before buf.first(n), which is undefined for n beyond the span. With a buffer of
  // kDoQBufSize it cannot fail, since n is at most 65535.
  if (n > buf.size()) co_return Fail(Error(fmt::format("reading response from {}: buffer too small", addr)));
  auto rb = net::ReadFull(s, buf.first(n));
  auto br = co_await async::Bind<void>(ctx, std::move(rb));
  if (!br) {
    if (ctx.Done()) co_return Fail(Errorf("reading response from {}: {}", addr, errs::DeadlineExceeded()));
    co_return Fail(Errorf("reading response from {}: {}", addr, br.error()));
  }
  auto msg = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), n));
  if (!msg) co_return Fail(Errorf("unpacking response from {}: {}", addr, msg.error()));
  co_return std::move(*msg);
}

namespace {

// The 2-byte length plus the largest message it can describe: 2 + 65535.
constexpr size_t kDoQBufSize = 65537;
constexpr size_t kMaxPacked = 65535;
// Counts the attempts after the first one, so a query is tried at most three times.
constexpr int kDoQMaxRetries = 2;

using QuicConnPtr = std::shared_ptr<quicio::Connection>;

// Keeps at most one connection, in conn_. mu_ is taken only for short accesses and is never held
// across a co_await; dialMu_ is an async mutex and stays held for a whole dial. Objects must be
// owned by a shared_ptr, as ExchangeContext calls shared_from_this.
class DoQClient final : public Client, public std::enable_shared_from_this<DoQClient> {
 public:
  DoQClient(std::string addr, tunnel::DNSDialerPtr dialer, bool skipCertVerify, std::string nameCertVerify)
      : addr_(std::move(addr)),
        dialer_(std::move(dialer)),
        skipCertVerify_(skipCertVerify),
        nameCertVerify_(std::move(nameCertVerify)) {
    quicConfig_.keep_alive = 20'000 * quic::kMillisecond;
    // The store sits behind a shared_ptr, so the copies of quicConfig_ made for successive dials
    // share it, and a token received on one connection can serve the next.
    quicConfig_.token_store = std::make_shared<quic::TokenStore>(1, 10);
  }
  // A running Exchange holds a shared_ptr to the client, so this close cannot cut off a query
  // still in flight.
  ~DoQClient() override {
    if (auto c = Current()) c->CloseWithError(kDoQNoError, "");
  }

  std::string Address() const override { return addr_; }

  void ResetConnection() override {
    QuicConnPtr old;
    {
      // The pointer is swapped out under the lock and closed after it, so that CloseWithError runs
      // without mu_ held.
      std::lock_guard lk(mu_);
      old.swap(conn_);
    }
    if (old) old->CloseWithError(kDoQNoError, "");
  }

  // Exchange is static and takes the client as a shared_ptr, which lives in its coroutine frame.
  // The client therefore survives until the query ends, even if its owner drops it meanwhile.
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    auto op = Exchange(shared_from_this(), std::move(ctx), std::move(query));
    co_return co_await std::move(op);
  }

 private:
  QuicConnPtr Current() const {
    std::lock_guard lk(mu_);
    return conn_;
  }

  // Closes the connection (code 1 with an error, 0 without) and forgets it,
  // unless it was already replaced.
  void CloseConn(const QuicConnPtr& c, bool failed) {
    // Null when the attempt failed before it had a connection, for example while packing or
    // dialing.
    if (!c) return;
    {
      std::lock_guard lk(mu_);
      // Two queries may fail on the same connection. If a third has dialed a new one in between,
      // the second failure must not drop it from conn_.
      if (conn_ == c) conn_.reset();
    }
    c->CloseWithError(failed ? kDoQInternalError : kDoQNoError, "");
  }

  static Task<Result<Msg>> Exchange(std::shared_ptr<DoQClient> self, Context ctx, Msg query) {
    // The message goes out with id 0, as DoQ requires; the caller's id is kept here and put back
    // into the reply.
    const uint16_t id = query.id;
    query.id = 0;
    // Looked up once, before the first attempt. Without an earlier connection the query dials a
    // new one, and a failure there is not a stale connection, so it is not retried.
    const bool hadConnection = self->Current() != nullptr;
    Result<Msg> r = Fail(Error("dns: no exchange"));
    QuicConnPtr used;
    for (int retries = 0;; ++retries) {
      auto once = self->ExchangeQUIC(ctx, query, &used);
      r = co_await std::move(once);
      if (r) break;
      if (!hadConnection || !IsQUICRetryError(r.error()) || ctx.Done() || retries >= kDoQMaxRetries) break;
      log::Debugln("re-creating the QUIC connection and retrying due to %v", r.error());
      // The failed connection has to leave conn_ before the next round, or GetConnection would
      // hand it out again.
      self->CloseConn(used, true);
    }
    if (!r) {
      // The caller giving up is no fault of the connection: its stream was
      // reset on its own.
      if (!ctx.Done()) self->CloseConn(used, true);
      co_return Fail(r.error());
    }
    r->id = id;
    co_return r;
  }

  // Makes one attempt. *used is set as soon as a connection is known, and again if OpenStream
  // replaces it, so that Exchange closes the right one when the attempt fails.
  Task<Result<Msg>> ExchangeQUIC(Context ctx, Msg query, QuicConnPtr* used) {
    // One buffer serves both directions: the answer is read over the query, which is possible
    // because reading starts only after the write has finished.
    pool::Block buf(kDoQBufSize);
    auto packed = dnsmsg::Pack(query);
    if (!packed) co_return Fail(Errorf("failed to pack DNS message for DoQ: {}", packed.error()));
    // A size of 65536 would not fit the 16-bit prefix and would be written as 0.
    if (packed->size() > kMaxPacked)
      co_return Fail(Error(fmt::format("DNS message is too large: {} > {}", packed->size(), kMaxPacked)));
    // High byte first: a message of 45 bytes is sent as 0x00 0x2D followed by the message, so
    // wireLen is 47.
    buf[0] = static_cast<uint8_t>(packed->size() >> 8);
    buf[1] = static_cast<uint8_t>(packed->size());
    std::copy(packed->begin(), packed->end(), buf.data() + 2);
    const size_t wireLen = packed->size() + 2;

    auto gc = GetConnection(ctx, true);
    auto conn = co_await std::move(gc);
    if (!conn) co_return Fail(conn.error());
    *used = *conn;
    auto os = OpenStream(ctx, *conn, used);
    auto stream = co_await std::move(os);
    if (!stream) co_return Fail(stream.error());
    auto s = *stream;
    // The caller's end resets this stream only.
    auto cancelled = [&s] {
      s->CancelWrite(kDoQRequestCancelled);
      s->CancelRead(kDoQRequestCancelled);
    };

    auto wr = s->Write(std::span<const uint8_t>(buf.data(), wireLen));
    auto w = co_await async::Bind<size_t>(ctx, std::move(wr));
    if (!w) {
      if (ctx.Done()) {
        cancelled();
        co_return Fail(Errorf("failed to write to a QUIC stream: {}", errs::DeadlineExceeded()));
      }
      co_return Fail(Errorf("failed to write to a QUIC stream: {}", w.error()));
    }
    // Ending the send side tells the server that the query is complete; the read side stays open
    // for the answer.
    auto cw = s->CloseWrite();
    if (auto c = co_await std::move(cw); !c)
      co_return Fail(Errorf("failed to write to a QUIC stream: {}", c.error()));

    auto ra = ReadDoQAnswer(ctx, s, std::span<uint8_t>(buf.data(), buf.size()), addr_);
    auto msg = co_await std::move(ra);
    if (!msg) {
      if (ctx.Done())
        cancelled();
      else
        s->CancelRead(kDoQNoError);
      co_return Fail(msg.error());
    }
    s->CancelRead(kDoQNoError);  // nothing more comes; releases the stream
    co_return std::move(*msg);
  }

  // The shared connection, or a new one. Concurrent callers that find none
  // wait for one dial (the connection is looked at again under the lock).
  Task<Result<QuicConnPtr>> GetConnection(Context ctx, bool allowCached) {
    // With allowCached false, the present connection is remembered as rejected and closed, so the
    // second look below cannot return it.
    QuicConnPtr rejected;
    {
      std::lock_guard lk(mu_);
      if (conn_ && allowCached) co_return conn_;
      rejected = conn_;
    }
    if (rejected) CloseConn(rejected, false);
    // The hold lasts until this function returns, dial included. Of three queries arriving on an
    // idle client, one dials and the other two then find its connection in conn_.
    auto hold = dialMu_.Hold();
    auto h = co_await std::move(hold);
    {
      std::lock_guard lk(mu_);
      if (conn_ && conn_ != rejected) co_return conn_;
    }
    auto oc = OpenConnection(ctx);
    auto c = co_await std::move(oc);
    // A failed dial stores nothing, so the next waiter makes its own attempt.
    if (!c) co_return Fail(c.error());
    std::lock_guard lk(mu_);
    conn_ = *c;
    co_return *c;
  }

  // Gives a connection that cannot open a stream one replacement. *used moves to the new
  // connection before its stream is opened, so a second failure closes that one.
  Task<Result<std::shared_ptr<quicio::Stream>>> OpenStream(Context ctx, QuicConnPtr conn, QuicConnPtr* used) {
    auto os = conn->OpenStreamSync(true);
    auto s = co_await async::Bind<std::shared_ptr<quicio::Stream>>(ctx, std::move(os));
    // A caller who gave up does not get the connection replaced.
    if (s || ctx.Done()) co_return s;
    auto gc = GetConnection(ctx, false);
    auto fresh = co_await std::move(gc);
    if (!fresh) co_return Fail(fresh.error());
    *used = *fresh;
    auto os2 = (*fresh)->OpenStreamSync(true);
    co_return co_await async::Bind<std::shared_ptr<quicio::Stream>>(ctx, std::move(os2));
  }

  Task<Result<QuicConnPtr>> OpenConnection(Context ctx) {
    // This connection only serves to learn the remote address the dialer arrives at. It is closed
    // at once, and QUIC runs over the packet socket opened next for that address.
    auto d = dialer_->DialContext(ctx, "udp", addr_);
    auto probe = co_await std::move(d);
    if (!probe) co_return Fail(Errorf("failed to open a QUIC connection: {}", probe.error()));
    const auto target = (*probe)->RemoteAddr();
    (*probe)->Close();
    auto lp = dialer_->ListenPacket(ctx, "udp", target.ToString());
    auto pc = co_await std::move(lp);
    if (!pc) co_return Fail(pc.error());
    const auto hp = SplitServer(addr_);
    if (hp.host.empty()) {
      (*pc)->Close();
      co_return Fail(Error("address " + addr_ + ": missing port in address"));
    }
    auto cfg = std::make_shared<ssl::Config>();
    // The configured host, not the address dialed, is the name sent to the server and set for the
    // certificate check.
    cfg->ServerName = hp.host;
    cfg->InsecureSkipVerify = skipCertVerify_;
    cfg->NextProtos = {"doq"};
    ca::Option opt;
    opt.TLSConfig = cfg;
    opt.NameCertVerify = nameCertVerify_;
    auto full = ca::GetTLSConfig(std::move(opt));
    if (!full) {
      (*pc)->Close();
      co_return Fail(full.error());
    }
    // The standard settings (roots, skip-cert-verify, name-cert-verify)
    // carried onto the TLS engine that drives QUIC's handshake.
    auto tls = tls::detail::EngineConfig(**full, {});
    tls.server_name = hp.host;
    tls.alpn = std::vector<std::string>{"doq"};
    // Shared by successive dials, so a new connection can resume the TLS session of an earlier
    // one.
    tls.session_cache = sessions_;
    quic::ConnectionConfig qc;
    {
      std::lock_guard lk(mu_);
      qc = quicConfig_;
    }
    // experimental.quic-go-disable-gso, as the executor left it.
    auto io = quicio::IoOptionsFrom(platform::GetEnv);
    auto dial = quicio::Dial(*pc, target, std::move(tls), qc, false, std::move(io));
    auto conn = co_await async::Bind<QuicConnPtr>(ctx, std::move(dial));
    if (!conn) co_return Fail(Errorf("opening quic connection to {}: {}", addr_, conn.error()));
    co_return *conn;
  }

  const std::string addr_;
  const tunnel::DNSDialerPtr dialer_;
  const bool skipCertVerify_;
  const std::string nameCertVerify_;
  std::shared_ptr<tlsengine::SessionCache> sessions_ = tlsengine::NewSessionCache(1);
  mutable std::mutex mu_;  // conn_, quicConfig_
  QuicConnPtr conn_;
  quic::ConnectionConfig quicConfig_;
  async::Mutex dialMu_;
};

}  // namespace

ClientPtr NewDoQClient(std::string addr, resolver::ResolverPtr r, const Params& params,
                       constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  auto it = params.find("skip-cert-verify");
  // Only the exact text "true" turns verification off; "1" or "True" leaves it on.
  const bool skip = it != params.end() && it->second == "true";
  std::string nameCert;
  if (auto n = params.find("name-cert-verify"); n != params.end()) nameCert = n->second;
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  return std::make_shared<DoQClient>(std::move(addr), std::move(dialer), skip, std::move(nameCert));
}

}  // namespace zarvo::dns
