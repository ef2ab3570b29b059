/*
 * Turns an inbound configuration into running sockets around one Service. New compiles the realm
 * pattern and the TLS settings first, then opens a socket per listen address, gives each its own
 * http::Server, and starts the reaper last. The Listener it returns keeps the Service alive; the
 * request handlers and the reaper hold weak references, so neither prolongs its life while idle.
 * Closing the Listener closes the sockets and cancels the reaper through a stored function.
 */
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/value/json.h"
#include "engine/listener/hysteria2_realm/hysteria2_realm.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/shell/listener.h"

namespace zarvo::hysteria2_realm {

namespace {

// Owns the sockets, their servers and the Service. mu_ guards the lists and stopReaper_; config_
// and svc_ are set once in the constructor and read without it.
class Listener final : public constant::MultiAddrListener {
 public:
  Listener(std::string config, std::shared_ptr<Service> svc) : config_(std::move(config)), svc_(std::move(svc)) {}
  ~Listener() override { (void)Close(); }
  std::vector<netip::AddrPort> AddrList() const override {
    std::lock_guard lk(mu_);
    std::vector<netip::AddrPort> out;
    for (const auto& l : listeners_) out.push_back(l->Addr());
    return out;
  }
  // The listening sockets close and the reaper stops; requests already
  // served (open event streams too) run on until their clients end them.
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& l : listeners_) l->Close();
    // The list and stopReaper_ are emptied, so a second Close, such as the destructor's after an
    // explicit one, finds nothing left to do. AddrList is empty from here on.
    listeners_.clear();
    if (stopReaper_) stopReaper_();
    stopReaper_ = {};
    return {};
  }
  std::string Config() const override { return config_; }
  void Add(std::shared_ptr<net::Listener> l, std::shared_ptr<http::Server> s) {
    std::lock_guard lk(mu_);
    listeners_.push_back(std::move(l));
    servers_.push_back(std::move(s));
  }
  void StartReaper(std::chrono::steady_clock::duration every) {
    // The cancel function is stored before the coroutine is spawned, so a Close right after this
    // call can already stop it.
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    {
      std::lock_guard lk(mu_);
      stopReaper_ = cancel;
    }
    async::Spawn(async::Runtime::Default().NextExecutor(), Reaper(svc_, ctx, every));
  }

 private:
  static net::Task<void> Reaper(std::weak_ptr<Service> weak, async::Context ctx,
                                std::chrono::steady_clock::duration every) {
    for (;;) {
      // Sleeping comes first, so the first pass runs one interval after the start. With the
      // default clocks a session of 60 s that gets no heartbeat is removed about 60 to 61 s after
      // it was registered.
      auto slept = co_await async::Sleep(ctx, every);
      if (!slept) co_return;
      // The strong reference lasts for one pass and is dropped before the next sleep, so the loop
      // ends by itself once the Service is gone.
      auto svc = weak.lock();
      if (!svc) co_return;
      svc->Reap();
    }
  }

  std::string config_;
  std::shared_ptr<Service> svc_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<net::Listener>> listeners_;
  std::vector<std::shared_ptr<http::Server>> servers_;
  std::function<void()> stopReaper_;
};

// An empty list is written as null, not as [].
value::Value StringList(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

}  // namespace

std::string Hysteria2RealmServer::String() const {
  value::Mapping m{{"enable", Enable},
                   {"listen", Listen},
                   {"token", Token},
                   {"max-realms", MaxRealms},
                   {"max-realms-per-ip", MaxRealmsPerIP},
                   {"trusted-proxy-header", TrustedProxyHeader},
                   {"realm-name-pattern", RealmNamePattern},
                   {"certificate", Certificate},
                   {"private-key", PrivateKey},
                   {"client-auth-type", ClientAuthType},
                   {"client-auth-cert", ClientAuthCert},
                   {"ech-key", EchKey},
                   {"alpn", StringList(ALPN)}};
  auto t = value::ToJSON(value::Value(std::move(m)));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const Hysteria2RealmServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr,
                                       inbound::Additions, Clocks clocks) {
  Options o;
  o.Token = cfg.Token;
  o.MaxRealms = cfg.MaxRealms;
  o.MaxRealmsPerIP = cfg.MaxRealmsPerIP;
  o.ProxyHeader = cfg.TrustedProxyHeader;
  o.Pattern = cfg.RealmNamePattern;
  o.Clock = clocks;
  // A pattern that does not compile fails here, before any socket is open.
  auto svc = Service::New(std::move(o));
  if (!svc) return Fail(svc.error());

  // The client-certificate policy is worked out either way; TLS only with
  // both halves of the key pair.
  servershell::Record rec;
  rec.Listen = cfg.Listen;
  rec.Certificate = cfg.Certificate;
  rec.PrivateKey = cfg.PrivateKey;
  rec.ClientAuthType = cfg.ClientAuthType;
  rec.ClientAuthCert = cfg.ClientAuthCert;
  rec.EchKey = cfg.EchKey;
  ssl::ConfigPtr tls;
  if (!cfg.Certificate.empty() && !cfg.PrivateKey.empty()) {
    auto t = servershell::BuildTLSConfig(rec);
    if (!t) return Fail(t.error());
    tls = *t;
  }

  http::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(10);
  so.h2c = false;
  auto l = std::make_shared<Listener>(cfg.String(), *svc);
  for (auto& addr : servershell::SplitListen(cfg.Listen, false)) {
    auto tcp = shell::Listen(lc, addr);
    if (!tcp) {
      // Nothing opened so far keeps answering.
      (void)l->Close();
      return Fail(tcp.error());
    }
    std::shared_ptr<net::Listener> ln = *tcp;
    if (tls) ln = servershell::NewTLSListener(ln, tls);
    // Each address gets its own server but the same Service: a realm registered through one
    // address can be reached through all of them.
    auto server = std::make_shared<http::Server>((*svc)->Handler(), so);
    l->Add(ln, server);
    // Serving begins before the next address is opened, which is why a later failure has to close
    // the earlier sockets.
    async::Spawn(async::Runtime::Default().NextExecutor(), server->Serve(ln));
  }
  // Started only when every address is open, so the failure paths above have no reaper to stop.
  l->StartReaper(clocks.ReapEvery);
  return sing::MultiAddrListenerPtr(l);
}

}  // namespace zarvo::hysteria2_realm
