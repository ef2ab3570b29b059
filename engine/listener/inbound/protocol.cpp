#include "engine/listener/inbound/protocol.h"

#include "engine/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "engine/log/log.h"

namespace zarvo::linbound {

using structure::Field;

const structure::RecordInfo& ShadowTLSUser::Fields() {
  using S = ShadowTLSUser;
  static const structure::RecordInfo info("ShadowTLSUser", {
      Field<&S::Name>("Name", R"(inbound:"name,omitempty")"),
      Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
  });
  return info;
}

const structure::RecordInfo& ShadowTLSHandshakeOptions::Fields() {
  using S = ShadowTLSHandshakeOptions;
  static const structure::RecordInfo info("ShadowTLSHandshakeOptions", {
      Field<&S::Dest>("Dest", R"(inbound:"dest")"),
      Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
  });
  return info;
}

const structure::RecordInfo& ShadowTLS::Fields() {
  using S = ShadowTLS;
  static const structure::RecordInfo info("ShadowTLS", {
      Field<&S::Enable>("Enable", R"(inbound:"enable")"),
      Field<&S::Version>("Version", R"(inbound:"version,omitempty")"),
      Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
      Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
      Field<&S::Handshake>("Handshake", R"(inbound:"handshake,omitempty")"),
      Field<&S::HandshakeForServerName>("HandshakeForServerName", R"(inbound:"handshake-for-server-name,omitempty")"),
      Field<&S::StrictMode>("StrictMode", R"(inbound:"strict-mode,omitempty")"),
      Field<&S::WildcardSNI>("WildcardSNI", R"(inbound:"wildcard-sni,omitempty")"),
  });
  return info;
}

sing::ShadowTLS ShadowTLS::Build() const {
  sing::ShadowTLS s;
  s.Enable = Enable;
  s.Version = Version;
  s.Password = Password;
  if (Users) {
    s.Users.emplace();
    for (const auto& u : *Users) s.Users->push_back({u.Name, u.Password});
  }
  s.Handshake = {Handshake.Dest, Handshake.Proxy};
  if (HandshakeForServerName)
    for (const auto& [name, h] : *HandshakeForServerName) s.HandshakeForServerName[name] = {h.Dest, h.Proxy};
  s.StrictMode = StrictMode;
  s.WildcardSNI = WildcardSNI;
  return s;
}

value::Value ShadowTLS::ToValue() const {
  // The server twin has the same fields; only an absent per-name map
  // reads differently (null here, an empty map there).
  auto v = sing::ToValue(Build());
  if (!HandshakeForServerName) v.AsMapping().Set("HandshakeForServerName", nullptr);
  return v;
}

const structure::RecordInfo& ResTLS::Fields() {
  using S = ResTLS;
  static const structure::RecordInfo info("ResTLS", {
      Field<&S::Enable>("Enable", R"(inbound:"enable")"),
      Field<&S::Dest>("Dest", R"(inbound:"dest")"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
      Field<&S::RestlsScript>("RestlsScript", R"(inbound:"restls-script,omitempty")"),
      Field<&S::MinRecordLen>("MinRecordLen", R"(inbound:"min-record-len,omitempty")"),
      Field<&S::RateLimit>("RateLimit", R"(inbound:"rate-limit,omitempty")"),
      Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
  });
  return info;
}


const structure::RecordInfo& JLSUser::Fields() {
  using S = JLSUser;
  static const structure::RecordInfo info("JLSUser", {
      Field<&S::Username>("Username", R"(inbound:"username")"),
      Field<&S::Password>("Password", R"(inbound:"password")"),
  });
  return info;
}

const structure::RecordInfo& JLSConfig::Fields() {
  using S = JLSConfig;
  static const structure::RecordInfo info("JLSConfig", {
      Field<&S::Enable>("Enable", R"(inbound:"enable")"),
      Field<&S::Users>("Users", R"(inbound:"users")"),
      Field<&S::SNI>("SNI", R"(inbound:"sni,omitempty")"),
      Field<&S::Dest>("Dest", R"(inbound:"dest")"),
      Field<&S::ALPN>("ALPN", R"(inbound:"alpn,omitempty")"),
      Field<&S::Proxy>("Proxy", R"(inbound:"proxy,omitempty")"),
      Field<&S::RateLimit>("RateLimit", R"(inbound:"rate-limit,omitempty")"),
  });
  return info;
}

sing::JLSConfig JLSConfig::Build() const {
  sing::JLSConfig s;
  s.Enable = Enable;
  for (const auto& u : Users) s.Users.push_back({u.Username, u.Password});
  s.SNI = SNI;
  s.Dest = Dest;
  s.ALPN = ALPN;
  s.Proxy = Proxy;
  s.RateLimit = RateLimit;
  return s;
}

const structure::RecordInfo& BrutalOptions::Fields() {
  using S = BrutalOptions;
  static const structure::RecordInfo info("BrutalOptions", {
      Field<&S::Enabled>("Enabled", R"(inbound:"enabled,omitempty")"),
      Field<&S::Up>("Up", R"(inbound:"up,omitempty")"),
      Field<&S::Down>("Down", R"(inbound:"down,omitempty")"),
  });
  return info;
}

const structure::RecordInfo& MuxOption::Fields() {
  using S = MuxOption;
  static const structure::RecordInfo info("MuxOption", {
      Field<&S::Padding>("Padding", R"(inbound:"padding,omitempty")"),
      Field<&S::Brutal>("Brutal", R"(inbound:"brutal,omitempty")"),
  });
  return info;
}

sing::MuxOption MuxOption::Build() const { return {Padding, {Brutal.Enabled, Brutal.Up, Brutal.Down}}; }

const structure::RecordInfo& KcpTun::Fields() {
  using S = KcpTun;
  static const structure::RecordInfo info("KcpTun", {
      Field<&S::Enable>("Enable", R"(inbound:"enable")"),
      Field<&S::Key>("Key", R"(inbound:"key,omitempty")"),
      Field<&S::Crypt>("Crypt", R"(inbound:"crypt,omitempty")"),
      Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
      Field<&S::Conn>("Conn", R"(inbound:"conn,omitempty")"),
      Field<&S::AutoExpire>("AutoExpire", R"(inbound:"autoexpire,omitempty")"),
      Field<&S::ScavengeTTL>("ScavengeTTL", R"(inbound:"scavengettl,omitempty")"),
      Field<&S::MTU>("MTU", R"(inbound:"mtu,omitempty")"),
      Field<&S::RateLimit>("RateLimit", R"(inbound:"ratelimit,omitempty")"),
      Field<&S::SndWnd>("SndWnd", R"(inbound:"sndwnd,omitempty")"),
      Field<&S::RcvWnd>("RcvWnd", R"(inbound:"rcvwnd,omitempty")"),
      Field<&S::DataShard>("DataShard", R"(inbound:"datashard,omitempty")"),
      Field<&S::ParityShard>("ParityShard", R"(inbound:"parityshard,omitempty")"),
      Field<&S::DSCP>("DSCP", R"(inbound:"dscp,omitempty")"),
      Field<&S::NoComp>("NoComp", R"(inbound:"nocomp,omitempty")"),
      Field<&S::AckNodelay>("AckNodelay", R"(inbound:"acknodelay,omitempty")"),
      Field<&S::NoDelay>("NoDelay", R"(inbound:"nodelay,omitempty")"),
      Field<&S::Interval>("Interval", R"(inbound:"interval,omitempty")"),
      Field<&S::Resend>("Resend", R"(inbound:"resend,omitempty")"),
      Field<&S::NoCongestion>("NoCongestion", R"(inbound:"nc,omitempty")"),
      Field<&S::SockBuf>("SockBuf", R"(inbound:"sockbuf,omitempty")"),
      Field<&S::SmuxVer>("SmuxVer", R"(inbound:"smuxver,omitempty")"),
      Field<&S::SmuxBuf>("SmuxBuf", R"(inbound:"smuxbuf,omitempty")"),
      Field<&S::FrameSize>("FrameSize", R"(inbound:"framesize,omitempty")"),
      Field<&S::StreamBuf>("StreamBuf", R"(inbound:"streambuf,omitempty")"),
      Field<&S::KeepAlive>("KeepAlive", R"(inbound:"keepalive,omitempty")"),
  });
  return info;
}


const structure::RecordInfo& SimpleObfs::Fields() {
  using S = SimpleObfs;
  static const structure::RecordInfo info("SimpleObfs", {
      Field<&S::Enable>("Enable", R"(inbound:"enable,omitempty")"),
      Field<&S::Mode>("Mode", R"(inbound:"mode,omitempty")"),
  });
  return info;
}


// ---- the common inbound ----

std::string ProtocolInbound::Address() const {
  std::lock_guard lk(mu_);
  std::string s;
  if (server_)
    // GCC 12 false positive (GCC bug 105329): a string built as
    // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    for (const auto& a : server_->AddrList()) s += (s.empty() ? "" : ",") + a.ToString();
#pragma GCC diagnostic pop
  return s;
}

Result<void> ProtocolInbound::Close() {
  std::lock_guard lk(mu_);
  if (!server_ || closed_) return {};
  closed_ = true;
  return server_->Close();
}

Result<void> ProtocolInbound::Listen(constant::TunnelPtr tunnel) {
  const auto& opt = base_.Option();
  auto s = StartServer(opt.ListenConfig(), std::move(tunnel), opt.Additions());
  if (!s) return Fail(s.error());
  {
    std::lock_guard lk(mu_);
    server_ = *s;
    closed_ = false;
  }
  log::Infoln(logFormat_, Name(), Address());
  return {};
}

// ---- shadowsocks ----

const structure::RecordInfo& ShadowSocksOption::Fields() {
  using S = ShadowSocksOption;
  static const structure::RecordInfo info("ShadowSocksOption", {
      structure::Embed<&S::base>("BaseOption"),
      Field<&S::Password>("Password", R"(inbound:"password,omitempty")"),
      Field<&S::Users>("Users", R"(inbound:"users,omitempty")"),
      Field<&S::Cipher>("Cipher", R"(inbound:"cipher")"),
      Field<&S::UDP>("UDP", R"(inbound:"udp,omitempty")"),
      Field<&S::MuxOption>("MuxOption", R"(inbound:"mux-option,omitempty")"),
      Field<&S::ShadowTLS>("ShadowTLS", R"(inbound:"shadow-tls,omitempty")"),
      Field<&S::ResTLS>("ResTLS", R"(inbound:"res-tls,omitempty")"),
      Field<&S::JLSConfig>("JLSConfig", R"(inbound:"jls-config,omitempty")"),
      Field<&S::KcpTun>("KcpTun", R"(inbound:"kcp-tun,omitempty")"),
      Field<&S::SimpleObfs>("SimpleObfs", R"(inbound:"simple-obfs,omitempty")"),
  });
  return info;
}

value::Mapping ShadowSocksOption::ToValue() const {
  auto m = base.ToValue();
  m.Set("Password", Password);
  value::Value users = nullptr;
  if (Users) {
    value::Mapping u;  // std::map: keys in sorted order
    for (const auto& [k, v] : *Users) u.Set(k, v);
    users = std::move(u);
  }
  m.Set("Users", std::move(users));
  m.Set("Cipher", Cipher);
  m.Set("UDP", UDP);
  m.Set("MuxOption", sing::ToValue(MuxOption.Build()));
  m.Set("ShadowTLS", ShadowTLS.ToValue());
  m.Set("ResTLS", sing::ToValue(ResTLS.Build()));
  m.Set("JLSConfig", sing::ToValue(JLSConfig.Build()));
  m.Set("KcpTun", sing::ToValue(KcpTun.Build()));
  m.Set("SimpleObfs", sing::ToValue(SimpleObfs.Build()));
  return m;
}

Result<std::shared_ptr<ShadowSocks>> ShadowSocks::New(std::shared_ptr<ShadowSocksOption> opt) {
  auto b = Base::New(std::shared_ptr<BaseOption>(opt, &opt->base));
  if (!b) return Fail(b.error());
  if (opt->Password.empty() && (!opt->Users || opt->Users->empty()))
    return Fail(Error("shadowsocks: missing password"));
  sing::ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = b->RawAddress();
  ss.Password = opt->Password;
  ss.Users = opt->Users;
  ss.Cipher = opt->Cipher;
  ss.Udp = opt->UDP;
  ss.MuxOption = opt->MuxOption.Build();
  ss.ShadowTLS = opt->ShadowTLS.Build();
  ss.ResTLS = opt->ResTLS.Build();
  ss.JLSConfig = opt->JLSConfig.Build();
  ss.KcpTun = opt->KcpTun.Build();
  ss.SimpleObfs = opt->SimpleObfs.Build();
  return std::shared_ptr<ShadowSocks>(new ShadowSocks(std::move(*b), opt, std::move(ss)));
}

Result<sing::MultiAddrListenerPtr> ShadowSocks::StartServer(std::shared_ptr<constant::InboundListenConfig> lc,
                                                            constant::TunnelPtr tunnel,
                                                            inbound::Additions additions) const {
  sing::ShadowsocksServer copy = ss_;
  return sing_shadowsocks::New(copy, std::move(lc), std::move(tunnel), std::move(additions));
}

}  // namespace zarvo::linbound
