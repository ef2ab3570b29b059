#include "engine/transport/tlsmirror/client.h"

#include <fmt/format.h>

#include "engine/common/async/timeout.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/ca/ca.h"
#include "engine/component/ech/ech.h"
#include "engine/component/http/h2client.h"
#include "engine/component/http/roundtrip.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/transport/tlsmirror/carrier.h"
#include "engine/transport/tlsmirror/enrollment.h"
#include "lib/crypto/random.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::tlsmirror {

namespace {

template <class H>
Task<Result<void>> GuardedHandshake(Context ctx, net::ConnPtr conn, std::shared_ptr<H> tlsConn) {
  net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
  Result<void> r = co_await tlsConn->Handshake();
  guard(&r);
  co_return r;
}

// One request of a step and its answer's head.
struct Answer {
  int status = 0;
  http::BodyReaderPtr body;        // HTTP/1.1
  http::H2ClientStreamPtr stream;  // HTTP/2
};

class TrafficTransport {
 public:
  virtual ~TrafficTransport() = default;
  virtual Task<Result<Answer>> RoundTrip(std::string method, std::string host, std::string path,
                                         http::Header header) = 0;
};

// The HTTP/1.1 client's hold on the carrier. The client closes its
// connection when it is dropped or meets an answer it cannot read; the
// generator then ends, but the carrier stays open for the hidden
// connection: only the generator's own decisions close it.
class KeptCarrier final : public net::TransparentWrapper {
 public:
  using TransparentWrapper::TransparentWrapper;
  void Close() override {}
};

class H1Traffic final : public TrafficTransport {
 public:
  explicit H1Traffic(net::ConnPtr carrier) {
    net::ConnPtr c = std::make_shared<KeptCarrier>(std::move(carrier));
    auto given = std::make_shared<std::atomic<bool>>(false);
    rt_ = http::NewH1Transport(
        [c, given](async::Context) -> Task<Result<net::ConnPtr>> { return Dialled(c, given); });
  }
  static Task<Result<net::ConnPtr>> Dialled(net::ConnPtr c, std::shared_ptr<std::atomic<bool>> given) {
    static const Error gone("tlsmirror: carrier connection is gone");
    if (given->exchange(true)) co_return Fail(gone);
    co_return c;
  }
  Task<Result<Answer>> RoundTrip(std::string method, std::string host, std::string path,
                                 http::Header header) override {
    http::RTRequest req;
    req.method = std::move(method);
    req.host = std::move(host);
    req.target = std::move(path);
    req.header = std::move(header);
    auto r = co_await rt_->RoundTrip(std::move(req));
    if (!r) co_return Fail(r.error());
    Answer a;
    a.status = r->StatusCode;
    a.body = r->Body;
    co_return a;
  }

 private:
  http::RoundTripperPtr rt_;
};

class H2Traffic final : public TrafficTransport {
 public:
  explicit H2Traffic(http::H2ClientConnPtr c) : c_(std::move(c)) {}
  Task<Result<Answer>> RoundTrip(std::string method, std::string host, std::string path,
                                 http::Header header) override {
    http::H2Request req;
    req.method = std::move(method);
    req.scheme = "https";
    req.authority = std::move(host);
    req.path = std::move(path);
    req.header = std::move(header);
    req.endStream = true;
    const auto bg = Context::Background();
    auto s = co_await c_->OpenStream(bg, std::move(req));
    if (!s) co_return Fail(s.error());
    auto head = co_await (*s)->ReadHead();
    if (!head) co_return Fail(head.error());
    Answer a;
    a.status = head->status;
    a.stream = *s;
    co_return a;
  }

 private:
  http::H2ClientConnPtr c_;
};

Result<std::shared_ptr<TrafficTransport>> NewTrafficTransport(net::ConnPtr c, const std::string& alpn) {
  if (alpn == "h2") {
    auto h2 = http::NewH2ClientConn(c);
    if (!h2) return Fail(h2.error());
    return std::shared_ptr<TrafficTransport>(std::make_shared<H2Traffic>(*h2));
  }
  if (alpn.empty() || alpn == "http/1.1")
    return std::shared_ptr<TrafficTransport>(std::make_shared<H1Traffic>(c));
  return Fail(Error(fmt::format("tlsmirror: unknown carrier ALPN \"{}\"", alpn)));
}

Task<Result<void>> DrainAnswer(Answer a) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    Result<size_t> n = Fail(errs::EOF_());
    if (a.stream) {
      n = co_await a.stream->Read(buf);
    } else {
      n = co_await a.body->Read(buf);
    }
    if (!n) {
      if (a.body) a.body->Close();
      if (Is(n.error(), errs::EOF_())) co_return Result<void>{};
      co_return Fail(n.error());
    }
  }
}

Task<void> DrainLater(Answer a) { co_await DrainAnswer(std::move(a)); }

Task<Result<void>> RunStep(Context ctx, std::shared_ptr<TrafficTransport> t, std::string alpn,
                           TrafficStep step) {
  http::Header header;
  for (const auto& h : step.Headers) {
    if (h.Name.empty()) continue;
    const std::string name = http::CanonicalHeaderKey(h.Name);
    if (!h.Value.empty()) header.emplace_back(name, h.Value);
    for (const auto& v : h.Values) header.emplace_back(name, v);
  }
  const auto start = std::chrono::steady_clock::now();
  std::string path = step.Path.empty() ? "/" : step.Path;
  std::string method = step.Method.empty() ? "GET" : step.Method;
  const std::string host = TrafficHostHeader(step.Host);
  auto a = co_await t->RoundTrip(method, host, path, header);
  if (!a) co_return Fail(a.error());
  if (step.H2DoNotWaitForDownloadFinish && alpn == "h2") {
    auto ex = co_await boost::asio::this_coro::executor;
    async::Spawn(ex, DrainLater(std::move(*a)));
  } else {
    auto d = co_await DrainAnswer(std::move(*a));
    if (!d) co_return d;
  }
  auto wait = step.WaitTime.Duration();
  if (!wait) co_return Fail(wait.error());
  auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed < *wait) {
    const auto rest = std::chrono::duration_cast<async::Clock::duration>(*wait - elapsed);
    auto s = co_await async::Sleep(ctx, rest);
    if (!s) co_return s;
  }
  co_return Result<void>{};
}

Task<Result<bool>> ExchangeEnrollment(http::H2ClientConnPtr h2, http::H2Request req,
                                      std::vector<uint8_t> body) {
  const auto bg = Context::Background();
  auto s = co_await h2->OpenStream(bg, std::move(req));
  if (!s) co_return Fail(s.error());
  http::H2ClientStreamPtr stream = *s;
  auto w = co_await stream->Write(body);
  if (!w) co_return Fail(w.error());
  auto cw = co_await stream->CloseWrite();
  if (!cw) co_return Fail(cw.error());
  auto head = co_await stream->ReadHead();
  if (!head) co_return Fail(head.error());
  if (head->status != 200) {
    stream->Reset();
    co_return Fail(Error(fmt::format("tlsmirror: unexpected enrollment response status {}", head->status)));
  }
  std::vector<uint8_t> answer, buf(4096);
  for (;;) {
    auto n = co_await stream->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return Fail(n.error());
    }
    answer.insert(answer.end(), buf.begin(), buf.begin() + *n);
  }
  co_return UnmarshalEnrollmentResponse(answer);
}

Task<void> DiscardAll(net::ConnPtr c) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
  }
}

}  // namespace

Task<void> RunGeneratorTask(Context ctx, net::ConnPtr carrier, std::shared_ptr<const TrafficGenerator> gen,
                            std::string alpn, std::shared_ptr<Event> ready, std::shared_ptr<Event> recall,
                            std::shared_ptr<Event> exited) {
  auto fire = [ready] { ready->Fire(); };
  co_await RunTrafficGenerator(ctx, carrier, gen, alpn, fire, recall);
  exited->Fire();
}

bool TrafficGeneratorWaitsForReady(const TrafficGenerator* g) {
  if (!g) return false;
  for (const auto& s : g->Steps) {
    if (s.ConnectionReady) return true;
  }
  return false;
}

std::string TrafficHostHeader(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto end = host.find(']');
    if (end != std::string_view::npos) return std::string(host.substr(1, end - 1));
  }
  auto colon = host.rfind(':');
  if (colon != std::string_view::npos && host.find(':') == colon) return std::string(host.substr(0, colon));
  return std::string(host);
}

Result<std::pair<int64_t, bool>> ChooseNextTrafficStep(int64_t at, const TrafficStep& step) {
  if (step.NextStep.empty()) return std::make_pair(at + 1, false);
  auto total = NextStepWeightTotal(step);
  if (!total) return Fail(total.error());
  uint32_t r = 0;
  const uint32_t n = uint32_t(*total), limit = UINT32_MAX - UINT32_MAX % n;
  do {
    uint8_t b[4];
    auto ok = crypto::RandomFill(b);
    if (!ok) return Fail(ok.error());
    r = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  } while (r >= limit);
  r %= n;
  int64_t sum = 0;
  for (const auto& c : step.NextStep) {
    sum += c.Weight;
    if (sum > int64_t(r)) return std::make_pair(c.GotoLocation, true);
  }
  return std::make_pair(at + 1, false);
}

Task<void> RunTrafficGenerator(Context ctx, net::ConnPtr carrier, std::shared_ptr<const TrafficGenerator> gen,
                               std::string alpn, std::function<void()> ready, std::shared_ptr<Event> recall) {
  if (!gen || gen->Steps.empty()) {
    co_await DiscardAll(carrier);
    co_return;
  }
  auto t = NewTrafficTransport(carrier, alpn);
  if (!t) {
    carrier->Close();
    co_return;
  }
  bool readyDone = false;
  int64_t at = 0;
  for (;;) {
    if (ctx.Done()) co_return;
    if (at < 0 || at >= int64_t(gen->Steps.size())) {
      carrier->Close();
      co_return;
    }
    const TrafficStep& step = gen->Steps[size_t(at)];
    auto r = co_await RunStep(ctx, *t, alpn, step);
    if (!r) co_return;
    if (step.ConnectionReady && !readyDone) {
      readyDone = true;
      if (ready) ready();
    }
    if (step.ConnectionRecallExit && (ctx.Done() || (recall && recall->Fired()))) {
      carrier->Close();
      co_return;
    }
    auto next = ChooseNextTrafficStep(at, step);
    if (!next) co_return;
    at = next->first;
  }
}

Task<Result<void>> VerifyConnectionEnrollment(Context ctx, std::shared_ptr<HiddenConn> conn,
                                              ClientConfig cfg) {
  static const Error noDialer("tlsmirror: connection enrolment requires an enrollment dialer");
  static const Error failed("tlsmirror: connection enrollment failed");
  if (!cfg.EnrollmentDialer) co_return Fail(noDialer);
  auto randoms = conn->mirror()->HandshakeRandom();
  if (!randoms) co_return Fail(randoms.error());
  auto id = DeriveEnrollmentServerIdentifier(conn->primaryKey());
  if (!id) co_return Fail(id.error());
  auto host = ServerIdentifierHost(conn->primaryKey());
  if (!host) co_return Fail(host.error());
  auto [limited, cancel] = async::WithTimeout(ctx, std::chrono::seconds(30));
  const bool egress =
      cfg.Config.ConnectionEnrolment && !cfg.Config.ConnectionEnrolment->PrimaryEgressOutbound.empty();
  Context dialCtx = WithEnrollmentBypass(WithLoopbackProtection(limited, *id, egress), true);
  std::string address = host->find(':') != std::string::npos ? "[" + *host + "]:80" : *host + ":80";
  auto c = co_await cfg.EnrollmentDialer(dialCtx, "tcp", address);
  if (!c) {
    cancel();
    co_return Fail(c.error());
  }
  net::ConnPtr control = *c;
  EnrollmentRequest req;
  req.serverIdentifier.assign(id->begin(), id->end());
  req.clientRandom.assign(randoms->first.begin(), randoms->first.end());
  req.serverRandom.assign(randoms->second.begin(), randoms->second.end());
  auto body = MarshalEnrollmentRequest(req);
  auto h2 = http::NewH2ClientConn(control);
  if (!h2) {
    control->Close();
    cancel();
    co_return Fail(h2.error());
  }
  http::H2Request hr;
  hr.method = "POST";
  hr.scheme = "http";
  hr.authority = *host;
  hr.path = "/";
  auto exchange = ExchangeEnrollment(*h2, std::move(hr), std::move(body));
  auto result = co_await async::Bind(limited, std::move(exchange));
  (*h2)->Close();
  control->Close();
  cancel();
  if (!result) co_return Fail(result.error());
  if (!*result) co_return Fail(failed);
  co_return Result<void>{};
}

Task<Result<std::shared_ptr<HiddenConn>>> Dial(Context ctx, net::ConnPtr conn, ClientConfig cfg) {
  static const Error loopback("tlsmirror: loopback protection refused dialing to self");
  static const Error needName("tlsmirror: server-name is required when certificate verification is enabled");
  static const Error exited("tlsmirror: carrier traffic generator exited before ready");
  static const Error idle(
      "tlsmirror: a TLS 1.2 carrier cannot carry hidden records without an embedded traffic generator");
  auto key = DecodePrimaryKey(cfg.Config.PrimaryKey);
  if (!key) co_return Fail(key.error());
  if (cfg.Config.ConnectionEnrolment) {
    auto id = DeriveEnrollmentServerIdentifier(*key);
    if (!id) {
      conn->Close();
      co_return Fail(id.error());
    }
    if (IsLoopbackProtectionEnabled(ctx, *id)) {
      conn->Close();
      co_return Fail(loopback);
    }
  }
  std::string serverName = cfg.ServerName.empty() ? cfg.ForwardAddressHint : cfg.ServerName;
  if (serverName.empty() && !cfg.SkipCertVerify) co_return Fail(needName);

  auto [p, q] = net::deadline::Pipe(conn->GetExecutor());
  auto carrier = NewClientCarrier(q, conn, *key, cfg.Config);
  if (!carrier) co_return Fail(carrier.error());
  std::shared_ptr<HiddenConn> hidden = carrier->conn;

  auto std_cfg = std::make_shared<ssl::Config>();
  std_cfg->ServerName = serverName;
  std_cfg->InsecureSkipVerify = cfg.SkipCertVerify;
  std_cfg->NextProtos = cfg.ALPN;
  ca::Option opt;
  opt.TLSConfig = std_cfg;
  opt.Fingerprint = cfg.Fingerprint;
  opt.NameCertVerify = cfg.NameCertVerify;
  opt.ZeroTrust = false;
  opt.Certificate = cfg.Certificate;
  opt.PrivateKey = cfg.PrivateKey;
  auto tlsCfg = ca::GetTLSConfig(std::move(opt));
  if (!tlsCfg) {
    hidden->Close();
    co_return Fail(tlsCfg.error());
  }
  net::ConnPtr tlsClient;
  Result<void> hs;
  auto [id, found] = tls::GetFingerprint(cfg.ClientFingerprint);
  if (found) {
    tls::UConfigPtr u = tls::UConfig(**tlsCfg);
    auto e = co_await ech::Config::ClientHandleUTLS(cfg.ECH, ctx, u);
    if (!e) {
      hidden->Close();
      co_return Fail(e.error());
    }
    tls::UConnPtr uconn = tls::UClient(p, *u, id);
    tlsClient = uconn;
    hs = co_await GuardedHandshake(ctx, p, uconn);
  } else {
    auto e = co_await ech::Config::ClientHandle(cfg.ECH, ctx, *tlsCfg);
    if (!e) {
      hidden->Close();
      co_return Fail(e.error());
    }
    if (!(*tlsCfg)->EncryptedClientHelloConfigList.empty()) {
      tls::UConfigPtr u = tls::UConfig(**tlsCfg);
      tls::UConnPtr uconn = tls::Client(p, *u);
      tlsClient = uconn;
      hs = co_await GuardedHandshake(ctx, p, uconn);
    } else {
      auto client = ssl::Client(p, *tlsCfg);
      if (!client) {
        hidden->Close();
        co_return Fail(client.error());
      }
      tlsClient = *client;
      hs = co_await GuardedHandshake(ctx, p, *client);
    }
  }
  if (!hs) {
    hidden->Close();
    co_return Fail(
        Error::Wrapping("tlsmirror: carrier handshake failed: " + hs.error().Text(), {hs.error()}));
  }
  const auto state = tls::GetTLSConnectionState(*tlsClient);
  const std::string alpn = state.NegotiatedProtocol;
  auto gen = cfg.Config.EmbeddedTrafficGenerator;
  // Without a generator the carrier carries nothing after its handshake. A
  // TLS 1.3 handshake ends in application-data records, so both directions
  // are ready by now; a TLS 1.2 one only on an explicit-nonce suite whose
  // first nonce is zero. Otherwise every hidden write would wait for good.
  const bool generates = gen && !gen->Steps.empty();
  if (!generates && state.Version < ssl::VersionTLS13 &&
      !(hidden->mirror()->C2SReady().Fired() && hidden->mirror()->S2CReady().Fired())) {
    hidden->Close();
    co_return Fail(idle);
  }

  auto ready = std::make_shared<Event>();
  auto recall = std::make_shared<Event>();
  auto exitedEv = std::make_shared<Event>();
  hidden->SetRecallTrafficGenerator([recall] { recall->Fire(); });
  async::Spawn(conn->GetExecutor(),
               RunGeneratorTask(hidden->ctx(), tlsClient, gen, alpn, ready, recall, exitedEv));

  if (TrafficGeneratorWaitsForReady(gen.get())) {
    for (;;) {
      if (ready->Fired()) break;
      if (auto e = ctx.Err()) {
        hidden->Close();
        co_return Fail(*e);
      }
      if (auto e = hidden->ctx().Err()) co_return Fail(*e);
      if (exitedEv->Fired()) {
        hidden->Close();
        co_return Fail(exited);
      }
      async::Arm arm = async::Either(ready->Arm(), exitedEv->Arm());
      Stops stops;
      stops.Ctx(ctx).Ctx(hidden->ctx());
      async::Arm all = async::Either(std::move(arm), stops.Arm());
      auto wait = async::WaitFor(std::move(all));
      if (!co_await std::move(wait)) {
        hidden->Close();
        co_return Fail(errs::Canceled());
      }
    }
  }
  if (cfg.Config.ConnectionEnrolment && !IsConnectionEnrollmentBypassed(ctx)) {
    auto v = co_await VerifyConnectionEnrollment(ctx, hidden, cfg);
    if (!v) {
      hidden->Close();
      co_return Fail(v.error());
    }
  }
  co_return hidden;
}

}  // namespace zarvo::tlsmirror
