// The mekya client: the URL check, the ALPN-aware round tripper and the
// session that carries one mKCP connection's packets in POSTs.
#include <openssl/rand.h>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/httputils/httputils.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/url/url.h"
#include "engine/component/tls/tls.h"
#include "engine/transport/mekya/internal.h"
#include "engine/transport/mkcp/conn.h"

namespace zarvo::mekya {

namespace {

// The address key of a round trip, for the dial functions of its transports.
const async::ContextKey<std::string> kAddrKey{"mekya address"};

Task<Result<net::ConnPtr>> Gone() { co_return Fail(errs::Closed()); }

// H2PoolSize HTTP/2 transports used in turn.
class RoundTripperPool final : public http::RoundTripper {
 public:
  explicit RoundTripperPool(std::vector<http::RoundTripperPtr> m) : members_(std::move(m)) {}
  Task<Result<http::RTResponse>> RoundTrip(http::RTRequest req) override {
    http::RoundTripperPtr m;
    {
      std::lock_guard lk(mu_);
      m = members_[next_];
      next_ = (next_ + 1) % members_.size();
    }
    auto op = m->RoundTrip(std::move(req));
    co_return co_await std::move(op);
  }
  void CloseIdleConnections() override {
    for (auto& m : members_) m->CloseIdleConnections();
  }
  Result<void> Close() override {
    for (auto& m : members_) httputils::CloseTransport(m.get());
    return {};
  }

 private:
  const std::vector<http::RoundTripperPtr> members_;
  std::mutex mu_;
  size_t next_ = 0;
};

}  // namespace

const Error& ErrTryAgain() {
  static const Error e("mekya: incorrect ALPN negotiated, try again");
  return e;
}

Result<std::string> NormalizeURL(std::string_view raw) {
  if (raw.empty()) return Fail(Error("mekya: empty url"));
  auto u = url::Parse(raw);
  if (!u) return Fail(u.error());
  if (u->scheme.empty()) u->scheme = "https";
  if (u->scheme != "https") return Fail(text::Errorf("mekya: unsupported url scheme %q", u->scheme));
  if (u->host.empty()) return Fail(Error("mekya: empty url host"));
  return u->String();
}

std::string RoundTripAddr(std::string_view hostport) {
  url::URL u;
  u.host = std::string(hostport);
  std::string port = u.Port();
  if (port.empty()) port = "443";
  return netip::JoinHostPort(u.Hostname(), port);
}

// ---- the ALPN-aware round tripper ----

struct AlpnAwareRoundTripper::Pending {
  std::mutex mu;
  net::ConnPtr conn;
  bool claimed = false;
  async::CancelFunc timer;

  // The connection, unless it was claimed or closed already.
  net::ConnPtr Claim() {
    net::ConnPtr c;
    {
      std::lock_guard lk(mu);
      if (claimed || !conn) return nullptr;
      claimed = true;
      c = std::move(conn);
    }
    timer();
    return c;
  }
  void CloseIt() {
    if (auto c = Claim()) c->Close();
  }
};

namespace {
Task<void> ParkTimer(std::weak_ptr<AlpnAwareRoundTripper::Pending> weak, async::Context ctx) {
  auto slept = co_await async::Sleep(ctx, AlpnAwareRoundTripper::kParkTime);
  if (!slept) co_return;
  if (auto p = weak.lock()) p->CloseIt();
}
}  // namespace

std::shared_ptr<AlpnAwareRoundTripper> AlpnAwareRoundTripper::New(DialFunc dial, int h2PoolSize) {
  std::shared_ptr<AlpnAwareRoundTripper> rt(new AlpnAwareRoundTripper());
  rt->dial_ = std::move(dial);
  std::weak_ptr<AlpnAwareRoundTripper> weak = rt;
  auto dialFor = [weak](bool h2) -> http::DialFunc {
    return [weak, h2](async::Context ctx) -> Task<Result<net::ConnPtr>> {
      auto self = weak.lock();
      if (!self) return Gone();
      return DialOrGet(std::move(self), std::move(ctx), h2);
    };
  };
  rt->h1_ = http::NewH1Transport(dialFor(false));
  if (h2PoolSize < 2) {
    rt->h2_ = http::NewH2Transport(dialFor(true));
  } else {
    std::vector<http::RoundTripperPtr> members;
    for (int i = 0; i < h2PoolSize; ++i) members.push_back(http::NewH2Transport(dialFor(true)));
    rt->h2_ = std::make_shared<RoundTripperPool>(std::move(members));
  }
  return rt;
}

AlpnAwareRoundTripper::~AlpnAwareRoundTripper() = default;

Task<Result<net::ConnPtr>> AlpnAwareRoundTripper::DialOrGet(std::shared_ptr<AlpnAwareRoundTripper> self,
                                                            async::Context ctx, bool expectH2) {
  const std::string* k = ctx.Value(kAddrKey);
  const std::string key = k ? *k : std::string();
  auto hold = co_await self->dialMu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  std::shared_ptr<Pending> parked;
  {
    std::lock_guard lk(self->mu_);
    if (!self->pending_) co_return Fail(errs::Closed());
    auto it = self->connectWithH1_.find(key);
    const bool h1 = it != self->connectWithH1_.end() && it->second;
    // This transport is the wrong one for the address.
    if (h1 == expectH2) co_return Fail(ErrTryAgain());
    if (auto p = self->pending_->find({key, expectH2}); p != self->pending_->end()) {
      parked = p->second;
      self->pending_->erase(p);
    }
  }
  if (parked)
    if (auto c = parked->Claim()) co_return c;
  auto op = self->dial_(ctx);
  auto c = co_await std::move(op);
  if (!c) co_return Fail(c.error());
  const auto st = tls::GetTLSConnectionState(**c);
  const bool h2 = st.NegotiatedProtocol == "h2";
  if (st.HandshakeComplete && h2 != expectH2) {
    self->Park(key, h2, *c);
    co_return Fail(ErrTryAgain());
  }
  co_return *c;
}

void AlpnAwareRoundTripper::Park(const std::string& key, bool h2, net::ConnPtr c) {
  auto p = std::make_shared<Pending>();
  p->conn = c;
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  p->timer = cancel;
  std::shared_ptr<Pending> replaced;
  {
    std::lock_guard lk(mu_);
    if (!pending_) {
      c->Close();
      return;
    }
    auto& slot = (*pending_)[{key, h2}];
    replaced = std::move(slot);
    slot = p;
    connectWithH1_[key] = !h2;
  }
  if (replaced) replaced->CloseIt();
  async::Spawn(c->GetExecutor(), ParkTimer(p, ctx));
}

Task<Result<http::RTResponse>> AlpnAwareRoundTripper::RoundTrip(std::string scheme, http::RTRequest req) {
  if (scheme != "https") co_return Fail(text::Errorf("mekya: unsupported url scheme %q", scheme));
  const std::string key = RoundTripAddr(req.host);
  req.ctx = async::WithValue(req.ctx, kAddrKey, key);
  for (int i = 0; i < kTries; ++i) {
    bool h1;
    {
      std::lock_guard lk(mu_);
      auto it = connectWithH1_.find(key);
      h1 = it != connectWithH1_.end() && it->second;
    }
    http::RoundTripperPtr t = h1 ? h1_ : h2_;
    auto op = t->RoundTrip(req);
    auto r = co_await std::move(op);
    if (!r && Is(r.error(), ErrTryAgain())) continue;
    co_return r;
  }
  co_return Fail(Error("mekya: incorrect ALPN negotiated"));
}

void AlpnAwareRoundTripper::Close() {
  std::map<std::pair<std::string, bool>, std::shared_ptr<Pending>> taken;
  {
    std::lock_guard lk(mu_);
    if (pending_) taken = std::move(*pending_);
    pending_.reset();
  }
  for (auto& [k, p] : taken) p->CloseIt();
  httputils::CloseTransport(h1_.get());
  httputils::CloseTransport(h2_.get());
}

std::optional<bool> AlpnAwareRoundTripper::NeedsH1(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = connectWithH1_.find(key);
  if (it == connectWithH1_.end()) return std::nullopt;
  return it->second;
}

size_t AlpnAwareRoundTripper::Parked() const {
  std::lock_guard lk(mu_);
  return pending_ ? pending_->size() : 0;
}

// ---- the session ----

namespace {

constexpr size_t kQueue = 256;

// The datagram connection mKCP runs over: each write one packet for the
// next POST, each read one packet from a response.
class ClientSession final : public net::Conn, public std::enable_shared_from_this<ClientSession> {
 public:
  ClientSession(net::Executor ex, async::Context parent, std::string id,
                std::shared_ptr<AlpnAwareRoundTripper> rt, const url::URL& u, const Config& cfg)
      : ex_(std::move(ex)),
        id_(text::RawURLEncoding.EncodeToString(id)),
        rt_(std::move(rt)),
        scheme_(u.scheme),
        host_(u.host),
        target_(u.RequestURI()),
        batch_(cfg.MaxRequestSize, std::chrono::milliseconds(cfg.MaxWriteDelay),
               std::chrono::milliseconds(cfg.PollingIntervalInitial)),
        writer_(kQueue),
        reader_(kQueue),
        addr_(std::make_shared<httputils::NetAddr>()) {
    std::tie(ctx_, cancel_) = async::WithCancel(parent);
  }

  void Start() {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    ended_ = ctx_.OnDone([weak] {
      if (auto s = weak.lock()) s->End();
    });
    async::Spawn(ex_, SendLoop(shared_from_this()));
  }

  Task<Result<size_t>> Read(net::Bytes b) override {
    auto op = reader_.Pop({.deadline = rd_.Wait()});
    auto p = co_await std::move(op);
    if (!p) co_return Fail(p.error());
    // The rest of a longer packet is lost, as with a datagram socket.
    const size_t n = std::min(b.size(), p->size());
    std::copy_n(p->data(), n, b.data());
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    std::string p(reinterpret_cast<const char*>(b.data()), b.size());
    auto op = writer_.Push(std::move(p), {.deadline = wd_.Wait()});
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }
  void Close() override { cancel_(); }
  netip::AddrPort LocalAddr() const override { return addr_->LocalAddr().value_or(netip::AddrPort()); }
  netip::AddrPort RemoteAddr() const override { return addr_->RemoteAddr().value_or(netip::AddrPort()); }
  Result<void> SetReadDeadline(net::Deadline d) override {
    rd_.Set(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    wd_.Set(d);
    return {};
  }
  net::Executor GetExecutor() const override { return ex_; }

  const std::shared_ptr<httputils::NetAddr>& Addr() const { return addr_; }
  const std::string& ID() const { return id_; }

 private:
  void End() {
    const Error e = ctx_.Err().value_or(errs::Canceled());
    writer_.Close(e);
    reader_.Close(e);
  }

  static Task<void> SendLoop(std::shared_ptr<ClientSession> s) {
    for (;;) {
      s->batch_.Begin(Clock::now());
      while (!s->batch_.Full()) {
        auto op = s->writer_.Pop({.until = s->batch_.Deadline()});
        auto p = co_await std::move(op);
        if (!p) {
          if (s->ctx_.Done()) co_return;
          break;  // the timer
        }
        if (!s->batch_.Add(std::move(*p), Clock::now())) break;
      }
      if (s->ctx_.Done()) co_return;
      // Requests overlap: the next pass starts at once.
      async::Spawn(s->ex_, Post(s, s->batch_.Take()));
    }
  }

  static Task<void> Post(std::shared_ptr<ClientSession> s, std::string body) {
    http::RTRequest req;
    req.ctx = httputils::NewAddrContext(s->addr_, s->ctx_);
    req.method = "POST";
    req.host = s->host_;
    req.target = s->target_;
    req.header.emplace_back("X-Session-ID", s->id_);
    req.contentLength = static_cast<int64_t>(body.size());
    req.body = http::BytesBody(std::move(body));
    auto op = s->rt_->RoundTrip(s->scheme_, std::move(req));
    auto r = co_await std::move(op);
    // A failed request only loses its packets; mKCP sends them again.
    if (!r) co_return;
    BundleDecoder dec;
    std::vector<uint8_t> buf(16 << 10);
    std::string p;
    for (;;) {
      auto n = co_await r->Body->Read(buf);
      if (!n) break;
      dec.Feed(net::ConstBytes(buf.data(), *n));
      while (dec.Next(p)) {
        auto pushed = co_await s->reader_.Push(std::move(p));
        if (!pushed) {
          r->Body->Close();
          co_return;
        }
      }
    }
    r->Body->Close();
  }

  net::Executor ex_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  async::Context::Registration ended_;
  const std::string id_;
  const std::shared_ptr<AlpnAwareRoundTripper> rt_;
  const std::string scheme_, host_, target_;
  RequestBatch batch_;  // the send loop's alone
  Queue<std::string> writer_, reader_;
  net::deadline::PipeDeadline rd_, wd_;
  std::shared_ptr<httputils::NetAddr> addr_;
};

// What Dial hands out: the mKCP connection, with the addresses of the HTTP
// connection last used once there is one.
class ClientConn final : public net::ConnWrapper {
 public:
  ClientConn(net::ConnPtr kcp, std::shared_ptr<ClientSession> s)
      : ConnWrapper(std::move(kcp)), s_(std::move(s)) {}
  ~ClientConn() override { Close(); }
  void Close() override {
    std::call_once(once_, [this] {
      s_->Close();
      conn_->Close();
    });
  }
  netip::AddrPort LocalAddr() const override {
    auto a = s_->Addr()->LocalAddr();
    return a ? *a : conn_->LocalAddr();
  }
  netip::AddrPort RemoteAddr() const override {
    auto a = s_->Addr()->RemoteAddr();
    return a ? *a : conn_->RemoteAddr();
  }

 private:
  std::shared_ptr<ClientSession> s_;
  std::once_flag once_;
};

}  // namespace

// ---- Client ----

Result<std::shared_ptr<Client>> Client::New(async::Context ctx, DialFunc dial, Config cfg) {
  std::shared_ptr<Client> c(new Client());
  std::tie(c->ctx_, c->cancel_) = async::WithCancel(ctx);
  auto u = NormalizeURL(cfg.URL);
  if (!u) {
    c->cancel_();
    return Fail(u.error());
  }
  c->url_ = *u;
  c->cfg_ = std::move(cfg);
  c->rt_ = AlpnAwareRoundTripper::New(std::move(dial), c->cfg_.H2PoolSize);
  return c;
}

Result<std::shared_ptr<Client>> NewClient(async::Context ctx, DialFunc dial, Config cfg) {
  return Client::New(std::move(ctx), std::move(dial), std::move(cfg));
}

Client::~Client() { Close(); }

Task<Result<net::ConnPtr>> Client::Dial(async::Context ctx) {
  if (auto e = ctx_.Err()) co_return Fail(*e);
  if (auto e = ctx.Err()) co_return Fail(*e);
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1)
    co_return Fail(Error("mekya: no secure random bytes for a session id"));
  auto u = url::Parse(url_);
  if (!u) co_return Fail(u.error());
  const net::Executor ex = co_await boost::asio::this_coro::executor;
  auto s = std::make_shared<ClientSession>(
      ex, ctx_, std::string(reinterpret_cast<const char*>(raw), sizeof raw), rt_, *u, cfg_);
  s->Start();
  auto op = mkcp::Dial(std::move(ctx), s, cfg_.KCP);
  auto k = co_await std::move(op);
  if (!k) {
    s->Close();
    co_return Fail(k.error());
  }
  co_return std::make_shared<ClientConn>(std::move(*k), std::move(s));
}

void Client::Close() {
  std::call_once(closed_, [this] {
    cancel_();
    if (rt_) rt_->Close();
  });
}

}  // namespace zarvo::mekya
