#include "engine/adapter/outbound/tailscale.h"

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/outbound/native_socket.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/ca/ca.h"
#include "engine/constant/path/path.h"
#include "engine/dns/overlay.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"

namespace zarvo::outbound {

namespace asio = boost::asio;
namespace ts = platform::tailnet;

const structure::RecordInfo& TailscaleOption::Fields() {
  using S = TailscaleOption;
  static const structure::RecordInfo info(
      "TailscaleOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Hostname>("Hostname", R"(proxy:"hostname,omitempty")"),
          structure::Field<&S::AuthKey>("AuthKey", R"(proxy:"auth-key,omitempty")"),
          structure::Field<&S::ControlURL>("ControlURL", R"(proxy:"control-url,omitempty")"),
          structure::Field<&S::StateDir>("StateDir", R"(proxy:"state-dir,omitempty")"),
          structure::Field<&S::Ephemeral>("Ephemeral", R"(proxy:"ephemeral,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::AcceptRoutes>("AcceptRoutes", R"(proxy:"accept-routes,omitempty")"),
          structure::Field<&S::ExitNode>("ExitNode", R"(proxy:"exit-node,omitempty")"),
          structure::Field<&S::ExitNodeAllowLANAccess>("ExitNodeAllowLANAccess",
                                                       R"(proxy:"exit-node-allow-lan-access,omitempty")"),
      });
  return info;
}

namespace {

constexpr std::string_view kAuto = "auto:";

const Error& ErrClosed() {
  static const Error e("tailscale outbound closed");
  return e;
}

bool AutoWithExpression(const std::string& exitNode) {
  return exitNode.starts_with(kAuto) && exitNode.size() > kAuto.size();
}

// The tailnet's DNS as a nameserver client ("tailscale://<name>"), holding
// the outbound weakly.
class tailscaleDNSTransport final : public dns::Client {
 public:
  tailscaleDNSTransport(std::weak_ptr<Tailscale> t, std::string name) : tailscale_(std::move(t)), name_(std::move(name)) {}
  std::string Address() const override { return "tailscale://" + name_; }
  Task<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg query) override {
    if (query.question.empty()) co_return Fail(Error("should have one question at least"));
    auto t = tailscale_.lock();
    if (!t) co_return Fail(ErrClosed());
    co_return co_await t->exchange(std::move(ctx), std::move(query));
  }

 private:
  std::weak_ptr<Tailscale> tailscale_;
  std::string name_;
};

// One attempt on the node's stack, from the node's address of the
// destination's family.
Task<Result<net::ConnPtr>> dialOnNode(std::shared_ptr<ts::Node> node, std::string v4, std::string v6,
                                      std::string address) {
  auto to = netip::ParseAddrPort(address);
  if (!to) co_return Fail(to.error());
  const bool six = !to->addr().Unmap().Is4();
  std::string local = six ? v6 : v4;
  auto job = async::Offload([node, local, address] { return node->DialTCP(local, address); });
  auto fd = co_await std::move(job);
  if (!fd) co_return Fail(fd.error());
  auto ex = co_await asio::this_coro::executor;
  co_return AdoptStreamSocket(ex, *fd, six);
}

Task<Result<bool>> WaitSignal(async::Notifier n, uint64_t gen) { co_return co_await n.Wait(gen); }

}  // namespace

Result<ts::MaskedPrefs> buildTailscaleMaskedPrefs(const TailscaleOption& o) {
  ts::MaskedPrefs p;
  if (o.AcceptRoutes) p.RouteAll = *o.AcceptRoutes;
  if (AutoWithExpression(o.ExitNode)) p.AutoExitNode = o.ExitNode.substr(kAuto.size());
  if (o.ExitNodeAllowLANAccess && !tailscaleExitNodeNeedsStatus(o)) p.ExitNodeAllowLANAccess = *o.ExitNodeAllowLANAccess;
  return p;
}

bool tailscaleExitNodeNeedsStatus(const TailscaleOption& o) {
  if (o.ExitNode.empty()) return false;
  return !AutoWithExpression(o.ExitNode);
}

std::string tailscaleIPNVersion(const ts::Library& lib) {
  return std::string(text::TrimSpace(lib.Version())) + "-harlun-1.10.0";
}

Tailscale::Tailscale(const BaseOption& base, TailscaleOption option, TailscaleEnv env)
    : Base(base), option_(std::move(option)), env_(std::move(env)) {
  if (!env_.library) env_.library = ts::ProductLibrary();
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Tailscale::~Tailscale() {
  (void)Close();
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

Result<std::shared_ptr<Tailscale>> NewTailscale(const TailscaleOption& option, TailscaleEnv env) {
  // 1.
  auto prefs = buildTailscaleMaskedPrefs(option);
  if (!prefs) return Fail(prefs.error());
  // 2.
  auto& paths = path::Path();
  std::string dir = paths.Resolve(option.StateDir.empty() ? "tailscale" : option.StateDir);
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
  // 3.
  BaseOption b = NewBaseOption(option.Name, option.ControlURL.empty() ? "tailscale" : option.ControlURL,
                               constant::AdapterType::Tailscale, option.UDP, option.Basic);
  auto t = std::make_shared<Tailscale>(b, option, std::move(env));
  t->prefs_ = *prefs;
  t->stateDir_ = dir;
  t->dialer_ = option.Basic.NewDialer(t->DialOptions());
  const std::string name = option.Name;
  ts::Settings s;
  s.dir = dir;
  s.hostname = option.Hostname;
  s.authKey = option.AuthKey;
  s.controlURL = option.ControlURL;
  s.ephemeral = option.Ephemeral;
  s.ipnVersion = tailscaleIPNVersion(*t->env_.library);
  s.noLogsNoSupport = true;
  s.dialer = t->dialer_;
  s.rootCAs = ca::GetCertPool();
  s.lookup = resolver::ProxyServerAddrResolver().Load();
  s.userLog = [name](std::string m) { log::Infoln("[Tailscale](%s) %s", name, m); };
  s.internalLog = [name](std::string m) { log::Debugln("[Tailscale](%s) %s", name, m); };
  t->server_ = t->env_.library->NewNode(std::move(s));
  // 4.
  auto transport = std::make_shared<tailscaleDNSTransport>(t, name);
  t->dnsResolver_ = dns::NewResolverWithClients({transport}, true);
  // 5.
  t->unregisterDNSResolver_ = dns::RegisterTailscaleDnsClient(name, transport);
  return t;
}

// ---- start ----

Result<void> Tailscale::start() {
  std::lock_guard lock(startMu_);
  if (startDone_) return startErr_ ? Result<void>(Fail(*startErr_)) : Result<void>{};
  startDone_ = true;
  struct Finished {
    std::atomic<bool>& f;
    ~Finished() { f.store(true); }
  } finished{startFinished_};
  if (closed_) {
    startErr_ = ErrClosed();
    return Fail(*startErr_);
  }
  if (auto r = server_->Start(); !r) {
    startErr_ = r.error();
    setBackendInitialized(startErr_);
    return Fail(*startErr_);
  }
  serverStarted_ = true;
  if (!prefs_.Empty()) {
    if (auto r = server_->EditPrefs(prefs_); !r) {
      startErr_ = r.error();
      setBackendInitialized(startErr_);
      return Fail(*startErr_);
    }
  }
  watcher_ = std::jthread([this](std::stop_token stop) { watchBackendState(stop); });
  return {};
}

Task<Result<void>> Tailscale::ensureStarted(Context ctx) {
  // The node's start blocks: it runs off the I/O threads, once; later
  // flows read its outcome.
  Result<void> started;
  if (startFinished_.load()) {
    std::lock_guard lock(startMu_);
    if (startErr_) started = Fail(*startErr_);
  } else {
    auto job = async::Offload([this] { return start(); });
    started = co_await std::move(job);
  }
  if (!started) co_return started;
  co_return co_await waitBackendInitialized(ctx);
}

void Tailscale::setBackendInitialized(std::optional<Error> err) {
  std::lock_guard lock(initMu_);
  if (backendInit_) return;
  backendInit_ = true;
  backendInitErr_ = std::move(err);
  backendInitCh_.Notify();
}

Task<Result<void>> Tailscale::waitBackendInitialized(Context ctx) {
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lock(initMu_);
      if (auto e = ctx_.Err()) co_return Fail(*e);
      if (backendInit_) co_return backendInitErr_ ? Result<void>(Fail(*backendInitErr_)) : Result<void>{};
      gen = backendInitCh_.Generation();
    }
    auto wait = WaitSignal(backendInitCh_, gen);
    auto woke = co_await async::Bind(ctx, std::move(wait));
    if (!woke) {
      if (auto e = ctx_.Err()) co_return Fail(*e);
      co_return Fail(woke.error());
    }
  }
}

void Tailscale::watchBackendState(std::stop_token stop) {
  auto watch = server_->WatchIPNBus(true);
  if (!watch) {
    setBackendInitialized(watch.error());
    return;
  }
  std::unique_ptr<ts::Watcher> w = std::move(*watch);
  const bool needsStatus = tailscaleExitNodeNeedsStatus(option_);
  bool signalled = false;
  for (;;) {
    auto n = w->Next(stop);
    if (!n) {
      setBackendInitialized(n.error());
      break;
    }
    if (!n->state) continue;
    if (!signalled && *n->state != ts::State::NoState) {
      signalled = true;
      setBackendInitialized(std::nullopt);
      if (!needsStatus) break;
    }
    if (signalled && *n->state == ts::State::Running) {
      if (auto r = applyExitNodePrefs(); !r)
        log::Warnln("[Tailscale](%s) set exit node failed: %v", name_, r.error());
      break;
    }
  }
  w->Close();
}

Result<void> Tailscale::applyExitNodePrefs() {
  auto status = server_->GetStatus();
  if (!status) return Fail(status.error());
  ts::MaskedPrefs p;
  if (auto r = env_.library->SetExitNode(p, option_.ExitNode, *status); !r) return r;
  if (option_.ExitNodeAllowLANAccess) p.ExitNodeAllowLANAccess = *option_.ExitNodeAllowLANAccess;
  return server_->EditPrefs(p);
}

Result<void> Tailscale::Close() {
  cancel_();
  if (unregisterDNSResolver_) {
    unregisterDNSResolver_();
    unregisterDNSResolver_ = nullptr;
  }
  {
    std::lock_guard lock(initMu_);
    backendInitCh_.Notify();  // waiters see the ended context
  }
  bool started;
  {
    std::lock_guard lock(startMu_);
    closed_ = true;
    if (!startDone_) {
      startDone_ = true;
      startErr_ = ErrClosed();
      startFinished_.store(true);
    }
    started = serverStarted_;
    serverStarted_ = false;
    watcher_.request_stop();
  }
  if (started) return server_->Close();
  return {};
}

// ---- flows ----

Task<Result<constant::ConnPtr>> Tailscale::DialContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto node = server_;
  const std::string v4 = node->IPv4(), v6 = node->IPv6();
  auto onNode = std::make_shared<dialer::NetDialerFunc>(
      [node, v4, v6](Context, std::string, std::string address) { return dialOnNode(node, v4, v6, address); });
  auto opts = DialOptions();
  opts.push_back(dialer::WithResolver(dnsResolver_));
  opts.push_back(dialer::WithNetDialer(onNode));
  dialer::Dialer d = dialer::NewDialer(std::move(opts));
  auto dial = d.DialContext(ctx, "tcp", metadata->RemoteAddress());
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<void>> Tailscale::ResolveUDP(Context ctx, MetadataPtr metadata) {
  if (!metadata->Host.empty()) {
    auto ip = co_await resolveIPWithResolver(ctx, metadata->Host, prefer_, dnsResolver_);
    if (!ip) co_return Fail(text::Errorf("can't resolve ip: %w", ip.error()));
    metadata->DstIP = *ip;
  }
  co_return Result<void>{};
}

Task<Result<constant::PacketConnPtr>> Tailscale::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto node = server_;
  const bool six = metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4();
  const std::string address = netip::JoinHostPort(six ? node->IPv6() : node->IPv4(), "0");
  auto job = async::Offload([node, address] { return node->ListenUDP(address); });
  auto fd = co_await std::move(job);
  if (!fd) co_return Fail(fd.error());
  auto ex = co_await asio::this_coro::executor;
  auto pc = AdoptDatagramSocket(ex, *fd, six);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo Tailscale::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// ---- tailnet DNS ----

Task<Result<dnsmsg::Msg>> Tailscale::exchange(Context ctx, dnsmsg::Msg query) {
  if (query.question.empty()) co_return Fail(Error("should have one question at least"));
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  const dnsmsg::Question q = query.question.front();
  if (!dnsmsg::KnownType(q.qtype)) co_return Fail(text::Errorf("unsupported query type: %d", q.qtype));
  auto node = server_;
  const std::string name = q.name, type = dnsmsg::TypeToString(q.qtype);
  auto job = async::Offload([node, name, type] { return node->QueryDNS(name, type); });
  auto raw = co_await std::move(job);
  if (!raw) co_return Fail(raw.error());
  auto m = dnsmsg::Unpack(*raw);
  if (!m) co_return Fail(m.error());
  m->id = query.id;
  co_return std::move(*m);
}

}  // namespace zarvo::outbound
