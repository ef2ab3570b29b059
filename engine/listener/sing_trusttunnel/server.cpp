#include <mutex>

#include "engine/common/async/runtime.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/component/auth/auth.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing_trusttunnel/sing_trusttunnel.h"
#include "engine/log/log.h"
#include "engine/transport/trusttunnel/service.h"

namespace zarvo::sing_trusttunnel {

namespace {

// AddrList: the TCP listeners, then the UDP sockets. Close: the services
// (their HTTP servers), then the TCP listeners, then the sockets.
class Listener final : public constant::MultiAddrListener {
 public:
  explicit Listener(std::string config) : config_(std::move(config)) {}
  ~Listener() override { (void)Close(); }
  std::vector<netip::AddrPort> AddrList() const override {
    std::lock_guard lk(mu_);
    std::vector<netip::AddrPort> out;
    for (const auto& l : tcp_) out.push_back(l->Addr());
    for (const auto& s : udp_) out.push_back(s->LocalAddr());
    return out;
  }
  Result<void> Close() override {
    std::lock_guard lk(mu_);
    Result<void> last;
    for (auto& s : services_)
      if (auto r = s->Close(); !r) last = r;
    services_.clear();
    for (auto& l : tcp_) l->Close();
    tcp_.clear();
    for (auto& s : udp_) s->Close();
    udp_.clear();
    return last;
  }
  std::string Config() const override { return config_; }
  void AddTCP(std::shared_ptr<net::Listener> l) {
    std::lock_guard lk(mu_);
    tcp_.push_back(std::move(l));
  }
  void AddUDP(net::PacketConnPtr pc) {
    std::lock_guard lk(mu_);
    udp_.push_back(std::move(pc));
  }
  void AddService(std::shared_ptr<trusttunnel::Service> s) {
    std::lock_guard lk(mu_);
    services_.push_back(std::move(s));
  }

 private:
  std::string config_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<trusttunnel::Service>> services_;
  std::vector<std::shared_ptr<net::Listener>> tcp_;
  std::vector<net::PacketConnPtr> udp_;
};

value::Value Strings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

}  // namespace

std::string TrustTunnelServer::String() const {
  value::Mapping users;
  for (const auto& [k, v] : Users) users.Set(k, v);
  value::Mapping m{{"enable", Enable},
                   {"listen", Listen},
                   {"users", Users.empty() ? value::Value(nullptr) : value::Value(std::move(users))},
                   {"certificate", Certificate},
                   {"private-key", PrivateKey},
                   {"client-auth-type", ClientAuthType},
                   {"client-auth-cert", ClientAuthCert},
                   {"ech-key", EchKey},
                   {"network", Strings(Network)},
                   {"congestion-controller", CongestionController},
                   {"cwnd", CWND},
                   {"bbr-profile", BBRProfile}};
  auto t = value::ToJSON(value::Value(std::move(m)));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const TrustTunnelServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  servershell::Record rec;
  rec.Listen = cfg.Listen;
  rec.Certificate = cfg.Certificate;
  rec.PrivateKey = cfg.PrivateKey;
  rec.ClientAuthType = cfg.ClientAuthType;
  rec.ClientAuthCert = cfg.ClientAuthCert;
  rec.EchKey = cfg.EchKey;
  auto tls = servershell::BuildTLSConfig(rec);
  if (!tls) return Fail(tls.error());

  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TRUSTTUNNEL"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler({.Tunnel = tunnel, .Type = constant::Type::TRUSTTUNNEL, .Additions = additions});
  if (!handler) return Fail(handler.error());

  if (cfg.Certificate.empty() || cfg.PrivateKey.empty()) return Fail(Error(std::string(kNoCertificate)));

  bool tcp = cfg.Network.empty(), udp = false;
  for (const auto& n : cfg.Network) {
    const std::string lower = text::ToLower(n);
    if (lower.starts_with("tcp"))
      tcp = true;
    else if (lower.starts_with("udp"))
      udp = true;
  }

  std::vector<auth::AuthUser> users;
  for (const auto& [name, password] : cfg.Users) users.push_back({name, password});
  const auth::AuthenticatorPtr table = auth::NewAuthenticator(users);

  auto l = std::make_shared<Listener>(cfg.String());
  for (auto& addr : servershell::SplitListen(cfg.Listen, false)) {
    std::shared_ptr<net::Listener> sock;
    net::PacketConnPtr pc;
    if (tcp) {
      auto s = shell::Listen(lc, addr, true);
      if (!s) {
        (void)l->Close();
        return Fail(s.error());
      }
      sock = *s;
      l->AddTCP(sock);
    }
    if (udp) {
      auto p = shell::ListenPacket(lc, addr);
      if (!p) {
        (void)l->Close();
        return Fail(p.error());
      }
      pc = *p;
      l->AddUDP(pc);
      if (auto r = sockopt::UDPReuseaddr(*pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
    }
    trusttunnel::ServiceOptions so;
    so.logger = &log::SingLoggerInstance();
    so.users = table;
    so.handler = *handler;
    so.quicCongestionControl = cfg.CongestionController;
    so.quicCwnd = cfg.CWND;
    so.quicBBRProfile = cfg.BBRProfile;
    so.connectionExecutor = [] { return async::Runtime::Default().NextExecutor(); };
    auto service = std::make_shared<trusttunnel::Service>(std::move(so));
    if (auto r = service->Start(sock, pc, *tls); !r) {
      (void)l->Close();
      return Fail(r.error());
    }
    l->AddService(std::move(service));
  }
  return sing::MultiAddrListenerPtr(l);
}

}  // namespace zarvo::sing_trusttunnel
