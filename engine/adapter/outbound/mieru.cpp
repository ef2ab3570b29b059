#include "engine/adapter/outbound/mieru.h"

#include "engine/common/net/packet/packet.h"
#include "engine/common/text/format.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::outbound {

const structure::RecordInfo& MieruOption::Fields() {
  using S = MieruOption;
  static const structure::RecordInfo info(
      "MieruOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port,omitempty")"),
          structure::Field<&S::PortRange>("PortRange", R"(proxy:"port-range,omitempty")"),
          structure::Field<&S::Transport>("Transport", R"(proxy:"transport")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::UserName>("UserName", R"(proxy:"username")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password")"),
          structure::Field<&S::Multiplexing>("Multiplexing", R"(proxy:"multiplexing,omitempty")"),
          structure::Field<&S::HandshakeMode>("HandshakeMode", R"(proxy:"handshake-mode,omitempty")"),
          structure::Field<&S::TrafficPattern>("TrafficPattern", R"(proxy:"traffic-pattern,omitempty")"),
      });
  return info;
}

namespace {

const std::pair<const char*, mieru::MultiplexingLevel> kMultiplexingLevels[] = {
    {"MULTIPLEXING_DEFAULT", mieru::MultiplexingLevel::kDefault},
    {"MULTIPLEXING_OFF", mieru::MultiplexingLevel::kOff},
    {"MULTIPLEXING_LOW", mieru::MultiplexingLevel::kLow},
    {"MULTIPLEXING_MIDDLE", mieru::MultiplexingLevel::kMiddle},
    {"MULTIPLEXING_HIGH", mieru::MultiplexingLevel::kHigh},
};
const std::pair<const char*, mieru::HandshakeMode> kHandshakeModes[] = {
    {"HANDSHAKE_DEFAULT", mieru::HandshakeMode::kDefault},
    {"HANDSHAKE_STANDARD", mieru::HandshakeMode::kStandard},
    {"HANDSHAKE_NO_WAIT", mieru::HandshakeMode::kNoWait},
};

template <typename T, size_t N>
std::optional<T> Lookup(const std::pair<const char*, T> (&table)[N], std::string_view name) {
  for (const auto& [k, v] : table)
    if (name == k) return v;
  return std::nullopt;
}

// An optionally signed decimal integer at the front of s; how many bytes
// it took (0: none, or out of range).
size_t ScanInt(std::string_view s, int64_t* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (v > (INT64_MAX - (s[i] - '0')) / 10) return 0;
    v = v * 10 + (s[i++] - '0');
  }
  if (i == digits) return 0;
  *out = neg ? -v : v;
  return i;
}

bool ValidPort(int64_t p) { return p >= 1 && p <= 65535; }

Task<Result<net::PacketConnPtr>> MieruListenPacket(constant::DialerPtr d, Context ctx, std::string network,
                                                   std::string laddr, std::string raddr) {
  auto ap = netip::ParseAddrPort(raddr);
  if (!ap) co_return Fail(text::Errorf("invalid address %s: %w", raddr, ap.error()));
  co_return co_await d->ListenPacket(std::move(ctx), std::move(network), std::move(laddr), *ap);
}

Task<Result<std::vector<netip::Addr>>> MieruLookupIP(constant::DNSPrefer prefer, Context ctx,
                                                     std::string host) {
  auto lookup = resolveIPWithResolver(std::move(ctx), std::move(host), prefer,
                                      resolver::ProxyServerAddrResolver().Load());
  auto ip = co_await std::move(lookup);
  if (!ip) co_return Fail(text::Errorf("can't resolve ip: %w", ip.error()));
  co_return std::vector<netip::Addr>{ip->Is4() ? *ip : ip->Unmap().Is4() ? ip->Unmap() : *ip};
}

}  // namespace

std::tuple<int64_t, int64_t, bool> beginAndEndPortFromPortRange(std::string_view s) {
  int64_t begin = 0, end = 0;
  const size_t a = ScanInt(s, &begin);
  if (a == 0 || a >= s.size() || s[a] != '-') return {begin, 0, false};
  const size_t b = ScanInt(s.substr(a + 1), &end);
  if (b == 0) return {begin, 0, false};
  return {begin, end, true};
}

Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail(Error("name is empty"));
  if (o.Server.empty()) return Fail(Error("server is empty"));
  if (o.Port == 0 && o.PortRange.empty()) return Fail(Error("either port or port-range must be set"));
  if (o.Port != 0 && !o.PortRange.empty())
    return Fail(Error("port and port-range cannot be set at the same time"));
  if (o.Port != 0 && !ValidPort(o.Port)) return Fail(Error("port must be between 1 and 65535"));
  if (!o.PortRange.empty()) {
    auto [begin, end, ok] = beginAndEndPortFromPortRange(o.PortRange);
    if (!ok) return Fail(Error("invalid port-range format"));
    if (!ValidPort(begin)) return Fail(Error("begin port must be between 1 and 65535"));
    if (!ValidPort(end)) return Fail(Error("end port must be between 1 and 65535"));
    if (end < begin) return Fail(Error("begin port must be less than or equal to end port"));
  }
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error("transport must be TCP or UDP"));
  if (o.UserName.empty()) return Fail(Error("username is empty"));
  if (o.Password.empty()) return Fail(Error("password is empty"));
  if (!o.Multiplexing.empty() && !Lookup(kMultiplexingLevels, o.Multiplexing))
    return Fail(Error(text::Sprintf("invalid multiplexing level: %s", o.Multiplexing)));
  if (!o.HandshakeMode.empty() && !Lookup(kHandshakeModes, o.HandshakeMode))
    return Fail(Error(text::Sprintf("invalid handshake mode: %s", o.HandshakeMode)));
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(text::Errorf("failed to decode traffic pattern %q: %w", o.TrafficPattern, p.error()));
    if (auto v = mieru::ValidateTrafficPattern(*p); !v)
      return Fail(text::Errorf("invalid traffic pattern %q: %w", o.TrafficPattern, v.error()));
  }
  return {};
}

Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto v = validateMieruOption(o); !v)
    return Fail(text::Errorf("failed to validate mieru option: %w", v.error()));
  const auto protocol =
      o.Transport == "UDP" ? mieru::TransportProtocol::kUDP : mieru::TransportProtocol::kTCP;
  mieru::ServerEndpoint ep;
  if (netip::ParseAddr(o.Server)) {
    ep.ipAddress = o.Server;
  } else {
    ep.domainName = o.Server;
  }
  mieru::PortBinding b;
  b.protocol = protocol;
  if (!o.PortRange.empty()) {
    b.portRange = o.PortRange;
  } else {
    b.port = static_cast<int32_t>(o.Port);
  }
  ep.bindings.push_back(std::move(b));
  mieru::ClientConfig c;
  c.profileName = o.Name;
  c.user = o.UserName;
  c.password = o.Password;
  c.servers.push_back(std::move(ep));
  if (!o.Multiplexing.empty()) c.multiplexing = Lookup(kMultiplexingLevels, o.Multiplexing);
  if (!o.HandshakeMode.empty()) c.handshakeMode = Lookup(kHandshakeModes, o.HandshakeMode);
  if (!o.TrafficPattern.empty()) {
    auto p = mieru::DecodeTrafficPattern(o.TrafficPattern);
    if (!p) return Fail(p.error());
    c.pattern = std::move(*p);
  }
  c.dialerResolvesNames = true;
  return c;
}

mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& m) {
  mieru::NetAddrSpec s;
  switch (m.NetWork) {
    case constant::NetWork::TCP:
      s.network = "tcp";
      break;
    case constant::NetWork::UDP:
      s.network = "udp";
      break;
    case constant::NetWork::ALLNet:
      s.network = "all";
      break;
    default:
      s.network = "invalid";
  }
  if (!m.Host.empty()) {
    s.fqdn = m.Host;
  } else if (m.DstIP.IsValid()) {
    const auto ip = m.DstIP.Unmap();
    if (ip.Is4()) {
      const auto a = ip.As4();
      s.ip.assign(a.begin(), a.end());
    } else {
      const auto& a = ip.As16();
      s.ip.assign(a.begin(), a.end());
    }
  }
  s.port = m.DstPort;
  return s;
}

Mieru::Mieru(const BaseOption& base, MieruOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option) {
  auto cfg = buildMieruClientConfig(option);
  if (!cfg) return Fail(text::Errorf("failed to build mieru client config: %w", cfg.error()));
  std::string port = std::to_string(option.Port);
  if (option.Port == 0) port = std::to_string(std::get<0>(beginAndEndPortFromPortRange(option.PortRange)));
  const BaseOption b = NewBaseOption(option.Name, netip::JoinHostPort(option.Server, port),
                                     constant::AdapterType::Mieru, option.UDP, option.Basic);
  auto m = std::make_shared<Mieru>(b, option);
  if (auto s = m->client_.Store(std::move(*cfg)); !s)
    return Fail(text::Errorf("failed to store mieru client config: %w", s.error()));
  return m;
}

Result<void> Mieru::ensureClientIsRunning() {
  std::lock_guard lk(mu_);
  if (client_.IsRunning()) return {};
  auto cfg = client_.Load();
  if (!cfg) return Fail(cfg.error());
  constant::DialerPtr d = dialer_;
  cfg->dialer = [d](async::Context ctx, std::string network, std::string address) {
    return d->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  cfg->packetDialer = [d](async::Context ctx, std::string network, std::string laddr, std::string raddr) {
    return MieruListenPacket(d, std::move(ctx), std::move(network), std::move(laddr), std::move(raddr));
  };
  const auto prefer = prefer_;
  cfg->resolver = [prefer](async::Context ctx, std::string, std::string host) {
    return MieruLookupIP(prefer, std::move(ctx), std::move(host));
  };
  if (auto s = client_.Store(std::move(*cfg)); !s) return s;
  if (auto s = client_.Start(); !s) return Fail(text::Errorf("failed to start mieru client: %w", s.error()));
  return {};
}

Task<Result<net::PacketConnPtr>> Mieru::ListenPacket(Context ctx, std::string network, std::string laddr,
                                                     std::string raddr) {
  return MieruListenPacket(dialer_, std::move(ctx), std::move(network), std::move(laddr), std::move(raddr));
}

Task<Result<std::vector<netip::Addr>>> Mieru::LookupIP(Context ctx, std::string, std::string host) {
  return MieruLookupIP(prefer_, std::move(ctx), std::move(host));
}

Task<Result<constant::ConnPtr>> Mieru::DialContext(Context ctx, MetadataPtr metadata) {
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  auto spec = metadataToMieruNetAddrSpec(*metadata);
  const std::string dst = spec.String();
  auto dial = client_.DialContext(std::move(ctx), std::move(spec));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(text::Errorf("dial to %s failed: %w", dst, c.error()));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Mieru::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(r.error());
  const auto udp = metadata->UDPAddr().value_or(metadata->AddrPort());
  mieru::NetAddrSpec spec;
  spec.network = "udp";
  const auto ip = udp.addr().Unmap();
  if (ip.Is4()) {
    const auto a = ip.As4();
    spec.ip.assign(a.begin(), a.end());
  } else {
    const auto& a = ip.As16();
    spec.ip.assign(a.begin(), a.end());
  }
  spec.port = udp.port();
  auto dial = client_.DialContext(std::move(ctx), std::move(spec));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(text::Errorf("dial to %s failed: %w", udp.ToString(), c.error()));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  auto pc = net::packet::NewThreadSafePacketConn(mieru::NewUDPAssociation(std::move(*c)));
  co_return NewPacketConn(std::move(pc), *this, std::move(self));
}

constant::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> Mieru::Close() {
  std::lock_guard lk(mu_);
  if (client_.IsRunning()) return client_.Stop();
  return {};
}

}  // namespace zarvo::outbound
