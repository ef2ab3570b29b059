#include "engine/adapter/outbound/zerotier.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/component/iface/iface.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::outbound {

namespace zt = platform::zerotier;

const structure::RecordInfo& ZeroTierOrbitOption::Fields() {
  using S = ZeroTierOrbitOption;
  static const structure::RecordInfo info("ZeroTierOrbitOption",
                                          {
                                              structure::Field<&S::World>("World", R"(proxy:"world")"),
                                              structure::Field<&S::Seed>("Seed", R"(proxy:"seed")"),
                                          });
  return info;
}

const structure::RecordInfo& ZeroTierOption::Fields() {
  using S = ZeroTierOption;
  static const structure::RecordInfo info(
      "ZeroTierOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Network>("Network", R"(proxy:"network")"),
          structure::Field<&S::StateDir>("StateDir", R"(proxy:"state-dir,omitempty")"),
          structure::Field<&S::IdentitySecret>("IdentitySecret", R"(proxy:"identity-secret,omitempty")"),
          structure::Field<&S::Planet>("Planet", R"(proxy:"planet,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::IPStack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
          structure::Field<&S::PhysicalMTU>("PhysicalMTU", R"(proxy:"physical-mtu,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::RemoteDnsResolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
          structure::Field<&S::Dns>("Dns", R"(proxy:"dns,omitempty")"),
          structure::Field<&S::LowBandwidth>("LowBandwidth", R"(proxy:"low-bandwidth,omitempty")"),
          structure::Field<&S::EncryptedHello>("EncryptedHello", R"(proxy:"encrypted-hello,omitempty")"),
          structure::Field<&S::PrimaryPort>("PrimaryPort", R"(proxy:"primary-port,omitempty")"),
          structure::Field<&S::SecondaryPort>("SecondaryPort", R"(proxy:"secondary-port,omitempty")"),
          structure::Field<&S::TCPFallbackMode>("TCPFallbackMode", R"(proxy:"tcp-fallback-mode,omitempty")"),
          structure::Field<&S::TCPFallbackRelay>("TCPFallbackRelay", R"(proxy:"tcp-fallback-relay,omitempty")"),
          structure::Field<&S::Orbit>("Orbit", R"(proxy:"orbit,omitempty")"),
          structure::Field<&S::RemoteTraceTarget>("RemoteTraceTarget",
                                                  R"(proxy:"remote-trace-target,omitempty")"),
          structure::Field<&S::RemoteTraceLevel>("RemoteTraceLevel", R"(proxy:"remote-trace-level,omitempty")"),
      });
  return info;
}

std::string ZeroTierDefaultStateDir(const std::string& network, const std::string& name) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
  return "zerotier/" + network + "-" + text::HexEncode(std::span<const uint8_t>(digest, 6));
}

namespace {

// The file's bytes; errors as "open <path>: <reason>".
Result<std::string> zeroTierReadFile(const std::string& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return Fail(text::Errorf("open %s: %w", p, Error::FromErrno(errno)));
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return Fail(text::Errorf("read %s: %w", p, Error::FromErrno(err)));
  return out;
}

}  // namespace

// ---- state folder ----

std::string zeroTierStateFS::path(const std::string& name) const {
  // Object names use "/" between folders, which the system's paths share.
  return directory_ + "/" + name;
}

Result<std::string> zeroTierStateFS::Open(const std::string& name) {
  auto f = platform::RegularFile::Open(path(name), platform::RegularFile::Access::kRead, false);
  if (!f) return Fail(f.error());
  auto info = f->Stat();
  if (!info) return Fail(info.error());
  std::string data(info->size, '\0');
  size_t got = 0;
  while (got < data.size()) {
    auto n = f->ReadAt(data.data() + got, data.size() - got, got);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  data.resize(got);
  return data;
}

Result<void> zeroTierStateFS::WriteFile(const std::string& name, std::string_view data, unsigned permission) {
  const std::string p = path(name);
  Result<void> r = platform::MkdirAll(p.substr(0, p.rfind('/')), 0700);
  if (r) r = platform::WriteFileAtomic(p, data, permission);
  if (!r) log::Warnln("[ZeroTier](%s) unable to write state object %s: %v", outbound_, name, r.error().Text());
  return r;
}

Result<void> zeroTierStateFS::Remove(const std::string& name) { return platform::RemoveFile(path(name)); }

// ---- construction ----

ZeroTier::ZeroTier(const BaseOption& base, zt::PlatformPtr platform) : Base(base), platform_(std::move(platform)) {}

ZeroTier::~ZeroTier() { (void)Close(); }

Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& option) {
  return NewZeroTier(option, zt::NewProductPlatform());
}

Result<std::shared_ptr<ZeroTier>> NewZeroTier(const ZeroTierOption& in, zt::PlatformPtr platform) {
  ZeroTierOption o = in;
  // 1.
  auto nwid = zt::ParseNetworkID(o.Network);
  if (!nwid) return Fail(nwid.error());
  // 2. The text holds the private key: no message quotes it.
  zt::Identity identity;
  if (!o.IdentitySecret.empty()) {
    auto id = zt::ParseIdentity(o.IdentitySecret);
    if (!id) return Fail(text::Errorf("parse ZeroTier identity-secret: %w", id.error()));
    if (!id->HasPrivate())
      return Fail(text::Errorf("ZeroTier identity-secret must contain private keys: %w", zt::ErrIdentityNoPrivateKey()));
    if (auto v = zt::ValidateIdentity(*id); !v)
      return Fail(text::Errorf("validate ZeroTier identity-secret: %w", v.error()));
    identity = *id;
  }
  // 3, 4.
  if (o.MTU != 0 && (o.MTU < 1280 || o.MTU > 10000))
    return Fail(text::Errorf("ZeroTier MTU must be between %d and %d", 1280, 10000));
  if (o.PhysicalMTU != 0 && (o.PhysicalMTU < 510 || o.PhysicalMTU > 10324))
    return Fail(text::Errorf("ZeroTier physical MTU must be between %d and %d", 510, 10324));
  // 5.
  zt::PlanetPtr planet;
  if (!o.Planet.empty()) {
    auto& paths = path::Path();
    const std::string p = paths.Resolve(o.Planet);
    if (!paths.IsSafePath(p)) return Fail(paths.ErrNotSafePath(p));
    auto bytes = zeroTierReadFile(p);
    if (!bytes) return Fail(text::Errorf("read ZeroTier planet: %w", bytes.error()));
    auto parsed = platform->ParsePlanet(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!parsed) return Fail(text::Errorf("parse ZeroTier planet: %w", parsed.error()));
    planet = *parsed;
  }
  // 6.
  std::vector<zeroTierOrbit> orbits;
  std::set<uint64_t> worlds;
  for (const auto& e : o.Orbit) {
    auto orbit = zt::ParseOrbit(e.World, e.Seed);
    if (!orbit) return Fail(orbit.error());
    if (!worlds.insert(orbit->world).second)
      return Fail(Error("duplicate ZeroTier orbit world " + zt::NetworkIDString(orbit->world)));
    orbits.push_back({orbit->world, orbit->seed});
  }
  // 7.
  const std::string mode = o.TCPFallbackMode.empty() ? "auto" : o.TCPFallbackMode;
  if (!zt::ParseFallbackMode(mode))
    return Fail(text::Errorf("invalid ZeroTier TCP fallback mode %q; expected auto, force, or disable",
                             o.TCPFallbackMode));
  o.TCPFallbackMode = mode;
  // 8.
  o.IPStack.normalize();
  if (auto e = o.IPStack.validate()) return Fail(*e);
  const std::string& cc = o.IPStack.CongestionController;
  if ((cc == "bbr" || cc == "bbr3") && o.IPStack.Mode != "gvisor")
    return Fail(Error(cc + ": not available in this build"));
  // 9.
  if (o.TCPFallbackRelay.empty()) o.TCPFallbackRelay = kZeroTierDefaultTCPRelay;
  // 10, 11.
  uint64_t traceTarget = 0;
  if (!o.RemoteTraceTarget.empty()) {
    auto a = zt::ParseAddress(o.RemoteTraceTarget);
    if (!a) return Fail(Error("ZeroTier remote trace target must be a 10-digit node ID"));
    traceTarget = *a;
  }
  if (o.RemoteTraceLevel > 30)
    return Fail(text::Errorf("ZeroTier remote trace level must be between %d and %d", 0, 30));
  // 12.
  std::vector<dns::NameServer> servers;
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    auto parse = dns::NameServerParser();
    if (!parse) return Fail(Error("no nameserver parser installed"));
    auto r = parse(o.Dns);
    if (!r) return Fail(r.error());
    servers = std::move(*r);
  }
  // 13.
  if (o.StateDir.empty()) o.StateDir = ZeroTierDefaultStateDir(o.Network, o.Name);
  {
    auto& paths = path::Path();
    o.StateDir = paths.Resolve(o.StateDir);
    if (!paths.IsSafePath(o.StateDir)) return Fail(paths.ErrNotSafePath(o.StateDir));
  }
  // 14.
  BaseOption b = NewBaseOption(o.Name, o.Network, constant::AdapterType::ZeroTier, o.UDP, o.Basic);
  b.TFO = false;
  b.MPTCP = false;
  auto z = std::make_shared<ZeroTier>(b, std::move(platform));
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  z->ctx_ = ctx;
  z->cancel_ = cancel;
  z->networkID_ = *nwid;
  z->configuredIdentity_ = identity;
  z->planet_ = std::move(planet);
  z->orbits_ = std::move(orbits);
  z->remoteTraceTarget_ = traceTarget;
  z->dns_ = std::move(servers);
  z->stateStore_ = std::make_shared<zt::StateStore>(std::make_shared<zeroTierStateFS>(o.StateDir, o.Name));
  z->dialer_ = o.Basic.NewDialer(z->DialOptions());
  z->option_ = std::move(o);
  // 15.
  auto wire = z->wireTransportConfig();
  if (wire) wire = [&]() -> Result<zt::TransportConfig> {
    if (auto v = zt::ValidateTransportConfig(*wire); !v) return Fail(v.error());
    return std::move(*wire);
  }();
  if (!wire) {
    z->cancel_();
    return Fail(wire.error());
  }
  return z;
}

Result<zt::TransportConfig> ZeroTier::wireTransportConfig() const {
  zt::TransportConfig c;
  c.dialer = dialer_ ? std::make_shared<zeroTierTransportDialer>(dialer_) : nullptr;
  c.interfaces = []() -> Result<std::vector<zt::TransportInterface>> {
    auto m = iface::Interfaces();
    if (!m) return Fail(m.error());
    std::vector<zt::TransportInterface> out;
    for (const auto& [name, i] : **m) {
      zt::TransportInterface t{i->Name, i->Flags, {}};
      for (const auto& p : i->Addresses) t.prefixes.push_back(p.ToString());
      out.push_back(std::move(t));
    }
    return out;
  };
  c.interfaceName = option_.Basic.Interface;
  // Shared sockets would bypass the proxy the transport dials through.
  c.sharedUDPSockets = option_.Basic.DialerProxy.empty();
  c.primaryPort = option_.PrimaryPort;
  c.secondaryPort = option_.SecondaryPort;
  auto mode = zt::ParseFallbackMode(option_.TCPFallbackMode);
  if (!mode) return Fail(mode.error());
  c.fallbackMode = *mode;
  c.fallbackRelay = option_.TCPFallbackRelay;
  c.log = [name = name_](zt::TransportLogLevel level, const std::string& m) {
    if (level == zt::TransportLogLevel::Info)
      log::Infoln("[ZeroTier](%s) %s", name, m);
    else
      log::Debugln("[ZeroTier](%s) %s", name, m);
  };
  return c;
}

// ---- start ----

Result<void> ZeroTier::start() {
  std::unique_lock lock(operationMu_);
  return startLocked();
}

Result<void> ZeroTier::startLocked() {
  // 1.
  if (closed_ || ctx_.Done()) return Fail(Error("ZeroTier outbound closed"));
  // 2.
  if (identityCollisionRetryAt_ != std::chrono::steady_clock::time_point{}) {
    const auto now = std::chrono::steady_clock::now();
    if (identityCollisionRetryAt_ > now) {
      const auto left = std::chrono::duration<double>(identityCollisionRetryAt_ - now).count();
      const long secs = std::max(1L, std::lround(left));
      return Fail(text::Errorf("configured ZeroTier identity %s can retry in %s: %w",
                               zt::AddressString(configuredIdentity_.address), std::to_string(secs) + "s",
                               zt::ErrIdentityCollision()));
    }
    identityCollisionRetryAt_ = {};
  }
  // 4.
  if (auto r = platform::MkdirAll(option_.StateDir, 0700); !r) return Fail(r.error());
  // 5.
  auto wire = wireTransportConfig();
  if (!wire) return Fail(wire.error());
  auto transport = platform_->NewTransport(*wire);
  if (!transport) return Fail(transport.error());
  // The node's runtime, network configuration and packet path are not
  // part of this build: without a node library nothing gets here.
  (*transport)->Close();
  return Fail(Error("ZeroTier node runtime: not available in this build"));
}

Task<Result<void>> ZeroTier::ensureStarted(Context) {
  co_return start();
}

// ---- flows ----

Task<Result<constant::ConnPtr>> ZeroTier::DialContext(Context ctx, MetadataPtr) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  co_return Fail(Error("ZeroTier stack is not ready"));
}

Task<Result<void>> ZeroTier::ResolveUDP(Context ctx, MetadataPtr) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  co_return Fail(Error("ZeroTier stack is not ready"));
}

Task<Result<constant::PacketConnPtr>> ZeroTier::ListenPacketContext(Context ctx, MetadataPtr) {
  auto started = co_await ensureStarted(ctx);
  if (!started) co_return Fail(started.error());
  co_return Fail(Error("ZeroTier stack is not ready"));
}

constant::ProxyInfo ZeroTier::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> ZeroTier::Close() {
  cancel_();
  std::unique_lock lock(operationMu_);
  closed_ = true;
  return {};
}

}  // namespace zarvo::outbound
