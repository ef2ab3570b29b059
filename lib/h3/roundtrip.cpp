/*
 * Sends HTTP/3 requests over a cache that holds one connection per authority. RoundTrip runs
 * RoundTripOnce, which opens a stream through OpenRequest, which in turn gets its connection from
 * GetConn, cached or newly dialled. The map, the closed flag and the dial count are guarded by
 * mu_, which is not held across a suspension; dialMu_ is held for a whole dial, so that waiting
 * requests find its result in the cache. Each open stream counts on its cache entry, and a
 * connection with a count of zero is idle.
 */
#include "lib/h3/roundtrip.h"

#include <atomic>

#include "engine/common/async/timeout.h"

namespace zarvo::h3 {

const Error& ErrNoCachedConn() {
  static const Error e("http3: no cached connection was available");
  return e;
}

// Shared between the map and the streams, so the counter outlives the entry's removal from the
// cache.
struct RoundTripper::Entry {
  std::shared_ptr<ClientConn> conn;
  std::atomic<int> active{0};
  bool Alive() const { return !conn->Quic().CloseError(); }
};

namespace {

// Keeps a request counted on its connection while the caller holds it.
struct ActiveStream {
  // The entry is held as void because Entry is private to RoundTripper. The destructor's body runs
  // before the members go, so the counter still exists when it is lowered; active must be set
  // before a holder can be dropped.
  std::shared_ptr<ClientStream> s;
  std::shared_ptr<void> entry;
  std::atomic<int>* active;
  ~ActiveStream() { active->fetch_sub(1); }
};

// Early data can be replayed, so it is limited to methods that ask for no change on the server.
bool MayGoEarly(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

}  // namespace

std::shared_ptr<RoundTripper> RoundTripper::New(TransportConfig cfg) {
  // The constructor is private, which rules out make_shared; the object must be owned by a
  // shared_ptr for shared_from_this to work.
  return std::shared_ptr<RoundTripper>(new RoundTripper(std::move(cfg)));
}

RoundTripper::~RoundTripper() { (void)Close(); }

size_t RoundTripper::Dials() const {
  std::lock_guard lk(mu_);
  return dials_;
}

std::shared_ptr<RoundTripper::Entry> RoundTripper::Cached(const std::string& authority) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(authority);
  if (it == conns_.end()) return nullptr;
  if (it->second->Alive()) return it->second;
  // A connection that has ended is dropped here, so the caller dials afresh.
  conns_.erase(it);
  return nullptr;
}

// The bool in the result says whether the connection was reused. handshakeFirst affects new
// connections only; a cached one is returned as it is.
net::Task<Result<std::pair<std::shared_ptr<RoundTripper::Entry>, bool>>> RoundTripper::GetConn(
    async::Context ctx, std::string authority, bool onlyCached, bool handshakeFirst) {
  auto self = shared_from_this();
  if (auto e = Cached(authority)) co_return std::pair{e, true};
  if (onlyCached) co_return Fail(ErrNoCachedConn());
  auto hold = dialMu_.Hold();
  auto h = co_await std::move(hold);
  // Another request may have dialled while we waited.
  if (auto e = Cached(authority)) co_return std::pair{e, true};
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errs::Closed());
    // Counted before the outcome is known, so failed dials are included.
    ++dials_;
  }
  auto d = cfg_.dial(ctx, authority);
  auto qc = co_await async::Bind<std::shared_ptr<quicio::Connection>>(ctx, std::move(d));
  if (!qc) co_return Fail(qc.error());
  if (handshakeFirst) {
    // Nothing of HTTP/3 goes out as early data on this one.
    auto hs = (*qc)->HandshakeComplete();
    if (auto r = co_await async::Bind<void>(ctx, std::move(hs)); !r) {
      (*qc)->CloseWithError(kInternalError, "");
      co_return Fail(r.error());
    }
  }
  auto n = ClientConn::New(*qc, cfg_.h3);
  auto cc = co_await std::move(n);
  if (!cc) {
    (*qc)->CloseWithError(kInternalError, "");
    co_return Fail(cc.error());
  }
  auto e = std::make_shared<Entry>();
  e->conn = *cc;
  std::lock_guard lk(mu_);
  // Close may have emptied the map during the dial. Without this second check the new connection
  // would enter the map afterwards and stay open.
  if (closed_) {
    e->conn->Close(kNoError, "");
    co_return Fail(errs::Closed());
  }
  conns_[authority] = e;
  co_return std::pair{e, false};
}

net::Task<Result<std::shared_ptr<ClientStream>>> RoundTripper::OpenRequest(async::Context ctx, Request req,
                                                                           RoundTripOpt opt) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errs::Closed());
  }
  auto gc = GetConn(ctx, req.authority, opt.onlyCachedConn, opt.noEarlyConn);
  auto got = co_await std::move(gc);
  if (!got) co_return Fail(got.error());
  auto [entry, reused] = *got;
  // Called before the handshake wait and before anything is sent, so RoundTrip knows the
  // connection even when the request then fails.
  if (opt.trace && opt.trace->GotConn)
    opt.trace->GotConn(GotConnInfo{entry->conn->Quic().shared_from_this(), reused});
  auto& qc = entry->conn->Quic();
  if (!(opt.early && MayGoEarly(req))) {
    auto hs = qc.HandshakeComplete();
    if (auto r = co_await async::Bind<void>(ctx, std::move(hs)); !r) co_return Fail(r.error());
  }
  // Counted before the stream opens, so CloseIdleConnections cannot take the connection for idle
  // meanwhile. From here the holder lowers the count on each way out.
  entry->active.fetch_add(1);
  auto holder = std::make_shared<ActiveStream>();
  holder->entry = entry;
  holder->active = &entry->active;
  auto op = entry->conn->OpenRequest(std::move(req));
  auto s = co_await async::Bind<std::shared_ptr<ClientStream>>(ctx, std::move(op));
  if (!s) co_return Fail(s.error());
  holder->s = *s;
  // The pointer aims at the stream but owns the holder, so dropping the last copy lowers the
  // count.
  co_return std::shared_ptr<ClientStream>(holder, holder->s.get());
}

net::Task<Result<RoundTripResponse>> RoundTripper::RoundTrip(async::Context ctx, Request req,
                                                             std::vector<uint8_t> body, RoundTripOpt opt) {
  auto self = shared_from_this();
  const bool early = opt.early && MayGoEarly(req);
  std::shared_ptr<quicio::Connection> used;
  auto trace = std::make_shared<ClientTrace>();
  trace->GotConn = [&used, outer = opt.trace](const GotConnInfo& i) {
    used = i.conn;
    if (outer && outer->GotConn) outer->GotConn(i);
  };
  opt.trace = trace;
  // The request and body are copied here because the repeat below may need them.
  auto once = RoundTripOnce(self, ctx, req, body, opt);
  auto r = co_await std::move(once);
  if (!r && early && Is(r.error(), quicio::ErrEarlyDataRejected()) && !ctx.Done()) {
    // The server refused the early data: that connection's HTTP/3 streams
    // were lost with it, so the request is repeated once on a new one,
    // in 1-RTT (the ticket we hold is the refused one).
    Forget(used);
    // Forget has just removed the cached connection, so keeping this restriction could fail the
    // repeat with ErrNoCachedConn.
    opt.onlyCachedConn = false;
    opt.early = false;
    opt.noEarlyConn = true;
    opt.trace = trace;
    auto again = RoundTripOnce(self, ctx, std::move(req), std::move(body), opt);
    r = co_await std::move(again);
  }
  co_return r;
}

void RoundTripper::Forget(const std::shared_ptr<quicio::Connection>& qc) {
  if (!qc) return;
  std::shared_ptr<Entry> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      // Compared by identity, not authority, so a newer connection to the same authority stays.
      if (&it->second->conn->Quic() == qc.get()) {
        gone = it->second;
        conns_.erase(it);
        break;
      }
    }
  }
  if (gone) gone->conn->Close(kNoError, "");
}

// Static, with the transport as a parameter, so the coroutine's frame keeps it alive. The response
// is read only after the whole body is sent, and a failure on an open stream cancels it.
net::Task<Result<RoundTripResponse>> RoundTripper::RoundTripOnce(std::shared_ptr<RoundTripper> self,
                                                                 async::Context ctx, Request req,
                                                                 std::vector<uint8_t> body,
                                                                 RoundTripOpt opt) {
  auto o = self->OpenRequest(ctx, std::move(req), std::move(opt));
  auto s = co_await std::move(o);
  if (!s) co_return Fail(s.error());
  auto stream = *s;
  if (!body.empty()) {
    auto w = stream->WriteBody(body);
    if (auto r = co_await async::Bind<void>(ctx, std::move(w)); !r) {
      stream->Cancel();
      co_return Fail(r.error());
    }
  }
  auto f = stream->Finish();
  if (auto r = co_await async::Bind<void>(ctx, std::move(f)); !r) {
    stream->Cancel();
    co_return Fail(r.error());
  }
  auto rr = stream->ReadResponse();
  auto resp = co_await async::Bind<Response>(ctx, std::move(rr));
  if (!resp) {
    stream->Cancel();
    co_return Fail(resp.error());
  }
  co_return RoundTripResponse{std::move(*resp), stream};
}

void RoundTripper::CloseIdleConnections() {
  std::vector<std::shared_ptr<Entry>> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->active.load() == 0) {
        idle.push_back(it->second);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : idle) e->conn->Close(kNoError, "");
}

Result<void> RoundTripper::Close() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    // Set under the same lock as the swap: a dial ending later sees the flag and closes its own
    // connection.
    closed_ = true;
    all.swap(conns_);
  }
  for (auto& [_, e] : all) e->conn->Close(kNoError, "");
  return {};
}

}  // namespace zarvo::h3
