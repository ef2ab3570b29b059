/*
 * Builds the ShadowQUIC outbound and passes its TCP flows and UDP associations to one shared
 * client. NewShadowQuic does the work up front: it fills in defaults, prepares the TLS and QUIC
 * settings and gives the client a dial callback that holds its own copies of them. The client
 * calls that callback for a QUIC connection, and a connection is handed over after its server has
 * passed the JLS check. Close goes to the client, and the destructor calls it too.
 */
#include "engine/adapter/outbound/shadowquic.h"

#include "engine/common/net/packet/packet.h"
#include "engine/common/utils/utils.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/uclient.h"
#include "engine/ntp/clock.h"
#include "engine/transport/shadowquic/jls.h"
#include "engine/transport/shadowquic/shadowquic.h"
#include "engine/transport/tuic/common/quic.h"
#include "lib/quic/io/io.h"

namespace zarvo::outbound {

// The table is a function-local static: built at the first call and shared by later ones. A new
// option needs a row here, or the key in the configuration does not reach its member.
const structure::RecordInfo& ShadowQuicOption::Fields() {
  using S = ShadowQuicOption;
  static const structure::RecordInfo info(
      "ShadowQuicOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Username>("Username", R"(proxy:"username,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::QUICVersions>("QUICVersions", R"(proxy:"quic-versions,omitempty")"),
          structure::Field<&S::UDPOverStream>("UDPOverStream", R"(proxy:"udp-over-stream,omitempty")"),
          structure::Field<&S::ZeroRTT>("ZeroRTT", R"(proxy:"zero-rtt,omitempty")"),
          structure::Field<&S::KeepAliveInterval>("KeepAliveInterval", R"(proxy:"keep-alive-interval,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(proxy:"congestion-controller,omitempty")"),
          structure::Field<&S::Up>("Up", R"(proxy:"up,omitempty")"),
          structure::Field<&S::Down>("Down", R"(proxy:"down,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
          structure::Field<&S::ReceiveWindowConn>("ReceiveWindowConn", R"(proxy:"recv-window-conn,omitempty")"),
          structure::Field<&S::ReceiveWindow>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
          structure::Field<&S::DisableMTUDiscovery>("DisableMTUDiscovery",
                                                    R"(proxy:"disable-mtu-discovery,omitempty")"),
          structure::Field<&S::MaxDatagramFrameSize>("MaxDatagramFrameSize",
                                                     R"(proxy:"max-datagram-frame-size,omitempty")"),
          structure::Field<&S::MaxOpenStreams>("MaxOpenStreams", R"(proxy:"max-open-streams,omitempty")"),
      });
  return info;
}

namespace {

// A QUIC connection through the engine dialer whose server proved itself
// by its JLS random; any other is closed unused.
net::Task<Result<shadowquic::QuicConnPtr>> DialShadowQuic(async::Context ctx, std::string addr,
                                                          std::vector<dialer::Option> dialOptions,
                                                          constant::DialerPtr d, tlsengine::Config tls,
                                                          quic::ConnectionConfig q, jls::User user) {
  auto dial = tuic::common::DialQuicEngine(std::move(ctx), std::move(addr), std::move(dialOptions), std::move(d),
                                           std::move(tls), std::move(q), false, 0);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  // The handshake has finished by now, but the server is not yet accepted. The check must stay
  // ahead of the return, or flows could run over a connection whose server did not prove that it
  // knows the user's credentials.
  if (auto ok = shadowquic::CheckJLSServer(**c, user); !ok) {
    (*c)->CloseWithError(0, "");
    co_return Fail(ok.error());
  }
  co_return *c;
}

}  // namespace

// The dialer is made in the body because it reads option_, which must have taken over the
// parameter first. The client is still null here; NewShadowQuic sets it afterwards.
ShadowQuic::ShadowQuic(const BaseOption& base, ShadowQuicOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

ShadowQuic::~ShadowQuic() { (void)Close(); }

// Works on a copy of the option, so that defaults can be written into it; the outbound then keeps
// the completed copy, and Option() shows the filled-in values.
Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(const ShadowQuicOption& option) {
  ShadowQuicOption o = option;
  const std::string addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));

  // TLS 1.3 with the JLS hello; the server proves itself by its random.
  ssl::Config base;
  base.ServerName = o.SNI.empty() ? o.Server : o.SNI;
  // 0x0304 is the TLS 1.3 version number; QUIC does not run over an older TLS.
  base.MinVersion = 0x0304;
  base.RootCAs = ca::GetCertPool();
  base.Time = [] { return ntp::Now(); };
  base.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  tlsengine::Config tls = tls::detail::EngineConfig(base, {});
  tls.alpn = base.NextProtos;
  const jls::User user{o.Username, o.Password};
  // Applied once the rest of the TLS config is set and before it is copied, so that both tls_ and
  // the copy in the dial callback carry the JLS settings.
  shadowquic::UseJLSClient(tls, user);

  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = 1400;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 1024;
  if (o.CWND == 0) o.CWND = 32;
  std::vector<uint32_t> versions{shadowquic::kQUICVersion1};
  // A configured list replaces the default of version 1 as a whole; it is not added to it.
  if (!o.QUICVersions.empty()) {
    auto v = shadowquic::ParseQUICVersions(o.QUICVersions);
    if (!v) return Fail(v.error());
    versions = std::move(*v);
  }
  quic::ConnectionConfig q;
  q.versions = versions;
  // A configured size sets both the start and the limit, which leaves that window no room to grow.
  // Otherwise the defaults apply: this one starts at 1572864 bytes and may reach 15728640, ten
  // times as much.
  q.initial_stream_window = o.ReceiveWindowConn > 0 ? uint64_t(o.ReceiveWindowConn) : 1572864;
  q.max_stream_window = o.ReceiveWindowConn > 0 ? uint64_t(o.ReceiveWindowConn) : 15728640;
  q.initial_connection_window = o.ReceiveWindow > 0 ? uint64_t(o.ReceiveWindow) : 6710886;
  q.max_connection_window = o.ReceiveWindow > 0 ? uint64_t(o.ReceiveWindow) : 67108864;
  q.max_incoming_streams = uint64_t(o.MaxOpenStreams);
  q.max_incoming_uni_streams = uint64_t(o.MaxOpenStreams);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.max_datagram_frame_size = uint64_t(o.MaxDatagramFrameSize);
  q.enable_datagrams = true;
  // No session is offered under JLS (it seals the hello as it goes out),
  // so 0-RTT has nothing to resume from.
  q.enable_0rtt = false;
  // The option counts milliseconds, so 15000 becomes 15 seconds. Zero or less leaves the field at
  // its default.
  if (o.KeepAliveInterval > 0) q.keep_alive = static_cast<quic::Duration>(o.KeepAliveInterval) * quic::kMillisecond;

  const BaseOption b = NewBaseOption(o.Name, addr, constant::AdapterType::ShadowQuic, true, o.Basic);
  auto s = std::make_shared<ShadowQuic>(b, o);
  s->quic_ = q;
  s->tls_ = tls;

  shadowquic::ClientOption co;
  co.UDPOverStream = o.UDPOverStream;
  co.CongestionController = o.CongestionController;
  co.SendBPS = utils::StringToBps(o.Up);
  co.ReceiveBPS = utils::StringToBps(o.Down);
  co.CWND = o.CWND;
  co.BBRProfile = o.BBRProfile;
  constant::DialerPtr d = s->dialer_;
  std::vector<dialer::Option> dialOptions = s->DialOptions();
  // Captures values and the dialer, not the outbound. The outbound owns the client and the client
  // owns this callback, so a shared pointer to the outbound in here would close a cycle and keep
  // its destructor from running.
  co.Dial = [addr, dialOptions, d, tls, q, user](async::Context ctx) {
    return DialShadowQuic(std::move(ctx), addr, dialOptions, d, tls, q, user);
  };
  s->client_ = std::make_shared<shadowquic::Client>(std::move(co));
  return s;
}

Task<Result<constant::ConnPtr>> ShadowQuic::DialContext(Context ctx, MetadataPtr metadata) {
  // The local pointer keeps the client alive while this coroutine is suspended in the dial.
  auto client = client_;
  auto dial = client->DialContext(std::move(ctx), std::move(metadata));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowQuic::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  // The target is resolved before the association is opened, so a failed lookup leaves nothing to
  // close. ctx and metadata are passed as copies here because the listen call below needs them
  // again.
  auto resolve = ResolveUDP(ctx, metadata);
  if (auto r = co_await std::move(resolve); !r) co_return Fail(r.error());
  auto client = client_;
  auto listen = client->ListenPacket(std::move(ctx), metadata);
  auto pc = co_await std::move(listen);
  if (!pc) co_return Fail(pc.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo ShadowQuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

Result<void> ShadowQuic::Close() {
  // The client is null when the object was constructed without NewShadowQuic or the factory has
  // not reached it yet; closing is then a success with no effect.
  if (client_) return client_->Close();
  return {};
}

}  // namespace zarvo::outbound
