// Forwarding: an absolute-form request goes to its origin over a pooled
// upstream connection, with the origin's answer streamed back; the client
// connection is watched meanwhile, and a request that expects 100 Continue
// waits for the origin's go-ahead.
#include <atomic>
#include <utility>

#include "engine/listener/http/internal.h"

namespace zarvo::lhttp {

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

namespace {

// How long, and for how many bytes, a client whose request body was left
// unread is heard out before its connection closes.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;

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

}  // namespace

Task<bool> AwaitProbe(StatePtr st) {
  auto pr = std::exchange(st->probe, nullptr);
  if (!pr) co_return true;
  co_await pr->done.Wait();
  co_return !pr->gone;
}

Task<bool> Forward(StatePtr st, RequestParserPtr p, Target target, std::string host, bool keepAlive) {
  auto& req = p->get();
  const unsigned version = req.version();
  const bool headRequest = req.method() == bh::verb::head;
  host = RemoveExtraHTTPHostPort(host);
  if (target.scheme.empty() || host.empty()) {
    const Answer badRequest{400, {}};
    co_return co_await AnswerRequest(st, p, version, badRequest, keepAlive);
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
  auto up = TakeIdle(*st, target.scheme + "://" + host);
  const Answer badGateway{502, {}};
  auto bad = [&](bool close) { return OwnAnswer(version, badGateway, close); };
  if (!up) {
    auto d = Dial(st, target.scheme, host);
    if (!d) co_return co_await AnswerRequest(st, p, version, badGateway, keepAlive);
    up = *d;
    if (auto tls = std::exchange(up->tls, nullptr)) {
      auto hs = co_await UpstreamHandshake(tls);
      if (!hs) {
        up->conn->Close();
        co_return co_await AnswerRequest(st, p, version, badGateway, keepAlive);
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
    co_return ok&& keepAlive;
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
  co_return got == Relayed::Ok&& alive && !close;
}

std::chrono::nanoseconds SetExpectContinueTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(expectContinueNs.exchange(d.count()));
}

}  // namespace zarvo::lhttp
