#include "engine/common/async/runtime.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/listener/servershell/h3.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing/udp_servers.h"
#include "engine/listener/sing_tuic/sing_tuic.h"
#include "engine/log/log.h"
#include "lib/quic/io/io.h"

namespace zarvo::sing_tuic {

using async::Task;

namespace {

using Listener = sing::UdpServersListener<tuic::Server>;

Task<void> Serve(std::shared_ptr<tuic::Server> s) {
  auto r = co_await s->Serve();
  (void)r;
}

}  // namespace

Result<tuic::ServerOption> ServerOptionOf(const sing::TuicServer& cfg) {
  tuic::ServerOption o;
  servershell::Record r;
  r.Listen = cfg.Listen;
  r.Certificate = cfg.Certificate;
  r.PrivateKey = cfg.PrivateKey;
  r.ClientAuthType = cfg.ClientAuthType;
  r.ClientAuthCert = cfg.ClientAuthCert;
  r.EchKey = cfg.EchKey;
  auto tls = servershell::QuicServerTLS(r, cfg.ALPN);
  if (!tls) return Fail(tls.error());
  o.TlsConfig = std::move(*tls);

  const int idle = cfg.MaxIdleTime == 0 ? 15000 : cfg.MaxIdleTime;
  const int auth = cfg.AuthenticationTimeout == 0 ? 1000 : cfg.AuthenticationTimeout;
  quic::ConnectionConfig& q = o.QuicConfig;
  q.idle_timeout = static_cast<quic::Duration>(idle) * quic::kMillisecond;
  q.max_incoming_streams = kMaxIncomingStreams;
  q.max_incoming_uni_streams = kMaxIncomingStreams;
  q.enable_0rtt = true;
  q.enable_datagrams = true;
  q.initial_stream_window = 1572864;
  q.max_stream_window = 15728640;
  q.initial_connection_window = 6710886;
  q.max_connection_window = 67108864;

  int relay = cfg.MaxUdpRelayPacketSize == 0 ? 1500 : cfg.MaxUdpRelayPacketSize;
  const int frame = std::min(kPacketHeaderOverhead + relay, 1400);
  relay = frame - kPacketHeaderOverhead;
  q.max_datagram_frame_size = static_cast<uint64_t>(frame);
  o.MaxUdpRelayPacketSize = relay;
  o.CWND = cfg.CWND == 0 ? 32 : cfg.CWND;
  o.CongestionController = cfg.CongestionController;
  o.BBRProfile = cfg.BBRProfile;
  o.AuthenticationTimeout = std::chrono::milliseconds(auth);
  for (const auto& [id, password] : cfg.Users) {
    std::array<uint8_t, 16> key{};
    if (auto u = utils::ParseUUID(id)) key = u->bytes;
    o.Users[key] = password;
  }
  for (const auto& t : cfg.Token) o.Tokens.push_back(tuic::v4::GenTKN(t));
  return o;
}

Result<sing::MultiAddrListenerPtr> New(const sing::TuicServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-TUIC"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::TUIC, .Additions = additions, .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());
  auto opt = ServerOptionOf(cfg);
  if (!opt) return Fail(opt.error());
  sing::ListenerHandlerPtr h = *handler;
  opt->HandleTcpFn = [h](net::ConnPtr conn, socks5::Addr target, std::string user) -> Result<void> {
    inbound::Additions extra;
    if (!user.empty()) extra.push_back(inbound::WithInUser(std::move(user)));
    auto ex = conn->GetExecutor();
    async::Spawn(ex, h->HandleSocket(std::move(target), std::move(conn), std::move(extra)));
    return {};
  };
  opt->HandleUdpFn = [tunnel, additions](socks5::Addr target, constant::UDPPacketPtr p,
                                         std::string user) -> Result<void> {
    inbound::Additions all = additions;
    if (!user.empty()) all.push_back(inbound::WithInUser(std::move(user)));
    auto m = inbound::NewPacket(target, *p, constant::Type::TUIC, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(m));
    return {};
  };

  auto l = std::make_shared<Listener>(cfg.String());
  for (auto& addr : servershell::SplitListen(cfg.Listen, false)) {
    auto pc = shell::ListenPacket(lc, addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
    // Connections spread over the runtime's loops; the socket's loop keeps
    // reading and the handshakes.
    auto s = tuic::Server::NewServer(*opt, *pc, [] { return async::Runtime::Default().NextExecutor(); });
    if (!s) {
      (*pc)->Close();
      (void)l->Close();
      return Fail(s.error());
    }
    l->Add(*pc, *s);
    async::Spawn((*pc)->GetExecutor(), Serve(*s));
  }
  return sing::MultiAddrListenerPtr(l);
}

}  // namespace zarvo::sing_tuic
