#include "engine/adapter/outbound/singmux.h"

#include "engine/component/proxydialer/proxydialer.h"
#include "engine/transport/singmux/client.h"

namespace zarvo::outbound {

const structure::RecordInfo& BrutalOption::Fields() {
  using S = BrutalOption;
  static const structure::RecordInfo info(
      "BrutalOption", {
                          structure::Field<&S::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
                          structure::Field<&S::Up>("Up", R"(proxy:"up,omitempty")"),
                          structure::Field<&S::Down>("Down", R"(proxy:"down,omitempty")"),
                      });
  return info;
}

const structure::RecordInfo& SingMuxOption::Fields() {
  using S = SingMuxOption;
  static const structure::RecordInfo info(
      "SingMuxOption",
      {
          structure::Field<&S::Enabled>("Enabled", R"(proxy:"enabled,omitempty")"),
          structure::Field<&S::Protocol>("Protocol", R"(proxy:"protocol,omitempty")"),
          structure::Field<&S::MaxConnections>("MaxConnections", R"(proxy:"max-connections,omitempty")"),
          structure::Field<&S::MinStreams>("MinStreams", R"(proxy:"min-streams,omitempty")"),
          structure::Field<&S::MaxStreams>("MaxStreams", R"(proxy:"max-streams,omitempty")"),
          structure::Field<&S::Padding>("Padding", R"(proxy:"padding,omitempty")"),
          structure::Field<&S::Statistic>("Statistic", R"(proxy:"statistic,omitempty")"),
          structure::Field<&S::OnlyTcp>("OnlyTcp", R"(proxy:"only-tcp,omitempty")"),
          structure::Field<&S::BrutalOpts>("BrutalOpts", R"(proxy:"brutal-opts,omitempty")"),
      });
  return info;
}

SingMux::SingMux(ProxyAdapterPtr proxy, std::shared_ptr<singmux::Client> client, bool onlyTcp)
    : proxy_(std::move(proxy)), client_(std::move(client)), onlyTcp_(onlyTcp) {}

Task<Result<constant::ConnPtr>> SingMux::DialContext(Context ctx, MetadataPtr metadata) {
  netip::Destination to;
  if (!metadata->Host.empty())
    to = netip::Destination::Name(metadata->Host, metadata->DstPort);
  else if (metadata->DstIP.IsValid())
    to = netip::Destination(metadata->DstIP, metadata->DstPort);
  else
    to = netip::Destination::Name("<nil>", metadata->DstPort);
  auto client = client_;
  auto c = co_await client->DialContext(std::move(ctx), std::move(to));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> SingMux::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  if (onlyTcp_) co_return co_await proxy_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!metadata->DstIP.IsValid()) {
    auto r = co_await proxy_->ResolveUDP(ctx, metadata);
    if (!r) co_return Fail(r.error());
  }
  auto client = client_;
  netip::Destination to(metadata->DstIP, metadata->DstPort);
  auto pc = co_await client->ListenPacket(std::move(ctx), std::move(to));
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  // Replies and writes of the tunnel's tasks reach the stream one at a time.
  auto safe = net::packet::NewThreadSafePacketConn(std::move(*pc));
  co_return NewPacketConn(std::move(safe), *this);
}

bool SingMux::SupportUDP() const { return onlyTcp_ ? proxy_->SupportUDP() : true; }
bool SingMux::SupportUOT() const { return onlyTcp_ ? proxy_->SupportUOT() : true; }

constant::ProxyInfo SingMux::ProxyInfo() const {
  auto info = proxy_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Result<void> SingMux::Close() {
  client_->Reset();
  return proxy_->Close();
}

Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr proxy) {
  // Carriers are flows of the wrapped outbound (INNER, to the sentinel).
  auto bridge = proxydialer::New(proxy, option.Statistic);
  singmux::ClientOptions co;
  co.Dial = [bridge](async::Context ctx, netip::Destination to) {
    return bridge->DialContext(std::move(ctx), "tcp", to.ToString());
  };
  co.Protocol = option.Protocol;
  co.MaxConnections = option.MaxConnections;
  co.MinStreams = option.MinStreams;
  co.MaxStreams = option.MaxStreams;
  co.Padding = option.Padding;
  co.Brutal = {option.BrutalOpts.Enabled, utils::StringToBps(option.BrutalOpts.Up),
               utils::StringToBps(option.BrutalOpts.Down)};
  auto client = singmux::Client::New(std::move(co));
  if (!client) return Fail(client.error());
  return ProxyAdapterPtr(std::make_shared<SingMux>(std::move(proxy), std::move(*client), option.OnlyTcp));
}

}  // namespace zarvo::outbound
