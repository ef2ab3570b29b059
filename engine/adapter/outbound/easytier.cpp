#include "engine/adapter/outbound/easytier.h"

#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/adapter/outbound/native_socket.h"
#include "engine/common/text/format.h"
#include "engine/common/text/time.h"
#include "engine/common/text/unicode.h"
#include "engine/component/easytier/services.h"
#include "engine/constant/path/path.h"
#include "engine/dns/overlay.h"
#include "engine/log/log.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::outbound {

namespace asio = boost::asio;
namespace et = platform::easytier;

const structure::RecordInfo& EasyTierOption::Fields() {
  using S = EasyTierOption;
  static const structure::RecordInfo info(
      "EasyTierOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::NetworkName>("NetworkName", R"(proxy:"network-name,omitempty")"),
          structure::Field<&S::NetworkSecret>("NetworkSecret", R"(proxy:"network-secret,omitempty")"),
          structure::Field<&S::Hostname>("Hostname", R"(proxy:"hostname,omitempty")"),
          structure::Field<&S::IPv4>("IPv4", R"(proxy:"ipv4,omitempty")"),
          structure::Field<&S::DHCP>("DHCP", R"(proxy:"dhcp,omitempty")"),
          structure::Field<&S::Peers>("Peers", R"(proxy:"peers,omitempty")"),
          structure::Field<&S::Listeners>("Listeners", R"(proxy:"listeners,omitempty")"),
          structure::Field<&S::NoListener>("NoListener", R"(proxy:"no-listener,omitempty")"),
          structure::Field<&S::MappedListeners>("MappedListeners", R"(proxy:"mapped-listeners,omitempty")"),
          structure::Field<&S::ExitNodes>("ExitNodes", R"(proxy:"exit-nodes,omitempty")"),
          structure::Field<&S::ProxyNetworks>("ProxyNetworks", R"(proxy:"proxy-networks,omitempty")"),
          structure::Field<&S::InstanceName>("InstanceName", R"(proxy:"instance-name,omitempty")"),
          structure::Field<&S::StateDir>("StateDir", R"(proxy:"state-dir,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::AcceptDNS>("AcceptDNS", R"(proxy:"accept-dns,omitempty")"),
          structure::Field<&S::EnableExitNode>("EnableExitNode", R"(proxy:"enable-exit-node,omitempty")"),
          structure::Field<&S::EnableEncryption>("EnableEncryption", R"(proxy:"enable-encryption,omitempty")"),
          structure::Field<&S::EncryptionAlgorithm>("EncryptionAlgorithm",
                                                    R"(proxy:"encryption-algorithm,omitempty")"),
          structure::Field<&S::PrivateMode>("PrivateMode", R"(proxy:"private-mode,omitempty")"),
          structure::Field<&S::LatencyFirst>("LatencyFirst", R"(proxy:"latency-first,omitempty")"),
          structure::Field<&S::DisableP2P>("DisableP2P", R"(proxy:"disable-p2p,omitempty")"),
          structure::Field<&S::EnableKCPProxy>("EnableKCPProxy", R"(proxy:"enable-kcp-proxy,omitempty")"),
          structure::Field<&S::DisableKCPInput>("DisableKCPInput", R"(proxy:"disable-kcp-input,omitempty")"),
          structure::Field<&S::EnableQUICProxy>("EnableQUICProxy", R"(proxy:"enable-quic-proxy,omitempty")"),
          structure::Field<&S::DisableQUICInput>("DisableQUICInput", R"(proxy:"disable-quic-input,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::TLDDNSZone>("TLDDNSZone", R"(proxy:"tld-dns-zone,omitempty")"),
          structure::Field<&S::SecureMode>("SecureMode", R"(proxy:"secure-mode,omitempty")"),
          structure::Field<&S::LocalPrivateKey>("LocalPrivateKey", R"(proxy:"local-private-key,omitempty")"),
          structure::Field<&S::LocalPublicKey>("LocalPublicKey", R"(proxy:"local-public-key,omitempty")"),
      });
  return info;
}

easytier::Config EasyTierOption::structuredConfig() const {
  easytier::Config c;
  c.NetworkName = NetworkName;
  c.NetworkSecret = NetworkSecret;
  c.Hostname = Hostname;
  c.IPv4 = IPv4;
  c.DHCP = DHCP;
  c.Peers = Peers;
  c.Listeners = Listeners;
  c.NoListener = NoListener;
  c.MappedListeners = MappedListeners;
  c.ExitNodes = ExitNodes;
  c.ProxyNetworks = ProxyNetworks;
  c.InstanceName = InstanceName.empty() ? Name : InstanceName;
  c.AcceptDNS = AcceptDNS;
  c.EnableExitNode = EnableExitNode;
  c.EnableEncryption = EnableEncryption;
  c.EncryptionAlgorithm = EncryptionAlgorithm;
  c.PrivateMode = PrivateMode;
  c.LatencyFirst = LatencyFirst;
  c.DisableP2P = DisableP2P;
  c.EnableKCPProxy = EnableKCPProxy;
  c.DisableKCPInput = DisableKCPInput;
  c.EnableQUICProxy = EnableQUICProxy;
  c.DisableQUICInput = DisableQUICInput;
  c.MTU = MTU;
  c.TLDDNSZone = TLDDNSZone;
  c.SecureMode = SecureMode;
  c.LocalPrivateKey = LocalPrivateKey;
  c.LocalPublicKey = LocalPublicKey;
  return c;
}

namespace {

const Error& ErrClosed() {
  static const Error e("easytier outbound closed");
  return e;
}

class RealSleeper final : public EasyTierSleeper {
 public:
  bool Sleep(std::chrono::seconds d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
};

// The overlay's DNS as a nameserver client ("easytier://<name>"). It holds
// the outbound weakly: the registration must not keep it alive.
class easyTierDNSTransport final : public dns::Client {
 public:
  easyTierDNSTransport(std::weak_ptr<EasyTier> e, std::string name) : easytier_(std::move(e)), name_(std::move(name)) {}
  std::string Address() const override { return "easytier://" + name_; }
  Task<Result<dnsmsg::Msg>> ExchangeContext(Context ctx, dnsmsg::Msg query) override {
    if (query.question.empty()) co_return Fail(Error("should have one question at least"));
    auto e = easytier_.lock();
    if (!e) co_return Fail(ErrClosed());
    co_return co_await e->exchange(std::move(ctx), std::move(query));
  }

 private:
  std::weak_ptr<EasyTier> easytier_;
  std::string name_;
};

Task<Result<bool>> WaitReady(async::Notifier ready, uint64_t gen) { co_return co_await ready.Wait(gen); }

}  // namespace

std::string loadInstanceID(const std::string& dir) {
  std::ifstream in(dir + "/instance_id", std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return std::string(text::TrimSpace(s.str()));
}

Result<void> writeInstanceID(const std::string& dir, const std::string& id) {
  if (id.empty()) return {};
  return platform::WriteFileAtomic(dir + "/instance_id", id + "\n", 0600);
}

EasyTier::EasyTier(const BaseOption& base, EasyTierOption option, EasyTierEnv env)
    : Base(base), option_(std::move(option)), env_(std::move(env)) {
  if (!env_.library) env_.library = et::ProductLibrary();
  if (!env_.sleeper) env_.sleeper = std::make_shared<RealSleeper>();
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

EasyTier::~EasyTier() {
  (void)Close();
  if (loop_.joinable()) loop_.join();
  (void)shutdown();
}

Result<std::shared_ptr<EasyTier>> NewEasyTier(const EasyTierOption& option, EasyTierEnv env) {
  // 1. The TOML text, with the flags the engine needs.
  auto toml = option.structuredConfig().RenderTOML();
  if (!toml) return Fail(toml.error());
  // 2. The state folder.
  std::string dir = option.StateDir.empty() ? "easytier/" + option.Name : option.StateDir;
  auto& paths = path::Path();
  dir = paths.Resolve(dir);
  if (!paths.IsSafePath(dir)) return Fail(paths.ErrNotSafePath(dir));
  // 3.
  BaseOption b = NewBaseOption(option.Name, option.NetworkName.empty() ? "easytier" : option.NetworkName,
                               constant::AdapterType::EasyTier, option.UDP, option.Basic);
  auto e = std::make_shared<EasyTier>(b, option, std::move(env));
  e->configTOML_ = easytier::ApplyRequiredFlags(*toml);
  e->stateDir_ = std::move(dir);
  e->dialer_ = option.Basic.NewDialer(e->DialOptions());
  e->zone_ = easytier::NormalizeZone(option.TLDDNSZone);
  // 4.
  e->dnsTransport_ = std::make_shared<easyTierDNSTransport>(e, option.Name);
  e->unregisterDNS_ = dns::RegisterEasyTierDnsClient(option.Name, e->dnsTransport_);
  return e;
}

std::string EasyTier::instanceName() const { return option_.InstanceName.empty() ? name_ : option_.InstanceName; }

std::shared_ptr<et::Instance> EasyTier::currentInstance() const {
  std::lock_guard lock(mu_);
  return instance_;
}

void EasyTier::signalReady() {
  std::lock_guard lock(startMu_);
  ready_.Notify();
}

// ---- start ----

Task<Result<void>> EasyTier::ensureStarted(Context ctx) {
  // No node library: fail now rather than retry in the background.
  if (auto a = env_.library->Available(); !a) co_return Fail(a.error());
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lock(startMu_);
      if (closed_ || ctx_.Done()) co_return Fail(ErrClosed());
      if (!loop_.joinable()) loop_ = std::jthread([this](std::stop_token stop) { loop(stop); });
      gen = ready_.Generation();
    }
    auto inst = currentInstance();
    if (inst && inst->Running()) co_return Result<void>{};
    auto wait = WaitReady(ready_, gen);
    auto woke = co_await async::Bind(ctx, std::move(wait));
    if (!woke) {
      std::lock_guard lock(startMu_);
      if (closed_ || ctx_.Done()) co_return Fail(ErrClosed());
      co_return Fail(woke.error());
    }
  }
}

void EasyTier::loop(std::stop_token stop) {
  auto stopped = [&] {
    std::lock_guard lock(startMu_);
    return closed_ || stop.stop_requested() || ctx_.Done();
  };
  std::chrono::seconds delay(1);
  while (!stopped()) {
    if (auto r = init(stop); !r) {
      log::Warnln("[EasyTier](%s) start failed: %v; retry in %s", name_, r.error(), text::FormatDuration(delay));
      (void)shutdown();
      if (!env_.sleeper->Sleep(delay, stop)) return;
      delay = std::min(delay * 2, std::chrono::seconds(30));
      continue;
    }
    signalReady();
    std::string reason = serve(stop);
    (void)shutdown();
    if (stopped()) return;
    log::Warnln("[EasyTier](%s) %s; restarting in %s", name_, reason.empty() ? "instance stopped" : reason,
                text::FormatDuration(std::chrono::seconds(1)));
    if (!env_.sleeper->Sleep(std::chrono::seconds(1), stop)) return;
    delay = std::chrono::seconds(2);
  }
}

Result<void> EasyTier::init(std::stop_token stop) {
  if (auto r = platform::MkdirAll(stateDir_, 0755); !r)
    return Fail(text::Errorf("easytier: create state-dir: %w", r.error()));
  std::string id = loadInstanceID(stateDir_);
  auto services = easytier::NewServices(dialer_);
  auto host = env_.library->NewHost({services.Sockets, services.Resolver, services.Connector});
  if (!host) return Fail(host.error());
  {
    std::lock_guard lock(mu_);
    host_ = *host;
  }
  auto inst = (*host)->NewInstance(instanceName(), id, configTOML_);
  if (!inst) return Fail(inst.error());
  {
    std::lock_guard lock(mu_);
    instance_ = *inst;
  }
  if (auto w = writeInstanceID(stateDir_, (*inst)->Id()); !w) return Fail(w.error());
  if (auto s = (*inst)->Start(stop); !s) return Fail(s.error());
  log::Infoln("[EasyTier](%s) instance %s running", name_, (*inst)->Id());
  // No TUN device here: what the instance hands to the host is dropped.
  std::jthread drain([i = *inst](std::stop_token st) {
    while (i->ReceivePacket(st)) {
    }
  });
  std::lock_guard lock(mu_);
  drain_ = std::move(drain);
  return {};
}

std::string EasyTier::serve(std::stop_token stop) {
  auto inst = currentInstance();
  if (!inst) return "instance is not ready";
  if (inst->HasEvents()) {
    for (;;) {
      auto ev = inst->NextEvent(stop);
      if (ctx_.Done() || stop.stop_requested()) return "";
      if (!ev) return "instance stopped";
      if (ev->kind == "peer_added" || ev->kind == "peer_removed")
        log::Infoln("[EasyTier](%s) %s: %s", name_, ev->kind, ev->detail);
      else
        log::Debugln("[EasyTier](%s) %s: %s", name_, ev->kind, ev->detail);
    }
  }
  auto r = inst->Wait(stop);
  if (ctx_.Done() || stop.stop_requested()) return "instance stopped";
  return r ? std::string() : r.error().Text();
}

Result<void> EasyTier::shutdown() {
  std::shared_ptr<et::Instance> inst;
  std::shared_ptr<et::Host> host;
  std::jthread drain;
  {
    std::lock_guard lock(mu_);
    inst = std::move(instance_);
    host = std::move(host_);
    drain = std::move(drain_);
    instance_.reset();
    host_.reset();
  }
  Result<void> ri, rh;
  if (inst) ri = inst->Close();
  if (drain.joinable()) {
    drain.request_stop();
    drain.join();
  }
  if (host) rh = host->Close();
  if (!ri) return ri;
  return rh;
}

Result<void> EasyTier::Close() {
  cancel_();
  if (unregisterDNS_) {
    unregisterDNS_();
    unregisterDNS_ = nullptr;
  }
  {
    std::lock_guard lock(startMu_);
    closed_ = true;
    ready_.Notify();
    loop_.request_stop();
  }
  return shutdown();
}

// ---- the overlay view ----

Result<std::vector<easytier::Node>> EasyTier::overlayNodes() const {
  auto inst = currentInstance();
  if (!inst) return Fail(Error("easytier instance is not ready"));
  std::vector<easytier::Node> nodes;
  bool own = false;
  if (auto info = inst->Info()) {
    easytier::Node self{info->hostname, {}};
    if (!text::TrimSpace(info->ipv4).empty())
      if (auto ip = easytier::ParseNodeIPv4(info->ipv4)) self.IPv4 = *ip;
    if (!self.Hostname.empty() || self.IPv4.IsValid()) {
      nodes.push_back(std::move(self));
      own = true;
    }
  }
  auto routes = inst->Routes();
  if (!routes) {
    if (own) return nodes;
    return Fail(routes.error());
  }
  for (const auto& r : *routes)
    if (r.ipv4) nodes.push_back({r.hostname, easytier::IPv4FromUint32(*r.ipv4)});
  return nodes;
}

Task<Result<netip::Addr>> EasyTier::resolveIPv4(Context ctx, std::string host) {
  if (auto ip = netip::ParseAddr(host)) {
    netip::Addr a = ip->Unmap();
    if (a.Is4()) co_return a;
    co_return Fail(Error("easytier: overlay dial supports IPv4 only"));
  }
  auto nodes = overlayNodes();
  if (!nodes) co_return Fail(nodes.error());
  if (auto a = easytier::LookupOverlayHost(host, zone_, *nodes)) co_return *a;
  // Marked as a name not found, so the tunnel does not dial it again.
  if (easytier::IsMagicDNS(host, zone_))
    co_return Fail(Error::Wrapping(text::Sprintf("easytier: overlay hostname %q was not found", host),
                                   {resolver::ErrIPNotFound()}));
  auto ips = co_await resolver::LookupIPv4WithResolver(ctx, host, resolver::ProxyServerAddrResolver().Load());
  if (!ips) co_return Fail(ips.error());
  if (ips->empty()) co_return Fail(text::Errorf("easytier: resolve %q: no IPv4 address", host));
  co_return ips->front();
}

// ---- flows ----

Task<Result<constant::ConnPtr>> EasyTier::DialContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  std::string host = !metadata->Host.empty() ? metadata->Host : metadata->DstIP.ToString();
  auto ip = co_await resolveIPv4(ctx, host);
  if (!ip) co_return Fail(ip.error());
  auto inst = currentInstance();
  if (!inst) co_return Fail(Error("easytier instance is not ready"));
  std::string address = netip::AddrPort(*ip, metadata->DstPort).ToString();
  auto dial = async::Offload([inst, address] { return inst->DialTCP("tcp4", address); });
  auto fd = co_await std::move(dial);
  if (!fd) co_return Fail(fd.error());
  auto ex = co_await asio::this_coro::executor;
  auto c = AdoptStreamSocket(ex, *fd, false);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<void>> EasyTier::ResolveUDP(Context ctx, MetadataPtr metadata) {
  if (!metadata->Host.empty()) {
    auto ip = co_await resolveIPv4(ctx, metadata->Host);
    if (!ip) co_return Fail(text::Errorf("can't resolve ip: %w", ip.error()));
    metadata->DstIP = *ip;
  } else if (metadata->DstIP.IsValid() && !metadata->DstIP.Unmap().Is4()) {
    co_return Fail(Error("easytier: overlay dial supports IPv4 only"));
  }
  co_return Result<void>{};
}

Task<Result<constant::PacketConnPtr>> EasyTier::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto inst = currentInstance();
  if (!inst) co_return Fail(Error("easytier instance is not ready"));
  auto listen = async::Offload([inst] { return inst->ListenUDP("udp4", ":0"); });
  auto fd = co_await std::move(listen);
  if (!fd) co_return Fail(fd.error());
  auto ex = co_await asio::this_coro::executor;
  auto pc = AdoptDatagramSocket(ex, *fd, false);
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo EasyTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// ---- overlay DNS ----

Task<Result<dnsmsg::Msg>> EasyTier::exchange(Context ctx, dnsmsg::Msg query) {
  if (query.question.empty()) co_return Fail(Error("should have one question at least"));
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  auto nodes = overlayNodes();
  if (!nodes) co_return Fail(nodes.error());
  dnsmsg::Msg m;
  dnsmsg::SetReply(m, query);
  m.authoritative = true;
  m.recursion_available = true;
  const dnsmsg::Question& q = query.question.front();
  constexpr uint32_t kTTL = 60;
  if (q.qtype == dnsmsg::TypeA) {
    if (auto a = easytier::LookupOverlayHost(q.name, zone_, *nodes))
      m.answer.push_back(dnsmsg::RR::Make(q.name, kTTL, dnsmsg::A{*a}));
    else
      m.rcode = dnsmsg::RcodeNameError;
  } else if (q.qtype == dnsmsg::TypePTR) {
    std::optional<std::string> name;
    if (auto ip = easytier::ParsePTRIPv4(q.name)) name = easytier::LookupOverlayPTR(*ip, zone_, *nodes);
    if (name)
      m.answer.push_back(dnsmsg::RR::Make(q.name, kTTL, dnsmsg::PTR{*name}));
    else
      m.rcode = dnsmsg::RcodeNameError;
  }
  co_return m;
}

}  // namespace zarvo::outbound
