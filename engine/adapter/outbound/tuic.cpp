#include "engine/adapter/outbound/tuic.h"

#include "engine/common/net/packet/packet.h"
#include "engine/common/utils/utils.h"
#include "engine/component/ech/ech.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/common/quic.h"
#include "engine/transport/vmess/tls.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/uot/uot.h"

namespace zarvo::outbound {

const structure::RecordInfo& TuicOption::Fields() {
  using S = TuicOption;
  static const structure::RecordInfo info(
      "TuicOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Token>("Token", R"(proxy:"token,omitempty")"),
          structure::Field<&S::UUID>("UUID", R"(proxy:"uuid,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::Ip>("Ip", R"(proxy:"ip,omitempty")"),
          structure::Field<&S::HeartbeatInterval>("HeartbeatInterval", R"(proxy:"heartbeat-interval,omitempty")"),
          structure::Field<&S::ALPN>("ALPN", R"(proxy:"alpn,omitempty")"),
          structure::Field<&S::ReduceRtt>("ReduceRtt", R"(proxy:"reduce-rtt,omitempty")"),
          structure::Field<&S::RequestTimeout>("RequestTimeout", R"(proxy:"request-timeout,omitempty")"),
          structure::Field<&S::UdpRelayMode>("UdpRelayMode", R"(proxy:"udp-relay-mode,omitempty")"),
          structure::Field<&S::CongestionController>("CongestionController",
                                                     R"(proxy:"congestion-controller,omitempty")"),
          structure::Field<&S::DisableSni>("DisableSni", R"(proxy:"disable-sni,omitempty")"),
          structure::Field<&S::MaxUdpRelayPacketSize>("MaxUdpRelayPacketSize",
                                                      R"(proxy:"max-udp-relay-packet-size,omitempty")"),
          structure::Field<&S::FastOpen>("FastOpen", R"(proxy:"fast-open,omitempty")"),
          structure::Field<&S::MaxOpenStreams>("MaxOpenStreams", R"(proxy:"max-open-streams,omitempty")"),
          structure::Field<&S::CWND>("CWND", R"(proxy:"cwnd,omitempty")"),
          structure::Field<&S::BBRProfile>("BBRProfile", R"(proxy:"bbr-profile,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::ReceiveWindowConn>("ReceiveWindowConn", R"(proxy:"recv-window-conn,omitempty")"),
          structure::Field<&S::ReceiveWindow>("ReceiveWindow", R"(proxy:"recv-window,omitempty")"),
          structure::Field<&S::DisableMTUDiscovery>("DisableMTUDiscovery",
                                                    R"(proxy:"disable-mtu-discovery,omitempty")"),
          structure::Field<&S::MaxDatagramFrameSize>("MaxDatagramFrameSize",
                                                     R"(proxy:"max-datagram-frame-size,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::ECHOpts>("ECHOpts", R"(proxy:"ech-opts,omitempty")"),
          structure::Field<&S::UDPOverStream>("UDPOverStream", R"(proxy:"udp-over-stream,omitempty")"),
          structure::Field<&S::UDPOverStreamVersion>("UDPOverStreamVersion",
                                                     R"(proxy:"udp-over-stream-version,omitempty")"),
      });
  return info;
}

Tuic::Tuic(const BaseOption& base, TuicOption option) : Base(base), option_(std::move(option)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Tuic>> NewTuic(const TuicOption& option) {
  TuicOption o = option;
  const std::string port = std::to_string(o.Port);
  const std::string addr = netip::JoinHostPort(o.Server, port);

  const std::string host = o.SNI.empty() ? o.Server : o.SNI;
  vmess::TLSConfig t;
  t.Host = host;
  t.SkipCertVerify = o.SkipCertVerify;
  t.NameCertVerify = o.NameCertVerify;
  // Without a server name in the hello the certificate is still checked
  // against the name the record gives.
  if (o.DisableSni && !o.SkipCertVerify && t.NameCertVerify.empty()) t.NameCertVerify = host;
  t.FingerPrint = o.Fingerprint;
  t.Certificate = o.Certificate;
  t.PrivateKey = o.PrivateKey;
  t.NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  auto tls = vmess::ToStdConfig(t);
  if (!tls) return Fail(tls.error());
  (*tls)->MinVersion = 0x0304;
  if (o.DisableSni) (*tls)->ServerName.clear();

  if (o.RequestTimeout == 0) o.RequestTimeout = 8000;
  if (o.HeartbeatInterval <= 0) o.HeartbeatInterval = 10000;
  if (o.MaxUdpRelayPacketSize == 0) o.MaxUdpRelayPacketSize = 1252;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 100;
  if (o.CWND == 0) o.CWND = 32;
  const bool v4 = !o.Token.empty();
  const int overhead = static_cast<int>(v4 ? tuic::V4PacketOverhead : tuic::V5PacketOverhead);
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = o.MaxUdpRelayPacketSize + overhead;
  if (o.MaxDatagramFrameSize > 1400) o.MaxDatagramFrameSize = 1400;
  o.MaxUdpRelayPacketSize = o.MaxDatagramFrameSize - overhead;

  quic::ConnectionConfig q;
  q.initial_stream_window = o.ReceiveWindowConn ? static_cast<uint64_t>(o.ReceiveWindowConn) : 1572864;
  q.max_stream_window = o.ReceiveWindowConn ? static_cast<uint64_t>(o.ReceiveWindowConn) : 15728640;
  q.initial_connection_window = o.ReceiveWindow ? static_cast<uint64_t>(o.ReceiveWindow) : 6710886;
  q.max_connection_window = o.ReceiveWindow ? static_cast<uint64_t>(o.ReceiveWindow) : 67108864;
  const int64_t streams = static_cast<int64_t>(o.MaxOpenStreams) + (static_cast<int64_t>(o.MaxOpenStreams) + 9) / 10;
  q.max_incoming_streams = static_cast<uint64_t>(std::max<int64_t>(streams, 0));
  q.max_incoming_uni_streams = q.max_incoming_streams;
  q.keep_alive = static_cast<quic::Duration>(o.HeartbeatInterval) * quic::kMillisecond;
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.enable_datagrams = true;
  q.max_datagram_frame_size = static_cast<uint64_t>(o.MaxDatagramFrameSize);
  q.enable_0rtt = o.ReduceRtt;

  std::string dialAddr = addr;
  if (!o.Ip.empty()) dialAddr = netip::JoinHostPort(o.Ip, port);

  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(ech.error());

  if (o.UDPOverStreamVersion == 0) o.UDPOverStreamVersion = 1;
  if (o.UDPOverStreamVersion != 1 && o.UDPOverStreamVersion != 2)
    return Fail(text::Errorf("tuic %s unknown udp over stream protocol version: %d", addr, o.UDPOverStreamVersion));

  BaseOption b = NewBaseOption(o.Name, dialAddr, constant::AdapterType::Tuic, true, o.Basic);
  // QUIC: fast open is the protocol's own; there is no multipath TCP.
  b.TFO = o.FastOpen;
  b.MPTCP = false;
  auto out = std::make_shared<Tuic>(b, o);
  out->dialAddr_ = dialAddr;
  out->tls_ = *tls;
  out->quic_ = q;
  out->ech_ = *ech;
  // 0-RTT resumes from the tickets of this outbound's earlier connections.
  if (o.ReduceRtt) out->sessions_ = tlsengine::NewSessionCache(8);
  int64_t maxOpen = o.MaxOpenStreams == 100 ? 90 : o.MaxOpenStreams;
  if (maxOpen < 1) maxOpen = 1;
  out->clientMaxOpenStreams_ = maxOpen;

  const auto mode = o.UdpRelayMode == "quic" ? tuic::types::UdpRelayModeQuic : tuic::types::UdpRelayModeNative;
  out->relayMode_ = mode;
  std::optional<tuic::v4::ClientOption> c4;
  std::optional<tuic::v5::ClientOption> c5;
  if (v4) {
    c4.emplace();
    c4->Token = tuic::v4::GenTKN(o.Token);
    c4->UdpRelayMode = mode;
    c4->RequestTimeout = std::chrono::milliseconds(o.RequestTimeout);
    c4->MaxUdpRelayPacketSize = o.MaxUdpRelayPacketSize;
    c4->FastOpen = o.FastOpen;
    c4->MaxOpenStreams = maxOpen;
    out->clientRelaySize_ = c4->MaxUdpRelayPacketSize;
  } else {
    c5.emplace();
    if (auto u = utils::ParseUUID(o.UUID)) c5->Uuid = u->bytes;
    c5->Password = o.Password;
    c5->UdpRelayMode = mode;
    c5->MaxOpenStreams = maxOpen;
    c5->MaxUdpRelayPacketSize = std::min(o.MaxUdpRelayPacketSize, static_cast<int>(tuic::V5MaxFragmentPayload));
    out->clientRelaySize_ = c5->MaxUdpRelayPacketSize;
  }
  std::weak_ptr<Tuic> weak = out;
  tuic::types::DialFunc dial = [weak](Context ctx) { return Tuic::Dial(weak, std::move(ctx)); };
  out->pool_ = std::make_shared<tuic::PoolClient>(std::move(c4), std::move(c5), std::move(dial));
  return out;
}

Task<Result<tuic::types::QuicConnPtr>> Tuic::Dial(std::weak_ptr<Tuic> self, Context ctx) {
  auto t = self.lock();
  if (!t) co_return Fail(errs::Closed());
  co_return co_await t->dial(std::move(ctx));
}

Task<Result<tuic::types::QuicConnPtr>> Tuic::dial(Context ctx) {
  ssl::ConfigPtr tls = tls_;
  if (ech_) {
    tls = std::make_shared<ssl::Config>(*tls_);
    auto e = co_await ech::Config::ClientHandle(ech_, ctx, tls);
    if (!e) co_return Fail(text::Errorf("resolve ECH config error: %w", e.error()));
  }
  auto d = tuic::common::DialQuic(std::move(ctx), dialAddr_, DialOptions(), dialer_, tls, quic_, option_.ReduceRtt, 0,
                                  sessions_);
  auto c = co_await std::move(d);
  if (!c) co_return Fail(c.error());
  tuic::common::SetCongestionController(**c, option_.CongestionController, option_.CWND, option_.BBRProfile);
  co_return *c;
}

Task<Result<constant::ConnPtr>> Tuic::DialContext(Context ctx, MetadataPtr metadata) {
  auto pool = pool_;
  auto c = co_await pool->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Tuic::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto resolved = co_await ResolveUDP(ctx, metadata);
  if (!resolved) co_return Fail(resolved.error());
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  if (!option_.UDPOverStream) {
    auto pool = pool_;
    auto pc = co_await pool->ListenPacket(std::move(ctx), metadata);
    if (!pc) co_return Fail(pc.error());
    co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(*pc)), *this, std::move(self));
  }
  // One stream to the UDP-over-TCP sentinel, the datagrams framed on it.
  const int version = option_.UDPOverStreamVersion;
  auto sentinel = *uot::Sentinel(version);
  auto m = std::make_shared<constant::Metadata>(*metadata);
  m->Host = sentinel.name();
  m->DstIP = {};
  m->DstPort = 0;
  auto pool = pool_;
  auto c = co_await pool->DialContext(std::move(ctx), std::move(m));
  if (!c) co_return Fail(c.error());
  netip::Destination to(metadata->AddrPort());
  if (auto u = metadata->UDPAddr()) to = netip::Destination(*u);
  auto pc = uot::NewClientConn(std::move(*c), version, to);
  co_return NewPacketConn(net::packet::NewThreadSafePacketConn(std::move(pc)), *this, std::move(self));
}

constant::ProxyInfo Tuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  info.SMUX = false;
  return info;
}

}  // namespace zarvo::outbound
