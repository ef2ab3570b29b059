#include "engine/listener/http/http.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "engine/common/async/context.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/asio_stream.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/component/ca/ca.h"
#include "engine/log/log.h"
#include "engine/transport/socks5/socks5.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::lhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compared in place: every forwarded head runs through this for each field.
bool NameIs(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The header rules work on our field list (the tested surface) and on
// Beast's field set in place (the forwarding path, which copies nothing).
std::string_view NameOf(const Fields::value_type& f) { return f.first; }
std::string_view ValueOf(const Fields::value_type& f) { return f.second; }
std::string_view NameOf(const bh::fields::value_type& f) { return {f.name_string().data(), f.name_string().size()}; }
std::string_view ValueOf(const bh::fields::value_type& f) { return {f.value().data(), f.value().size()}; }

void Del(Fields& h, std::string_view name) {
  std::erase_if(h, [&](const auto& f) { return NameIs(f.first, name); });
}
void Del(bh::fields& h, std::string_view name) { h.erase(beast::string_view(name.data(), name.size())); }

template <class H>
std::optional<std::string_view> First(const H& h, std::string_view name) {
  for (const auto& f : h)
    if (NameIs(NameOf(f), name)) return ValueOf(f);
  return std::nullopt;
}

template <class F>
void ForEachToken(std::string_view v, F f) {
  while (!v.empty()) {
    auto i = v.find(',');
    f(TrimSpace(v.substr(0, i)));
    if (i == std::string_view::npos) break;
    v.remove_prefix(i + 1);
  }
}

bool IPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

template <class H>
std::string BasicCredentials(const H& h) {
  auto v = First(h, "Proxy-Authorization");
  if (!v || v->size() <= 5 || !NameIs(v->substr(0, 6), "basic ")) return {};
  return std::string(v->substr(6));
}

template <class H>
void StripProxyFields(H& h) {
  Del(h, "Proxy-Connection");
  Del(h, "Proxy-Authenticate");
  Del(h, "Proxy-Authorization");
}

template <class H>
void StripHopByHop(H& h) {
  StripProxyFields(h);
  Del(h, "TE");
  Del(h, "Trailers");
  Del(h, "Transfer-Encoding");
  Del(h, "Upgrade");
  std::vector<std::string> named;
  for (const auto& f : h)
    if (NameIs(NameOf(f), "Connection")) ForEachToken(ValueOf(f), [&](std::string_view t) {
        if (!t.empty()) named.emplace_back(t);
      });
  Del(h, "Connection");
  for (const auto& n : named) Del(h, n);
}

template <class H>
bool AsksUpgrade(const H& h) {
  bool up = false;
  for (const auto& f : h)
    if (NameIs(NameOf(f), "Connection"))
      ForEachToken(ValueOf(f), [&](std::string_view t) { up |= NameIs(t, "Upgrade"); });
  return up;
}

}  // namespace

std::string ParseBasicProxyAuthorization(const Fields& h) { return BasicCredentials(h); }

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials) {
  auto plain = text::StdEncoding.DecodeString(credentials);
  if (!plain) return Fail(plain.error());
  auto i = plain->find(':');
  if (i == std::string::npos) return Fail(Error("invalid login"));
  return std::pair<std::string, std::string>(plain->substr(0, i), plain->substr(i + 1));
}

void RemoveProxyHeaders(Fields& h) { StripProxyFields(h); }

void RemoveHopByHopHeaders(Fields& h) { StripHopByHop(h); }

bool IsUpgradeRequest(const Fields& h) { return AsksUpgrade(h); }

std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  if (!hp || hp->port != "80") return std::string(host);
  if (IPv6Literal(hp->host)) return "[" + hp->host + "]";
  return hp->host;
}

Target ParseTarget(std::string_view t) {
  Target out;
  auto s = t.find("://");
  if (s == std::string_view::npos || s == 0 || t.front() == '/') {
    out.path = std::string(t);
    return out;
  }
  out.scheme = Lower(t.substr(0, s));
  auto rest = t.substr(s + 3);
  auto e = rest.find_first_of("/?#");
  auto authority = rest.substr(0, e);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host = std::string(authority);
  out.path = e == std::string_view::npos ? "/" : std::string(rest.substr(e));
  if (auto h = out.path.find('#'); h != std::string::npos) out.path.resize(h);
  if (out.path.empty() || out.path.front() == '?') out.path.insert(0, "/");
  return out;
}

namespace {

// One upstream connection of a client connection's pool.
struct Upstream {
  std::string key;
  net::ConnPtr conn;
  ssl::TlsConnPtr tls;  // set until its handshake is done
  std::chrono::steady_clock::time_point parkedAt;  // when it last went idle
  beast::flat_buffer buf;
};
using UpstreamPtr = std::shared_ptr<Upstream>;

constexpr size_t kMaxIdle = 100;
// How long, and for how many bytes, a client whose request body was left
// unread is heard out before its connection closes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;

std::atomic<int64_t> tlsHandshakeTimeoutNs{std::chrono::nanoseconds(kUpstreamTLSHandshakeTimeout).count()};

std::atomic<int64_t> idleTimeoutNs{std::chrono::nanoseconds(kUpstreamIdleTimeout).count()};

// The TLS handshake with the origin, within its limit.
Task<Result<void>> UpstreamHandshake(ssl::TlsConnPtr tls) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(),
                                          std::chrono::nanoseconds(tlsHandshakeTimeoutNs.load()));
  auto r = co_await tls->HandshakeContext(ctx);
  cancel();
  co_return r;
}

struct ConnState {
  explicit ConnState(net::ConnPtr c) : client(std::move(c)) {}
  net::ConnPtr client;
  beast::flat_buffer buf;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;  // the listener's; the in-user goes last per request
  auth::AuthenticatorPtr auth;
  std::string inUser;
  std::string lastUser;
  std::vector<UpstreamPtr> idle;
  std::optional<async::CancelFunc> sweepEnd;  // ends the idle sweeper while one runs
  std::shared_ptr<struct Probe> probe;         // a client read still under way
  bool trusted = false;

  inbound::Additions WithUser() const {
    auto a = additions;
    a.push_back(inbound::WithInUser(inUser));
    return a;
  }
  void FlushIdle() {
    for (auto& u : idle) u->conn->Close();
    idle.clear();
    if (auto end = std::exchange(sweepEnd, std::nullopt)) (*end)();
  }
};
using StatePtr = std::shared_ptr<ConnState>;

struct Answer {
  int status = 0;
  Fields extra;
};

std::string Reason(int status) { return std::string(bh::obsolete_reason(static_cast<bh::status>(status))); }

Task<bool> WriteRaw(net::ConnPtr c, std::string s) {
  auto b = net::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto r = co_await c->Write(b);
  co_return r.has_value();
}

// An answer made here: status line of the request's version, no body.
std::string OwnAnswer(unsigned version, const Answer& a, bool close) {
  std::string s = text::Sprintf("HTTP/%d.%d %03d %s\r\n", version / 10, version % 10, a.status, Reason(a.status));
  for (const auto& [k, v] : a.extra) s += k + ": " + v + "\r\n";
  s += "Content-Length: 0\r\n";
  if (close) {
    s += "Connection: close\r\n";
  } else {
    s += "Connection: keep-alive\r\nKeep-Alive: timeout=4\r\nProxy-Connection: keep-alive\r\n";
  }
  s += "\r\n";
  return s;
}

// The tunnel's end of an upstream connection: a pipe whose far end is a
// flow of type HTTP.
Result<net::ConnPtr> DialThroughTunnel(StatePtr st, const std::string& hostport) {
  auto target = socks5::ParseAddr(hostport);
  if (target.empty()) return Fail(socks5::ErrAddressNotSupported());
  auto pair = net::deadline::Pipe(st->client->GetExecutor());
  auto m = inbound::NewHTTP(target, *st->client, st->WithUser());
  async::Spawn(st->client->GetExecutor(), inbound::HandOver(st->tunnel, pair.b, m));
  return net::ConnPtr(pair.a);
}

Result<UpstreamPtr> Dial(StatePtr st, const std::string& scheme, const std::string& host) {
  std::string hostport = host;
  std::string hostOnly = host;
  if (auto hp = netip::SplitHostPort(host)) {
    hostOnly = hp->host;
  } else {
    if (hostOnly.size() >= 2 && hostOnly.front() == '[') hostOnly = hostOnly.substr(1, hostOnly.size() - 2);
    hostport = netip::JoinHostPort(hostOnly, scheme == "https" ? "443" : "80");
  }
  auto c = DialThroughTunnel(st, hostport);
  if (!c) return Fail(c.error());
  auto u = std::make_shared<Upstream>();
  u->key = scheme + "://" + hostport;
  u->conn = *c;
  if (scheme == "https") {
    ca::Option opt;
    opt.TLSConfig = std::make_shared<ssl::Config>();
    opt.TLSConfig->ServerName = hostOnly;
    auto cfg = ca::GetTLSConfig(opt);
    if (!cfg) return Fail(cfg.error());
    auto tc = ssl::Client(u->conn, *cfg);
    if (!tc) return Fail(tc.error());
    u->conn = *tc;
    u->tls = *tc;
  }
  return u;
}

// Closes parked upstream connections that stayed idle for the limit: one
// sweeper per client connection while anything is parked, waking when the
// oldest would run out, so parking and reuse set no timer. Runs on the
// client connection's executor, as every use of the pool does.
Task<void> SweepIdle(std::weak_ptr<ConnState> w, async::Context ctx) {
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      auto st = w.lock();
      if (!st) co_return;
      const auto limit = std::chrono::nanoseconds(idleTimeoutNs.load());
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(st->idle, [&](const UpstreamPtr& u) {
        if (now - u->parkedAt < limit) return false;
        u->conn->Close();
        return true;
      });
      if (st->idle.empty()) {
        st->sweepEnd.reset();
        co_return;
      }
      due = st->idle.front()->parkedAt;
      for (const auto& u : st->idle) due = std::min(due, u->parkedAt);
      due += limit;
    }
    auto slept = co_await async::Sleep(ctx, due - std::chrono::steady_clock::now());
    if (!slept) co_return;
  }
}

// Parks an upstream connection in the pool.
void Park(StatePtr st, UpstreamPtr up) {
  up->parkedAt = std::chrono::steady_clock::now();
  st->idle.push_back(up);
  if (st->sweepEnd) return;  // the running sweeper sees it
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  st->sweepEnd = std::move(cancel);
  async::Spawn(st->client->GetExecutor(), SweepIdle(st, ctx));
}

// Copies one message's body from a parser to a serializer, a chunk at a
// time. Which side failed tells the caller whom to blame.
enum class Relayed { Ok, ReadFailed, WriteFailed };

// Parsing and writing run straight over the connections: the parser is fed
// from a read buffer and the serializer's pieces leave in one write, with no
// stream adapter (and its task per operation) in between.
using ErrorCode = boost::system::error_code;
constexpr size_t kReadSize = 16384;

// Reads what the connection has into buf.
Task<Result<size_t>> Fill(net::ConnPtr c, beast::flat_buffer* buf) {
  auto mb = buf->prepare(kReadSize);
  auto r = co_await c->Read(net::Bytes(static_cast<uint8_t*>(mb.data()), mb.size()));
  if (r) buf->commit(*r);
  co_return r;
}

// The parser's verdict on a read that failed: the end of the stream ends a
// message that runs to it, anything else is the read's error.
template <bool isRequest>
ErrorCode ReadEnded(bh::basic_parser<isRequest>* p, const Error& e) {
  if (!Is(e, errs::EOF_())) return net::ToErrorCode(e);
  if (!p->got_some()) return bh::error::end_of_stream;
  ErrorCode ec;
  p->put_eof(ec);
  return ec;
}

// Reads up to the end of a message head.
template <bool isRequest>
Task<ErrorCode> ReadHead(net::ConnPtr c, beast::flat_buffer* buf, bh::basic_parser<isRequest>* p) {
  for (;;) {
    if (buf->size() > 0) {
      ErrorCode ec;
      const size_t n = p->put(buf->data(), ec);
      buf->consume(n);
      if (ec && ec != bh::error::need_more) co_return ec;
      if (p->is_header_done()) co_return ErrorCode{};
      if (!ec && n > 0) continue;
    }
    auto r = co_await Fill(c, buf);
    if (!r) {
      auto ec = ReadEnded(p, r.error());
      co_return ec ? ec : bh::error::partial_message;
    }
  }
}

// Parses body bytes into the body buffer set on the parser's message;
// returns once some arrived, the buffer is full or the message is done, so
// a slow body is passed on as it comes.
template <bool isRequest>
Task<ErrorCode> ReadBody(net::ConnPtr c, beast::flat_buffer* buf, bh::parser<isRequest, bh::buffer_body>* p) {
  const size_t room = p->get().body().size;
  p->eager(true);
  for (;;) {
    if (p->is_done()) co_return ErrorCode{};
    if (buf->size() > 0) {
      ErrorCode ec;
      const size_t n = p->put(buf->data(), ec);
      buf->consume(n);
      if (ec == bh::error::need_buffer) co_return ErrorCode{};
      if (ec && ec != bh::error::need_more) co_return ec;
      if (p->is_done() || p->get().body().size < room) co_return ErrorCode{};
      if (!ec && n > 0) continue;
    }
    auto r = co_await Fill(c, buf);
    if (!r) co_return ReadEnded(p, r.error());
  }
}

// Writes what the serializer has ready (the head only, when asked) in one
// write; out is scratch space kept between calls.
template <bool isRequest>
Task<ErrorCode> WriteReady(net::ConnPtr c, bh::serializer<isRequest, bh::buffer_body>* sr, std::vector<uint8_t>* out,
                           bool headOnly) {
  out->clear();
  sr->split(headOnly);
  while (!sr->is_done() && !(headOnly && sr->is_header_done())) {
    ErrorCode ec;
    size_t n = 0;
    sr->next(ec, [&](ErrorCode&, const auto& buffers) {
      for (auto b : beast::buffers_range_ref(buffers)) {
        auto d = static_cast<const uint8_t*>(b.data());
        out->insert(out->end(), d, d + b.size());
        n += b.size();
      }
    });
    if (ec == bh::error::need_buffer) break;
    if (ec) co_return ec;
    sr->consume(n);
  }
  if (out->empty()) co_return ErrorCode{};
  auto r = co_await c->Write(net::ConstBytes(out->data(), out->size()));
  if (!r) co_return net::ToErrorCode(r.error());
  co_return ErrorCode{};
}

// One message on its way from a parser to a serializer; the head and the
// body go out in separate steps, so a request body can wait for the
// origin's go-ahead.
template <bool isRequest>
struct Pump {
  Pump(std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> parser, net::ConnPtr in, beast::flat_buffer* inBuf,
       std::shared_ptr<bh::message<isRequest, bh::buffer_body>> message, net::ConnPtr outConn)
      : p(std::move(parser)), in(std::move(in)), inBuf(inBuf), out(std::move(message)), outConn(std::move(outConn)),
        sr(*out) {}
  std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> p;
  net::ConnPtr in;
  beast::flat_buffer* inBuf;
  std::shared_ptr<bh::message<isRequest, bh::buffer_body>> out;
  net::ConnPtr outConn;
  bh::serializer<isRequest, bh::buffer_body> sr;
  std::array<char, kReadSize> chunk;
  std::vector<uint8_t> wire;
};

template <bool isRequest>
Task<Relayed> PumpHead(std::shared_ptr<Pump<isRequest>> m) {
  m->out->body().data = nullptr;
  m->out->body().size = 0;
  m->out->body().more = !m->p->is_done();
  auto ec = co_await WriteReady(m->outConn, &m->sr, &m->wire, true);
  co_return ec ? Relayed::WriteFailed : Relayed::Ok;
}

// Copies the body a chunk at a time (with the head, when it has not gone).
template <bool isRequest>
Task<Relayed> PumpBody(std::shared_ptr<Pump<isRequest>> m) {
  auto& p = *m->p;
  auto& out = *m->out;
  while (!p.is_done()) {
    p.get().body().data = m->chunk.data();
    p.get().body().size = m->chunk.size();
    auto ec = co_await ReadBody(m->in, m->inBuf, m->p.get());
    if (ec) co_return Relayed::ReadFailed;
    out.body().data = m->chunk.data();
    out.body().size = m->chunk.size() - p.get().body().size;
    out.body().more = !p.is_done();
    if (out.body().size == 0 && out.body().more) continue;
    auto ec2 = co_await WriteReady(m->outConn, &m->sr, &m->wire, false);
    if (ec2) co_return Relayed::WriteFailed;
  }
  if (!m->sr.is_done()) {
    out.body().data = nullptr;
    out.body().size = 0;
    out.body().more = false;
    auto ec3 = co_await WriteReady(m->outConn, &m->sr, &m->wire, false);
    if (ec3) co_return Relayed::WriteFailed;
  }
  co_return Relayed::Ok;
}

template <bool isRequest>
Task<Relayed> ForwardMessage(std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> p, net::ConnPtr in,
                             beast::flat_buffer* inBuf, std::shared_ptr<bh::message<isRequest, bh::buffer_body>> out,
                             net::ConnPtr outConn) {
  auto m = std::make_shared<Pump<isRequest>>(std::move(p), std::move(in), inBuf, std::move(out), std::move(outConn));
  auto r = co_await PumpHead(m);
  if (r != Relayed::Ok) co_return r;
  co_return co_await PumpBody(m);
}

using ResponseParserPtr = std::shared_ptr<bh::response_parser<bh::buffer_body>>;

struct ResponseHead {
  boost::system::error_code ec;
  ResponseParserPtr rp;
  int status() const { return rp->get().result_int(); }
  // 1xx other than 101: the final answer still comes.
  bool interim() const { return status() >= 100 && status() < 200 && status() != 101; }
};

// Reads one response head from the origin.
Task<ResponseHead> ReadResponseHead(UpstreamPtr up, bool headRequest) {
  auto rp = std::make_shared<bh::response_parser<bh::buffer_body>>();
  rp->header_limit(kMaxHeadSize);
  rp->body_limit(boost::none);
  if (headRequest) rp->skip(true);
  auto ec = co_await ReadHead<false>(up->conn, &up->buf, rp.get());
  co_return ResponseHead{ec, rp};
}

// Interim answers an origin may send before the final one.
constexpr int kMaxInterim = 5;

// Reads the head of the final answer, passing over interim ones (an origin
// may send 100 Continue unasked, or 103 Early Hints).
Task<ResponseHead> ReadFinalHead(UpstreamPtr up, bool headRequest, int interimSeen) {
  for (;;) {
    auto h = co_await ReadResponseHead(up, headRequest);
    if (h.ec || !h.interim()) co_return h;
    if (++interimSeen > kMaxInterim) {
      h.ec = bh::error::bad_status;
      co_return h;
    }
  }
}

std::atomic<int64_t> expectContinueNs{std::chrono::nanoseconds(kExpectContinueTimeout).count()};

bool ExpectsContinue(const bh::fields& h) {
  auto v = First(h, "Expect");
  return v && NameIs(TrimSpace(*v), "100-continue");
}

// The origin's reply to a request head that expects 100 Continue, within
// the wait: go on with the body (100 Continue, or the wait ran out), or a
// final answer that came first (then the body stays out).
struct ContinueWait {
  bool failed = false;
  ResponseParserPtr early;  // the final answer that came first
  int interimSeen = 0;
};

Task<ContinueWait> WaitForContinue(UpstreamPtr up, bool headRequest) {
  ContinueWait w;
  (void)up->conn->SetReadDeadline(std::chrono::steady_clock::now() +
                                  std::chrono::nanoseconds(expectContinueNs.load()));
  for (;;) {
    auto h = co_await ReadResponseHead(up, headRequest);
    if (h.ec == asio::error::timed_out) break;  // a partial head stays in the buffer
    if (h.ec) {
      w.failed = true;
      break;
    }
    if (!h.interim()) {
      w.early = h.rp;
      break;
    }
    ++w.interimSeen;
    if (h.status() == 100) break;
    if (w.interimSeen > kMaxInterim) {
      w.failed = true;
      break;
    }
  }
  (void)up->conn->SetReadDeadline(std::nullopt);
  co_return w;
}

// Ends a client connection whose request body was left unread: the answer
// is out, the write side is shut, and what the client still sends is read
// and dropped for a short while, so that closing with unread data (a
// reset) cannot destroy the answer before the client reads it.
Task<void> LingerClose(StatePtr st) {
  (void)co_await st->client->CloseWrite();
  (void)st->client->SetReadDeadline(std::chrono::steady_clock::now() + kLingerTime);
  std::array<uint8_t, 16384> sink;
  size_t total = st->buf.size();
  st->buf.clear();
  while (total < kLingerBytes) {
    auto r = co_await st->client->Read(sink);
    if (!r || *r == 0) break;
    total += *r;
  }
  st->client->Close();
}

// Watches the client while an upstream exchange runs: a client that goes
// away aborts the exchange. Its read is the first read of the next
// request: what it gets lands in the connection's read buffer, and the
// request loop waits for it before it reads on, so an exchange costs no
// second wait on the client and no cancellation.
struct Probe {
  async::Context done = async::Context::Background();
  async::CancelFunc finish;
  bool stopping = false;  // the exchange is over: a failure is the request loop's
  bool gone = false;
};

Task<void> RunProbe(StatePtr st, std::shared_ptr<Probe> pr, UpstreamPtr up) {
  // Nothing else touches the read buffer until the probe is done.
  auto mb = st->buf.prepare(kReadSize);
  auto r = co_await st->client->Read(net::Bytes(static_cast<uint8_t*>(mb.data()), mb.size()));
  if (r && *r > 0) {
    st->buf.commit(*r);
  } else {
    pr->gone = true;
    if (!pr->stopping) up->conn->Close();
  }
  pr->finish();
}

std::shared_ptr<Probe> StartProbe(StatePtr st, UpstreamPtr up) {
  if (st->buf.size() != 0) return nullptr;  // the next request is here already
  auto pr = std::make_shared<Probe>();
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  pr->done = ctx;
  pr->finish = cancel;
  async::Spawn(st->client->GetExecutor(), RunProbe(st, pr, up));
  return pr;
}

// Ends the exchange's watch; false when the client is known to be gone. A
// probe still reading is left to the request loop (AwaitProbe).
Task<bool> StopProbe(StatePtr st, std::shared_ptr<Probe> pr) {
  if (!pr) co_return true;
  pr->stopping = true;
  if (!pr->gone) st->probe = pr;
  co_return !pr->gone;
}

// Waits for a probe left running; false when the client went away.
Task<bool> AwaitProbe(StatePtr st) {
  auto pr = std::exchange(st->probe, nullptr);
  if (!pr) co_return true;
  co_await pr->done.Wait();
  co_return !pr->gone;
}

bool HasBody(const bh::request_parser<bh::buffer_body>& p) {
  return !p.is_done() && (p.content_length().value_or(1) > 0 || p.chunked());
}

// Forwards one request through the pool; returns whether the client
// connection may go on.
Task<bool> Forward(StatePtr st, std::shared_ptr<bh::request_parser<bh::buffer_body>> p, Target target,
                   std::string host, bool keepAlive) {
  auto& req = p->get();
  const unsigned version = req.version();
  const bool headRequest = req.method() == bh::verb::head;
  host = RemoveExtraHTTPHostPort(host);
  if (target.scheme.empty() || host.empty()) {
    bool close = !keepAlive || HasBody(*p);
    auto s = OwnAnswer(version, {400, {}}, close);
    bool ok = co_await WriteRaw(st->client, s);
    co_return ok && !close;
  }
  // The head moves over as it is (the parser keeps only its body state)
  // and is edited in place.
  auto out = std::make_shared<bh::request<bh::buffer_body>>();
  out->base() = std::move(req.base());
  StripHopByHop(out->base());
  out->target(target.path);
  out->version(11);
  out->set(bh::field::host, host);
  if (p->chunked()) out->chunked(true);

  // An idle connection to the same origin, else a new one.
  UpstreamPtr up;
  auto hostport = host;
  auto key = target.scheme + "://" + hostport;
  for (auto it = st->idle.begin(); it != st->idle.end(); ++it) {
    if ((*it)->key == key || (*it)->key.starts_with(key + ":")) {
      up = *it;
      st->idle.erase(it);
      break;
    }
  }
  auto bad = [&](bool close) { return OwnAnswer(version, {502, {}}, close); };
  if (!up) {
    auto d = Dial(st, target.scheme, host);
    if (!d) {
      bool close = !keepAlive || HasBody(*p);
      auto s = bad(close);
      bool ok = co_await WriteRaw(st->client, s);
      co_return ok && !close;
    }
    up = *d;
    if (auto tls = std::exchange(up->tls, nullptr)) {
      auto hs = co_await UpstreamHandshake(tls);
      if (!hs) {
        up->conn->Close();
        bool close = !keepAlive || HasBody(*p);
        auto s = bad(close);
        bool ok = co_await WriteRaw(st->client, s);
        co_return ok && !close;
      }
    }
  }
  // A client that expects 100 Continue holds its body back until it gets
  // one: the head goes first, and the body follows once the origin asks for
  // it or the wait runs out; a final answer that comes first is the answer,
  // and the body never goes upstream.
  const bool expect = version >= 11 && HasBody(*p) && ExpectsContinue(out->base());
  auto pump = std::make_shared<Pump<true>>(p, st->client, &st->buf, out, up->conn);
  auto sent = co_await PumpHead(pump);
  ContinueWait wait;
  if (sent == Relayed::Ok && expect) {
    wait = co_await WaitForContinue(up, headRequest);
    if (wait.failed) {
      up->conn->Close();
      auto s = bad(true);
      (void)co_await WriteRaw(st->client, s);
      co_await LingerClose(st);
      co_return false;
    }
    if (!wait.early) {
      const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await WriteRaw(st->client, go)) {
        up->conn->Close();
        co_return false;
      }
    }
  }
  const bool bodyLeftOut = wait.early != nullptr;
  if (sent == Relayed::Ok && !bodyLeftOut) sent = co_await PumpBody(pump);
  if (sent == Relayed::ReadFailed) {
    up->conn->Close();
    co_return false;
  }
  if (sent == Relayed::WriteFailed) {
    up->conn->Close();
    auto s = bad(true);
    (void)co_await WriteRaw(st->client, s);
    co_return false;
  }
  // The body left unread on the client connection rules out the probe.
  auto probe = bodyLeftOut ? nullptr : StartProbe(st, up);
  ResponseHead final;
  if (bodyLeftOut) {
    final.rp = wait.early;
  } else {
    final = co_await ReadFinalHead(up, headRequest, wait.interimSeen);
  }
  if (final.ec) {
    up->conn->Close();
    bool alive = co_await StopProbe(st, probe);
    if (!alive) co_return false;
    auto s = bad(!keepAlive);
    bool ok = co_await WriteRaw(st->client, s);
    co_return ok && keepAlive;
  }
  auto rp = final.rp;
  auto& res = rp->get();
  const bool upstreamKeep = res.keep_alive();
  auto resOut = std::make_shared<bh::response<bh::buffer_body>>();
  resOut->base() = std::move(res.base());
  StripHopByHop(resOut->base());
  resOut->version(version);
  const bool hasLength = rp->content_length().has_value();
  const bool bodyExpected = !rp->is_done() || (rp->chunked() && !rp->is_done());
  bool close = !upstreamKeep;
  if (bodyLeftOut) {
    close = true;  // the rest of the client's request is still on the wire
  } else if (!keepAlive) {
    close = true;
  } else if (hasLength && *rp->content_length() > 0) {
    close = false;
  }
  if (bodyExpected && !hasLength) {
    if (version >= 11 && !rp->skip()) {
      resOut->chunked(true);
    } else {
      close = true;  // the body ends with the connection
    }
  }
  if (close) {
    resOut->set(bh::field::connection, "close");
  } else {
    resOut->set("Proxy-Connection", "keep-alive");
    resOut->set(bh::field::connection, "keep-alive");
    resOut->set(bh::field::keep_alive, "timeout=4");
  }
  // A head whose body has begun to arrive goes out with the body's first
  // chunk, in one write; one whose body is still to come (a stream, a slow
  // origin) goes out at once.
  auto back = std::make_shared<Pump<false>>(rp, up->conn, &up->buf, resOut, st->client);
  auto got = up->buf.size() == 0 && !rp->is_done() ? co_await PumpHead(back) : Relayed::Ok;
  if (got == Relayed::Ok) got = co_await PumpBody(back);
  bool alive = co_await StopProbe(st, probe);
  // The origin may still wait for the body it was told of: that connection
  // cannot carry another request.
  if (got == Relayed::Ok && upstreamKeep && !bodyLeftOut && rp->is_done() && st->idle.size() < kMaxIdle) {
    Park(st, up);
  } else {
    up->conn->Close();
  }
  if (bodyLeftOut && got == Relayed::Ok) co_await LingerClose(st);
  co_return got == Relayed::Ok && alive && !close;
}

// A request that asks to switch protocols: passed on as it is; a 101
// answer joins the two connections.
Task<void> HandleUpgrade(StatePtr st, std::shared_ptr<bh::request_parser<bh::buffer_body>> p, std::string host) {
  auto& req = p->get();
  host = RemoveExtraHTTPHostPort(host);
  std::string dest = host;
  if (!netip::SplitHostPort(dest)) {
    auto bare = dest;
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    dest = netip::JoinHostPort(bare, "80");
  }
  auto c = DialThroughTunnel(st, dest);
  if (!c) {
    st->client->Close();
    co_return;
  }
  auto up = std::make_shared<Upstream>();
  up->conn = *c;
  auto target = ParseTarget(std::string(req.target()));
  auto out = std::make_shared<bh::request<bh::buffer_body>>();
  out->base() = std::move(req.base());
  StripProxyFields(out->base());
  out->target(target.path);
  out->set(bh::field::host, host);
  auto sent = co_await ForwardMessage<true>(p, st->client, &st->buf, out, up->conn);
  if (sent != Relayed::Ok) {
    up->conn->Close();
    st->client->Close();
    co_return;
  }
  auto rp = std::make_shared<bh::response_parser<bh::buffer_body>>();
  rp->header_limit(kMaxHeadSize);
  auto ec = co_await ReadHead<false>(up->conn, &up->buf, rp.get());
  if (ec) {
    up->conn->Close();
    st->client->Close();
    co_return;
  }
  const bool switched = rp->get().result_int() == 101;
  auto resOut = std::make_shared<bh::response<bh::buffer_body>>();
  resOut->base() = std::move(rp->get().base());
  StripProxyFields(resOut->base());
  // A 1xx answer has no body: the parser is done after its head.
  auto got = co_await ForwardMessage<false>(rp, up->conn, &up->buf, resOut, st->client);
  if (got != Relayed::Ok || !switched) {
    up->conn->Close();
    st->client->Close();
    co_return;
  }
  auto left = st->client;
  if (st->buf.size()) {
    auto d = static_cast<const uint8_t*>(st->buf.data().data());
    left = net::BufferedConn::WithUnread(left, std::vector<uint8_t>(d, d + st->buf.size()));
  }
  auto right = up->conn;
  if (up->buf.size()) {
    auto d = static_cast<const uint8_t*>(up->buf.data().data());
    right = net::BufferedConn::WithUnread(right, std::vector<uint8_t>(d, d + up->buf.size()));
  }
  co_await net::Relay(left, right);
}

struct AuthOutcome {
  std::optional<Answer> answer;
  std::string user;
};

AuthOutcome Authenticate(const bh::fields& h, const auth::AuthenticatorPtr& a, const std::string& remote) {
  auto cred = BasicCredentials(h);
  if (cred.empty() && a) return {Answer{407, {{"Proxy-Authenticate", "Basic"}}}, ""};
  auto dec = DecodeBasicProxyAuthorization(cred);
  std::string user = dec ? dec->first : "";
  if (!a || (dec && a->Verify(dec->first, dec->second))) {
    log::Debugln("Auth success from %s -> %s", remote, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from %s", remote);
  return {Answer{403, {}}, user};
}

Task<void> Serve(StatePtr st) {
  bool first = true;
  for (;;) {
    auto p = std::make_shared<bh::request_parser<bh::buffer_body>>();
    p->header_limit(kMaxHeadSize);
    p->body_limit(boost::none);
    if (!co_await AwaitProbe(st)) break;
    auto ec = co_await ReadHead<true>(st->client, &st->buf, p.get());
    if (ec) break;
    if (first) {
      shell::LiftHandshakeLimit(*st->client);  // keep-alive waits are unlimited
      first = false;
    }
    auto& req = p->get();
    const auto& h = req.base();
    bool keepAlive = false;
    if (auto pc = First(h, "Proxy-Connection")) keepAlive = NameIs(TrimSpace(*pc), "keep-alive");
    auto remote = st->client->RemoteAddrString();
    auto outcome = Authenticate(h, st->auth, remote);
    if (!outcome.answer) st->trusted = true;
    st->inUser = (!outcome.answer || !st->auth) ? outcome.user : "";
    if (!st->trusted) {
      bool close = !keepAlive || HasBody(*p);
      auto s = OwnAnswer(req.version(), *outcome.answer, close);
      bool ok = co_await WriteRaw(st->client, s);
      if (!ok || close) break;
      continue;
    }
    if (req.method_string() == "CONNECT") {
      auto line = text::Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.version() / 10, req.version() % 10, 200,
                                "Connection established");
      bool ok = co_await WriteRaw(st->client, line);
      if (!ok) break;
      auto m = inbound::NewHTTPS(std::string(req.target()), *st->client, st->WithUser());
      // An empty read buffer in front (the mixed port's peek) is dropped
      // and its memory given back; what was read ahead goes first.
      net::ConnPtr c = net::BufferedConn::Unwrap(st->client);
      if (st->buf.size()) {
        auto d = static_cast<const uint8_t*>(st->buf.data().data());
        c = net::BufferedConn::WithUnread(c, std::vector<uint8_t>(d, d + st->buf.size()));
      }
      st->FlushIdle();
      // The tunnel owns the connection now, on a task of its own: this
      // loop's state and frames are gone while the tunnel idles, so it
      // costs what the relay costs.
      auto ex = c->GetExecutor();
      async::Spawn(ex, inbound::HandOver(st->tunnel, std::move(c), std::move(m)));
      co_return;
    }
    auto target = ParseTarget(std::string(req.target()));
    std::string host = target.host;
    if (auto hv = First(h, "Host")) host = std::string(*hv);
    if (AsksUpgrade(h)) {
      co_await HandleUpgrade(st, p, host);
      st->FlushIdle();
      co_return;
    }
    if (st->inUser != st->lastUser) {
      st->FlushIdle();  // pooled connections are never shared between users
      st->lastUser = st->inUser;
    }
    bool more = co_await Forward(st, p, target, host, keepAlive);
    if (!more) break;
  }
  st->FlushIdle();
  st->client->Close();
}

}  // namespace

Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                      inbound::Additions additions) {
  auto st = std::make_shared<ConnState>(conn);
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->auth = store ? store->Authenticator() : nullptr;
  st->trusted = st->auth == nullptr;
  co_await Serve(st);
}

Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                         inbound::Additions additions, lconfig::AuthServer cfg) {
  return shell::NewProxy(std::move(lc), std::move(tunnel), std::move(additions), std::move(cfg), kDefaultName,
                         &HandleConn);
}

std::chrono::nanoseconds SetUpstreamIdleTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(idleTimeoutNs.exchange(d.count()));
}

std::chrono::nanoseconds SetExpectContinueTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(expectContinueNs.exchange(d.count()));
}

std::chrono::nanoseconds SetUpstreamTLSHandshakeTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(tlsHandshakeTimeoutNs.exchange(d.count()));
}

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  return NewWithConfig(nullptr, std::move(tunnel), std::move(additions), shell::DefaultServer(std::move(addr)));
}

}  // namespace zarvo::lhttp
