/*
 * Builds the Shadowsocks outbound and layers its flows: a transport from the dialer or from
 * kcptun, then the plugin's handshake or framing, then the cipher with the destination request.
 * NewShadowSocks picks the cipher method and decodes the plugin options once; flows then read that
 * shared state. A stream goes through dialContext, pluginLayer and StreamConnContext, which sends
 * the request at once or leaves it to the first write. UDP either uses its own socket with sealed
 * datagrams or, with UDP over TCP, rides in a stream made by the same DialContext.
 */
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/adapter/outbound/forward.h"

#include "engine/component/ca/ca.h"

#include <array>
#include <utility>

#include "engine/common/net/context_guard.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/format.h"
#include "engine/constant/clock.h"
#include "engine/transport/kcptun/kcptun.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "engine/transport/simple-obfs/simpleobfs.h"
#include "lib/shadowsocks/method.h"
#include "lib/socksaddr/socksaddr.h"
#include "lib/uot/uot.h"

namespace zarvo::outbound {

// Describes the proxy entry itself, under the tag "proxy". The plugin records below use the tag
// "obfs" instead, because their keys come out of the plugin-opts map and are read by
// DecodePluginOpts. A row with the wrong tag would not be found by that decoder.
const structure::RecordInfo& ShadowSocksOption::Fields() {
  using S = ShadowSocksOption;
  static const structure::RecordInfo info(
      "ShadowSocksOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password")"),
          structure::Field<&S::Cipher>("Cipher", R"(proxy:"cipher")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::Plugin>("Plugin", R"(proxy:"plugin,omitempty")"),
          structure::Field<&S::PluginOpts>("PluginOpts", R"(proxy:"plugin-opts,omitempty")"),
          structure::Field<&S::UDPOverTCP>("UDPOverTCP", R"(proxy:"udp-over-tcp,omitempty")"),
          structure::Field<&S::UDPOverTCPVersion>("UDPOverTCPVersion",
                                                  R"(proxy:"udp-over-tcp-version,omitempty")"),
          structure::Field<&S::ClientFingerprint>("ClientFingerprint",
                                                  R"(proxy:"client-fingerprint,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& ShadowTLSPluginOption::Fields() {
  using S = ShadowTLSPluginOption;
  static const structure::RecordInfo info(
      "shadowTLSOption",
      {
          structure::Field<&S::Password>("Password", R"(obfs:"password,omitempty")"),
          structure::Field<&S::Host>("Host", R"(obfs:"host")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(obfs:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(obfs:"private-key,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(obfs:"name-cert-verify,omitempty")"),
          structure::Field<&S::Version>("Version", R"(obfs:"version,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(obfs:"alpn,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& SimpleObfsOption::Fields() {
  using S = SimpleObfsOption;
  static const structure::RecordInfo info("simpleObfsOption",
                                          {
                                              structure::Field<&S::Mode>("Mode", R"(obfs:"mode,omitempty")"),
                                              structure::Field<&S::Host>("Host", R"(obfs:"host,omitempty")"),
                                          });
  return info;
}

const structure::RecordInfo& JLSPluginOption::Fields() {
  using S = JLSPluginOption;
  static const structure::RecordInfo info(
      "jlsOption", {
                       structure::Field<&S::Host>("Host", R"(obfs:"host")"),
                       structure::Field<&S::Username>("Username", R"(obfs:"username")"),
                       structure::Field<&S::Password>("Password", R"(obfs:"password")"),
                       structure::Field<&S::ALPN>("ALPN", R"(obfs:"alpn,omitempty")"),
                   });
  return info;
}

const structure::RecordInfo& RestlsPluginOption::Fields() {
  using S = RestlsPluginOption;
  static const structure::RecordInfo info(
      "restlsOption",
      {
          structure::Field<&S::Password>("Password", R"(obfs:"password")"),
          structure::Field<&S::Host>("Host", R"(obfs:"host")"),
          structure::Field<&S::VersionHint>("VersionHint", R"(obfs:"version-hint")"),
          structure::Field<&S::RestlsScript>("RestlsScript", R"(obfs:"restls-script,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(obfs:"name-cert-verify,omitempty")"),
          structure::Field<&S::ForceTLS12>("ForceTLS12", R"(obfs:"force-tls12,omitempty")"),
      });
  return info;
}

const structure::RecordInfo& GostObfsOption::Fields() {
  using S = GostObfsOption;
  static const structure::RecordInfo info(
      "gostObfsOption",
      {
          structure::Field<&S::Mode>("Mode", R"(obfs:"mode")"),
          structure::Field<&S::Host>("Host", R"(obfs:"host,omitempty")"),
          structure::Field<&S::Path>("Path", R"(obfs:"path,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(obfs:"tls,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(obfs:"ech-opts,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(obfs:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(obfs:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(obfs:"private-key,omitempty")"),
          structure::Field<&S::Headers>("Headers", R"(obfs:"headers,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(obfs:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(obfs:"name-cert-verify,omitempty")"),
          structure::Field<&S::Mux>("Mux", R"(obfs:"mux,omitempty")"),
      });
  return info;
}

// Embeds the gost record instead of repeating its rows, so a key added there is offered to both
// WebSocket plugins. The two upgrade keys are the ones this plugin has on top.
const structure::RecordInfo& V2rayObfsOption::Fields() {
  using S = V2rayObfsOption;
  static const structure::RecordInfo info(
      "v2rayObfsOption",
      {
          structure::Embed<&S::WS>("gostObfsOption"),
          structure::Field<&S::V2rayHttpUpgrade>("V2rayHttpUpgrade",
                                                 R"(obfs:"v2ray-http-upgrade,omitempty")"),
          structure::Field<&S::V2rayHttpUpgradeFastOpen>("V2rayHttpUpgradeFastOpen",
                                                         R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"),
      });
  return info;
}

// Some keys differ from their member names: "nc" fills NoCongestion. The finished record goes to
// kcptun::ConfigFrom after NewPlugin has checked the session count.
const structure::RecordInfo& KcpTunOption::Fields() {
  using S = KcpTunOption;
  static const structure::RecordInfo info(
      "kcpTunOption", {
                          structure::Field<&S::Key>("Key", R"(obfs:"key,omitempty")"),
                          structure::Field<&S::Crypt>("Crypt", R"(obfs:"crypt,omitempty")"),
                          structure::Field<&S::Mode>("Mode", R"(obfs:"mode,omitempty")"),
                          structure::Field<&S::Conn>("Conn", R"(obfs:"conn,omitempty")"),
                          structure::Field<&S::AutoExpire>("AutoExpire", R"(obfs:"autoexpire,omitempty")"),
                          structure::Field<&S::ScavengeTTL>("ScavengeTTL", R"(obfs:"scavengettl,omitempty")"),
                          structure::Field<&S::MTU>("MTU", R"(obfs:"mtu,omitempty")"),
                          structure::Field<&S::RateLimit>("RateLimit", R"(obfs:"ratelimit,omitempty")"),
                          structure::Field<&S::SndWnd>("SndWnd", R"(obfs:"sndwnd,omitempty")"),
                          structure::Field<&S::RcvWnd>("RcvWnd", R"(obfs:"rcvwnd,omitempty")"),
                          structure::Field<&S::DataShard>("DataShard", R"(obfs:"datashard,omitempty")"),
                          structure::Field<&S::ParityShard>("ParityShard", R"(obfs:"parityshard,omitempty")"),
                          structure::Field<&S::DSCP>("DSCP", R"(obfs:"dscp,omitempty")"),
                          structure::Field<&S::NoComp>("NoComp", R"(obfs:"nocomp,omitempty")"),
                          structure::Field<&S::AckNodelay>("AckNodelay", R"(obfs:"acknodelay,omitempty")"),
                          structure::Field<&S::NoDelay>("NoDelay", R"(obfs:"nodelay,omitempty")"),
                          structure::Field<&S::Interval>("Interval", R"(obfs:"interval,omitempty")"),
                          structure::Field<&S::Resend>("Resend", R"(obfs:"resend,omitempty")"),
                          structure::Field<&S::NoCongestion>("NoCongestion", R"(obfs:"nc,omitempty")"),
                          structure::Field<&S::SockBuf>("SockBuf", R"(obfs:"sockbuf,omitempty")"),
                          structure::Field<&S::SmuxVer>("SmuxVer", R"(obfs:"smuxver,omitempty")"),
                          structure::Field<&S::SmuxBuf>("SmuxBuf", R"(obfs:"smuxbuf,omitempty")"),
                          structure::Field<&S::FrameSize>("FrameSize", R"(obfs:"framesize,omitempty")"),
                          structure::Field<&S::StreamBuf>("StreamBuf", R"(obfs:"streambuf,omitempty")"),
                          structure::Field<&S::KeepAlive>("KeepAlive", R"(obfs:"keepalive,omitempty")"),
                      });
  return info;
}

namespace detail {
namespace {

// ---- the methods of lib/shadowsocks ----

class LibMethod final : public SsMethod {
 public:
  explicit LibMethod(shadowsocks::MethodPtr m) : m_(std::move(m)) {}
  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, netip::Destination dst) const override {
    return m_->DialConn(std::move(c), std::move(dst));
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const override {
    return m_->DialEarlyConn(std::move(c), dst);
  }
  // The library method gets a packet connection bound to the server's address, so the server is
  // fixed here once for the datagrams that follow.
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr udp, netip::AddrPort server) const override {
    return m_->DialPacketConn(net::NewBindPacketConn(std::move(udp), server));
  }

 private:
  shadowsocks::MethodPtr m_;
};

// ---- the classic stream ciphers ----

// The names the classic stream framing serves, exact and case-sensitive
// like the others; the cipher table itself ignores case.
constexpr std::array<std::string_view, 10> kStreamMethods = {
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",   "aes-128-cfb", "aes-192-cfb",
    "aes-256-cfb", "rc4-md5",     "chacha20-ietf", "xchacha20",   "chacha20",
};

// The request (the destination in the SOCKS form) in front of the first
// write; an empty first write sends it alone.
class EarlyRequestConn final : public net::ConnWrapper {
 public:
  // The request comes in already encoded, and c is the cipher's stream, so request and payload are
  // both encrypted on their way out.
  EarlyRequestConn(net::ConnPtr c, std::vector<uint8_t> request)
      : ConnWrapper(std::move(c)), request_(std::move(request)) {}

  // The first call joins the request and the payload into one write; later calls find the request
  // empty and pass straight through.
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (request_.empty()) {
      auto n = co_await conn_->Write(b);
      co_return n;
    }
    // The request is taken out before the suspension below, so a write that starts later does not
    // send it again. A failed first write does not put it back: the stream is then without its
    // request and of no further use.
    std::vector<uint8_t> first = std::move(request_);
    request_.clear();
    first.insert(first.end(), b.begin(), b.end());
    auto n = co_await conn_->Write(first);
    if (!n) co_return Fail(n.error());
    // Reports the caller's bytes and not those of the request. With a 7-byte request and 100 bytes
    // of payload, 107 go out and 100 are returned.
    co_return b.size();
  }
  // True until the first write has taken the request. A layer above can thus see that the server
  // still knows no destination, and that reading before a write would wait for an answer nobody
  // asked for.
  bool NeedHandshake() const override { return !request_.empty() || net::NeedHandshake(conn_.get()); }

 private:
  std::vector<uint8_t> request_;
};

// Datagrams to the server, each with its destination in the SOCKS form in
// front of the payload; answers carry their source the same way.
class StreamPacketConn final : public ForwardPacketConn {
 public:
  StreamPacketConn(net::PacketConnPtr sealed, netip::AddrPort server)
      : ForwardPacketConn(std::move(sealed)), server_(server) {}

  // Reads into a buffer of its own, since the source address stands in front of the payload and
  // the caller's buffer may have no room for it. That buffer is a member, so two reads must not
  // run at the same time.
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      // Large enough for any UDP payload, whose length field has 16 bits. After the first pass the
      // size is already right and the memory is used again.
      scratch_.resize(65535);
      auto d = co_await pc_->ReadFrom(scratch_);
      if (!d) co_return Fail(d.error());
      auto addr = socksaddr::Parse(std::span<const uint8_t>(scratch_.data(), d->size));
      if (!addr) continue;  // not a relayed answer: dropped
      // A payload larger than the caller's buffer is cut, as with a plain UDP read. For a datagram
      // of 107 bytes from an IPv4 source the address takes 7 bytes (type, 4 address bytes, 2 port
      // bytes), which leaves 100 to copy.
      size_t n = std::min(buf.size(), d->size - addr->size);
      std::copy_n(scratch_.begin() + static_cast<ptrdiff_t>(addr->size), n, buf.begin());
      co_return net::Datagram{n, addr->dst};
    }
  }
  // The destination travels inside the datagram, so one connection can serve many targets while
  // the packets themselves all go to server_. A destination that cannot be encoded fails before
  // anything is sent. As with the stream, the count returned leaves out the address.
  Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    std::vector<uint8_t> out;
    if (auto a = socksaddr::Append(out, to); !a) co_return Fail(a.error());
    out.insert(out.end(), b.begin(), b.end());
    netip::Destination server = server_;
    auto n = co_await pc_->WriteTo(out, server);
    if (!n) co_return Fail(n.error());
    co_return b.size();
  }

 private:
  netip::AddrPort server_;
  std::vector<uint8_t> scratch_;
};

class StreamMethod final : public SsMethod {
 public:
  explicit StreamMethod(shadowsocks::core::CipherPtr c) : cipher_(std::move(c)) {}
  // The request is encoded before the connection is wrapped, so a destination without a SOCKS form
  // fails with nothing written. Writing through sc encrypts it, and the caller gets the stream
  // with the request already sent.
  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, netip::Destination dst) const override {
    std::vector<uint8_t> request;
    if (auto a = socksaddr::Append(request, dst); !a) co_return Fail(a.error());
    net::ConnPtr sc = cipher_->StreamConn(std::move(c));
    auto w = co_await sc->Write(request);
    if (!w) co_return Fail(w.error());
    co_return sc;
  }
  // Sends nothing itself and has no way to report an error; the request waits in EarlyRequestConn
  // for the first write.
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const override {
    std::vector<uint8_t> request;
    // A destination without a SOCKS form leaves the request empty; the
    // server then refuses the flow, as it would a wrong one.
    (void)socksaddr::Append(request, dst);
    return std::make_shared<EarlyRequestConn>(cipher_->StreamConn(std::move(c)), std::move(request));
  }
  // The cipher's layer lies under the address layer, so the destination in front of each payload
  // is encrypted along with it.
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr udp, netip::AddrPort server) const override {
    return std::make_shared<StreamPacketConn>(cipher_->PacketConn(std::move(udp)), server);
  }

 private:
  shadowsocks::core::CipherPtr cipher_;
};

}  // namespace

// Asks the library's suites first and the classic list second, so a name known to both would be
// served by the library. The clock goes to the library methods alone; the stream ciphers take no
// time.
Result<SsMethodPtr> NewSsMethod(std::string_view name, std::string_view password,
                                std::function<std::chrono::system_clock::time_point()> now) {
  if (shadowsocks::FindSuite(name)) {
    auto m = shadowsocks::Method::New(name, password, std::move(now));
    if (!m) return Fail(m.error());
    return std::make_shared<const LibMethod>(std::move(*m));
  }
  for (std::string_view s : kStreamMethods) {
    // Compared exactly, before PickCipher sees the name. Without this test a spelling in other
    // case would pass, because the cipher table ignores case.
    if (s != name) continue;
    auto c = shadowsocks::core::PickCipher(name, {}, password);
    if (!c) return Fail(c.error());
    return std::make_shared<const StreamMethod>(std::move(*c));
  }
  return Fail(shadowsocks::UnknownMethod(name));
}

}  // namespace detail

namespace {

// The plugin options as the record decoder takes them: tag "obfs", weak
// typing.
template <class T>
Result<void> DecodePluginOpts(const std::map<std::string, value::Value>& opts, T* out) {
  // Static per instantiation, so each option type builds its decoder settings once. Weak typing
  // lets a value of a related type, such as a number written as a string, be converted instead of
  // refused.
  static const structure::DecoderOption opt{"obfs", true, structure::DashKeyRewriter()};
  value::Mapping m;
  for (const auto& [k, v] : opts) m.Set(k, v);
  return structure::Decoder(opt).Decode(m, out);
}

// The WebSocket settings both WebSocket plugins share. The TLS keys mean
// nothing without TLS, a broken ech-opts included.
template <class O>
Result<void> FillWebsocketOption(const GostObfsOption& v, O* opt) {
  // These four apply with and without TLS, so they are copied before the early return below.
  opt->Host = v.Host;
  opt->Path = v.Path;
  opt->Headers = v.Headers;
  opt->Mux = v.Mux;
  if (!v.TLS) return {};
  // Parsed before a TLS field is set, and just when TLS is on. An error leaves opt half filled,
  // which does no harm because the callers drop it and fail the construction.
  auto ech = v.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());
  opt->TLS = true;
  opt->ECHConfig = *ech;
  opt->SkipCertVerify = v.SkipCertVerify;
  opt->NameCertVerify = v.NameCertVerify;
  opt->Fingerprint = v.Fingerprint;
  opt->Certificate = v.Certificate;
  opt->PrivateKey = v.PrivateKey;
  return {};
}

// The plugin row of the entry: what the outbound keeps, or the row's
// construction error.
Result<ShadowSocksPlugin> NewPlugin(const ShadowSocksOption& o, const std::string& addr) {
  // Each branch sets Mode and the one settings object that belongs to it. pluginLayer later
  // chooses by Mode and dereferences that object without a test, so a new plugin must set both
  // together.
  ShadowSocksPlugin p;
  if (o.Plugin == "obfs") {
    if (auto r = DecodePluginOpts(o.PluginOpts, &p.Obfs); !r)
      return Fail(text::Errorf("ss %s initialize obfs error: %w", addr, r.error()));
    // The key is optional for the decoder but not here: a missing mode decodes to an empty string
    // and fails this test.
    if (p.Obfs.Mode != "tls" && p.Obfs.Mode != "http")
      return Fail(text::Errorf("ss %s obfs mode error: %s", addr, p.Obfs.Mode));
    // For this plugin Mode is "tls" or "http" and not the plugin's name. "shadow-tls" is a
    // different value, so the exact comparisons in pluginLayer do not mix them up.
    p.Mode = p.Obfs.Mode;
    return p;
  }
  if (o.Plugin == "v2ray-plugin") {
    V2rayObfsOption v;
    if (auto r = DecodePluginOpts(o.PluginOpts, &v); !r)
      return Fail(text::Errorf("ss %s initialize v2ray-plugin error: %w", addr, r.error()));
    if (v.WS.Mode != "websocket") return Fail(text::Errorf("ss %s obfs mode error: %s", addr, v.WS.Mode));
    auto opt = std::make_shared<v2rayplugin::Option>();
    if (auto r = FillWebsocketOption(v.WS, opt.get()); !r)
      return Fail(text::Errorf("ss %s initialize v2ray-plugin error: %w", addr, r.error()));
    opt->V2rayHttpUpgrade = v.V2rayHttpUpgrade;
    opt->V2rayHttpUpgradeFastOpen = v.V2rayHttpUpgradeFastOpen;
    // Shared with gost-plugin. The two are told apart later by which of V2ray and Gost is set.
    p.Mode = "websocket";
    p.V2ray = std::move(opt);
    return p;
  }
  if (o.Plugin == "gost-plugin") {
    GostObfsOption v;
    if (auto r = DecodePluginOpts(o.PluginOpts, &v); !r)
      return Fail(text::Errorf("ss %s initialize gost-plugin error: %w", addr, r.error()));
    if (v.Mode != "websocket") return Fail(text::Errorf("ss %s obfs mode error: %s", addr, v.Mode));
    auto opt = std::make_shared<gost::Option>();
    if (auto r = FillWebsocketOption(v, opt.get()); !r)
      return Fail(text::Errorf("ss %s initialize gost-plugin error: %w", addr, r.error()));
    p.Mode = "websocket";
    p.Gost = std::move(opt);
    return p;
  }
  if (o.Plugin == "shadow-tls") {
    // The browser fingerprint belongs to the proxy entry and not to plugin-opts, so it is passed
    // beside the map; the JLS and Restls branches do the same.
    auto t = NewShadowTLSPlugin(o.PluginOpts, o.ClientFingerprint);
    if (!t) return Fail(text::Errorf("ss %s initialize shadow-tls-plugin error: %w", addr, t.error()));
    p.Mode = "shadow-tls";
    p.ShadowTLS = std::move(*t);
    return p;
  }
  if (o.Plugin == "jls") {
    auto j = NewJLSPlugin(o.PluginOpts, o.ClientFingerprint);
    if (!j) return Fail(text::Errorf("ss %s initialize jls-plugin error: %w", addr, j.error()));
    p.Mode = "jls";
    p.JLS = std::move(*j);
    return p;
  }
  if (o.Plugin == "kcptun") {
    KcpTunOption k;
    if (auto r = DecodePluginOpts(o.PluginOpts, &k); !r)
      return Fail(text::Errorf("ss %s initialize kcptun-plugin error: %w", addr, r.error()));
    // Zero takes the default of one session; a count the 16-bit pool cannot
    // hold (or a negative one) is refused here rather than left to fail at
    // the first dial.
    if (k.Conn < 0 || k.Conn > 65535)
      return Fail(text::Errorf("ss %s initialize kcptun-plugin error: %w", addr,
                               text::Errorf("conn must be between 1 and 65535: %d", k.Conn)));
    kcptun::Config c = kcptun::ConfigFrom(k);
    p.Mode = "kcptun";
    // The one plugin object here that does work across flows: it opens the streams of all flows,
    // and Close shuts it down. The others are settings that flows read.
    p.Kcptun = kcptun::Client::New(std::move(c));
    return p;
  }
  if (o.Plugin == "restls") {
    auto r = NewRestlsPlugin(o.PluginOpts, o.ClientFingerprint);
    if (!r) return Fail(text::Errorf("ss %s initialize restls-plugin error: %w", addr, r.error()));
    p.Mode = "restls";
    p.Restls = std::move(*r);
    return p;
  }
  // Reached when no branch above matched, an empty plugin name included. Mode stays unset, and
  // pluginLayer then returns the connection as it came.
  return p;
}

}  // namespace

// Decodes the map, lets the JLS package check and build the config, then adds the entry's
// fingerprint while the config can still be changed. The shared result is const, since concurrent
// flows read the same object.
Result<std::shared_ptr<const jls::ClientConfig>> NewJLSPlugin(const std::map<std::string, value::Value>& opts,
                                                              const std::string& clientFingerprint) {
  JLSPluginOption v;
  if (auto r = DecodePluginOpts(opts, &v); !r) return Fail(r.error());
  auto c = jls::NewClientConfig(v.Host, v.Username, v.Password, v.ALPN);
  if (!c) return Fail(c.error());
  c->ClientFingerprint = clientFingerprint;
  return std::make_shared<const jls::ClientConfig>(std::move(*c));
}

// Certificate checking follows an order: a fingerprint comes first and takes the name along with
// it, a name alone comes second, and without either the plain skip-cert-verify value stands.
Result<std::shared_ptr<const restls::Config>> NewRestlsPlugin(const std::map<std::string, value::Value>& opts,
                                                              const std::string& clientFingerprint) {
  RestlsPluginOption v;
  if (auto r = DecodePluginOpts(opts, &v); !r) return Fail(r.error());
  auto c = restls::NewRestlsConfig(v.Host, v.Password, v.VersionHint, v.RestlsScript, clientFingerprint);
  if (!c) return Fail(c.error());
  c->InsecureSkipVerify = v.SkipCertVerify;
  if (!v.Fingerprint.empty()) {
    if (auto r = restls::SetFingerprint(*c, v.Fingerprint, v.NameCertVerify); !r) return Fail(r.error());
  } else if (!v.NameCertVerify.empty()) {
    // The built-in check would compare the certificate with the server name, so it is turned off
    // and a verifier for the configured name takes its place, with the config's own roots and
    // clock. The two lines belong together: the first without the second would leave the
    // certificate unchecked.
    c->InsecureSkipVerify = true;
    restls::SetNameCertVerify(*c, ca::NewNameCertVerifier(c->RootCAs, v.NameCertVerify, c->Time));
  }
  c->ForceTLS12 = v.ForceTLS12;
  return std::make_shared<const restls::Config>(std::move(*c));
}

// Copies the decoded options over field by field. Decoding is the one step that can fail here; the
// values themselves are not examined.
Result<std::shared_ptr<const shadowtls::ShadowTLSOption>> NewShadowTLSPlugin(
    const std::map<std::string, value::Value>& opts, const std::string& clientFingerprint) {
  ShadowTLSPluginOption v;
  if (auto r = DecodePluginOpts(opts, &v); !r) return Fail(r.error());
  auto t = std::make_shared<shadowtls::ShadowTLSOption>();
  t->Password = v.Password;
  t->Host = v.Host;
  t->Fingerprint = v.Fingerprint;
  t->Certificate = v.Certificate;
  t->PrivateKey = v.PrivateKey;
  t->ClientFingerprint = clientFingerprint;
  t->SkipCertVerify = v.SkipCertVerify;
  t->NameCertVerify = v.NameCertVerify;
  t->Version = v.Version;
  // ALPN is optional so that a missing key and an empty list stay apart: a missing key gives "h2"
  // and "http/1.1", while an empty list stays empty.
  t->ALPN = v.ALPN.value_or(std::vector<std::string>{"h2", "http/1.1"});
  return std::shared_ptr<const shadowtls::ShadowTLSOption>(std::move(t));
}

namespace {

// Where the Shadowsocks request points: the sentinel of the UDP-over-TCP
// version for a UDP carrier, else the flow's host, else its IP, else
// "<nil>", with the flow's port.
netip::Destination RequestDestination(const Metadata& m, const ShadowSocksOption& o) {
  // The dereference relies on the version being one that Sentinel knows. NewShadowSocks ensures it
  // by replacing 0 and refusing other values than kVersion1 and kVersion2.
  if (m.NetWork == constant::NetWork::UDP && o.UDPOverTCP) return *uot::Sentinel(o.UDPOverTCPVersion);
  return netip::Destination::FromHost(m.String(), m.DstPort);
}

}  // namespace

ShadowSocks::ShadowSocks(const BaseOption& base, ShadowSocksOption option, detail::SsMethodPtr method,
                         ShadowSocksPlugin plugin)
    : Base(base), option_(std::move(option)), method_(std::move(method)), plugin_(std::move(plugin)) {
  // Reads option_, not the parameter, which has been moved from by the time the body runs.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

// Checks the cipher, the plugin and the UDP-over-TCP version in this order and returns the first
// error with the server address in it. No connection is made here; the first flow does that.
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option) {
  ShadowSocksOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));

  std::shared_ptr<const constant::Clock> clock = constant::EngineClock();
  // The callback holds the clock by shared pointer, so the clock lives as long as the method that
  // asks it for the time.
  auto method = detail::NewSsMethod(o.Cipher, o.Password, [clock] { return clock->Now(); });
  if (!method)
    return Fail(text::Errorf("ss %s cipher: %s initialize error: %w", addr, o.Cipher, method.error()));

  auto plugin = NewPlugin(o, addr);
  if (!plugin) return Fail(plugin.error());

  // kcptun carries streams only: UDP rides in a Shadowsocks flow.
  if (plugin->Kcptun) o.UDPOverTCP = true;
  // Zero stands for a key that was not given and becomes version 1 before the test below, which
  // would otherwise refuse it. The check runs even when UDP over TCP is off.
  if (o.UDPOverTCPVersion == 0) o.UDPOverTCPVersion = uot::kVersion1;
  if (o.UDPOverTCPVersion != uot::kVersion1 && o.UDPOverTCPVersion != uot::kVersion2)
    return Fail(text::Errorf("ss %s unknown udp over tcp protocol version: %d", addr, o.UDPOverTCPVersion));

  // Must come before the return: it reads o, and the next line moves o away.
  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::Shadowsocks, o.UDP, o.Basic);
  return std::make_shared<ShadowSocks>(b, std::move(o), std::move(*method), std::move(*plugin));
}

// The kcptun client is the one thing kept between flows that needs closing. Flows over the other
// transports own their connections and end on their own.
Result<void> ShadowSocks::Close() {
  if (plugin_.Kcptun) plugin_.Kcptun->Close();
  return {};
}

// Resolves the server and opens a UDP socket for it. The address is returned with the socket
// because the callers need it again, either to address datagrams or to set up a kcptun session.
Task<Result<std::pair<net::PacketConnPtr, netip::AddrPort>>> ShadowSocks::listenPacketContext(Context ctx) {
  std::string network = "udp";
  std::string address = addr_;
  auto server = co_await resolveUDPAddr(ctx, std::move(network), std::move(address), prefer_);
  if (!server) co_return Fail(server.error());
  network = "udp";
  std::string local;
  // The empty local address leaves the choice of interface and port to the dialer and the system,
  // while *server tells the dialer which peer the socket is for.
  auto udp = co_await dialer_->ListenPacket(std::move(ctx), std::move(network), std::move(local), *server);
  if (!udp) co_return Fail(udp.error());
  co_return std::make_pair(net::PacketConnPtr(*udp), *server);
}

namespace {

// `ss` is only held: the outbound must outlive the socket opening it runs.
Task<Result<kcptun::DialResult>> KcptunDial(
    [[maybe_unused]] std::shared_ptr<ShadowSocks> ss,
    Task<Result<std::pair<net::PacketConnPtr, netip::AddrPort>>> open) {
  auto r = co_await std::move(open);
  if (!r) co_return Fail(r.error());
  co_return kcptun::DialResult{r->first, r->second};
}

}  // namespace

// Gives the raw stream that the plugin and the cipher are laid on. With kcptun the client opens a
// stream and calls the callback when it needs a new UDP socket; otherwise the dialer makes a TCP
// connection to the server.
Task<Result<net::ConnPtr>> ShadowSocks::dialContext(Context ctx) {
  if (plugin_.Kcptun) {
    auto self = std::static_pointer_cast<ShadowSocks>(shared_from_this());
    // Holds the outbound by shared pointer, because the client may run the callback while the
    // outbound's other owners are letting go. KcptunDial takes that pointer on into its own frame,
    // where it covers the suspended socket opening.
    kcptun::DialFunc dial = [self](Context c) {
      return KcptunDial(self, self->listenPacketContext(std::move(c)));
    };
    auto open = plugin_.Kcptun->OpenStream(ctx, std::move(dial));
    co_return co_await std::move(open);
  }
  std::string network = "tcp";
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(std::move(ctx), std::move(network), std::move(address));
  co_return c;
}

// Puts at most one plugin layer over c, chosen by the Mode that NewPlugin stored. On an error the
// caller closes the transport: DialContext keeps a handle of its own for that, since c is moved
// from here on.
Task<Result<net::ConnPtr>> ShadowSocks::pluginLayer(Context ctx, net::ConnPtr c) {
  if (plugin_.Mode == "websocket") {
    // Starts as an error, which is returned if neither settings object is present. NewPlugin sets
    // one of them whenever it sets this mode.
    Result<net::ConnPtr> ws = Fail(Error("plugin options is required"));
    if (plugin_.V2ray) {
      ws = co_await v2rayplugin::NewV2rayObfs(std::move(ctx), std::move(c), *plugin_.V2ray);
    } else if (plugin_.Gost) {
      ws = co_await gost::NewGostWebsocket(std::move(ctx), std::move(c), *plugin_.Gost);
    } else {
      co_return ws;
    }
    if (!ws) co_return Fail(text::Errorf("%s connect error: %w", addr_, ws.error()));
    co_return *ws;
  }
  if (plugin_.Mode == "shadow-tls") {
    // Its error goes up unchanged.
    std::optional<shadowtls::ShadowTLSOption> opt = *plugin_.ShadowTLS;
    auto handshake = shadowtls::NewShadowTLS(std::move(ctx), std::move(c), std::move(opt));
    co_return co_await std::move(handshake);
  }
  if (plugin_.Mode == "jls") {
    auto handshake = jls::NewClient(std::move(ctx), std::move(c), plugin_.JLS);
    auto j = co_await std::move(handshake);
    if (!j) co_return Fail(text::Errorf("%s (jls) connect error: %w", addr_, j.error()));
    co_return *j;
  }
  if (plugin_.Mode == "restls") {
    auto handshake = restls::NewRestls(std::move(ctx), std::move(c), plugin_.Restls);
    auto r = co_await std::move(handshake);
    if (!r) co_return Fail(text::Errorf("%s (restls) connect error: %w", addr_, r.error()));
    co_return net::ConnPtr(std::move(*r));
  }
  // The two obfs wrappers return at once without a handshake to wait for, so an unwilling server
  // does not show here but when the flow reads or writes.
  if (plugin_.Mode == "tls") co_return simpleobfs::NewTLSObfs(std::move(c), plugin_.Obfs.Host);
  if (plugin_.Mode == "http") {
    // The port part of the server address only.
    co_return simpleobfs::NewHTTPObfs(std::move(c), plugin_.Obfs.Host, std::to_string(option_.Port));
  }
  co_return c;
}

// Lays the plugin and then the cipher on a transport that is already open. It does not close that
// transport when a step fails; that stays with the caller.
Task<Result<net::ConnPtr>> ShadowSocks::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  auto layered = co_await pluginLayer(ctx, std::move(c));
  if (!layered) co_return Fail(layered.error());
  c = std::move(*layered);
  // The request waits behind a camouflage handshake (it leaves with the
  // first payload) and for a connection whose own handshake rides on its
  // first write.
  const bool deferred = plugin_.Mode == "shadow-tls" || plugin_.Mode == "restls" || plugin_.Mode == "jls" ||
                        net::NeedHandshake(c.get());
  // Depends on the network as well as on the target: a UDP flow over TCP asks the server for the
  // sentinel, and its real destination goes into the UDP-over-TCP layer in ListenPacketContext.
  netip::Destination dst = RequestDestination(*metadata, option_);
  // Returns without any I/O. Writing the request now would use up the first write that the layer
  // below is waiting for, and the payload could no longer travel with it.
  if (deferred) co_return method_->DialEarlyConn(std::move(c), dst);
  // A context that cannot be cancelled needs no watcher on the connection, so the guard is left
  // out.
  if (!ctx.Cancellable()) {
    auto r = co_await method_->DialConn(std::move(c), std::move(dst));
    co_return r;
  }
  // Set up while c still holds the connection, as the next line moves it into DialConn. Were the
  // two swapped, the guard would get an empty pointer and a cancelled context could not break off
  // a stuck write.
  net::ContextGuard guard = net::SetupContextForConn(ctx, c);
  auto r = co_await method_->DialConn(std::move(c), std::move(dst));
  // Ends the watch before the stream goes to the caller, so that a later end of ctx, which covers
  // the dial alone, does not touch a flow in use. It takes the address of r and can therefore
  // still change the result.
  guard(&r);
  co_return r;
}

Task<Result<constant::ConnPtr>> ShadowSocks::DialContext(Context ctx, MetadataPtr metadata) {
  auto c = co_await dialContext(ctx);
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  // A second handle on the raw connection. The layers take over the other one, and after a failure
  // in them this is the handle left to close the socket with.
  net::ConnPtr transport = *c;
  auto layered = co_await StreamConnContext(std::move(ctx), transport, std::move(metadata));
  if (!layered) {
    transport->Close();
    // Passed on unchanged, since pluginLayer has already put the server address in front of the
    // errors that get one.
    co_return Fail(layered.error());
  }
  co_return NewConn(std::move(*layered), *this);
}

// Two ways for UDP: inside a stream to the server, or as sealed datagrams from a socket of its
// own. kcptun takes the first, because NewShadowSocks switches UDPOverTCP on for it.
Task<Result<constant::PacketConnPtr>> ShadowSocks::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (option_.UDPOverTCP) {
    // The same path as a TCP flow, plugin included. The metadata still says UDP, and that is what
    // makes RequestDestination choose the sentinel. The carrier is open from here on, so the
    // failed lookup below has to close it.
    auto carrier = co_await DialContext(ctx, metadata);
    if (!carrier) co_return Fail(carrier.error());
    auto resolved = co_await ResolveUDP(ctx, metadata);
    if (!resolved) {
      (*carrier)->Close();
      co_return Fail(resolved.error());
    }
    // Read after ResolveUDP has succeeded, because it needs the target as an IP address and the
    // metadata may have held just a host name before.
    netip::Destination to(metadata->AddrPort());
    auto pc = uot::NewClientConn(std::move(*carrier), option_.UDPOverTCPVersion, to);
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
  }

  // Here the lookup comes before the socket is opened, so a failure has nothing to clean up.
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto udp = co_await listenPacketContext(std::move(ctx));
  if (!udp) co_return Fail(udp.error());
  // The server address returned with the socket goes to the cipher method as the fixed peer; the
  // flow's own target is given with each datagram.
  co_return NewPacketConn(method_->DialPacketConn(std::move(udp->first), udp->second), *this,
                          std::move(self));
}

}  // namespace zarvo::outbound
