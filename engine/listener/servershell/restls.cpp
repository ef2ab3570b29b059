#include "engine/listener/servershell/restls.h"

#include <chrono>

#include "engine/listener/camouflage/camouflage.h"
#include "engine/transport/jls/jls.h"

namespace zarvo::servershell {

namespace {

async::Task<Result<net::ConnPtr>> DialLimited(camouflage::DialFunc cover, std::string address,
                                              uint64_t rate) {
  auto dial = cover(std::move(address));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  if (rate == 0) co_return *c;
  co_return jls::NewRateLimitedConn(std::move(*c), rate);
}

}  // namespace

Result<RestlsBuilder> RestlsBuilder::New(constant::TunnelPtr tunnel, const sing::ResTLS& o) {
  tlsengine::restls::DialFunc dial = [cover = camouflage::TunnelDialer(std::move(tunnel), o.Proxy),
                                      rate = o.RateLimit](std::string address) {
    return DialLimited(cover, std::move(address), rate);
  };
  auto cfg = tlsengine::restls::NewServerConfig(o.Dest, o.Password, o.RestlsScript, o.MinRecordLen,
                                                o.RateLimit, std::move(dial));
  if (!cfg) return Fail(cfg.error());
  RestlsBuilder b;
  b.config_ = std::move(*cfg);
  return b;
}

std::shared_ptr<net::Listener> RestlsBuilder::NewListener(std::shared_ptr<net::Listener> inner) const {
  net::HandshakeFunc handshake = [cfg = config_](async::Context ctx, net::ConnPtr c) {
    return tlsengine::restls::Server(std::move(ctx), std::move(c), cfg);
  };
  // The server bounds its own watched handshake; a stranger relayed to the
  // real site lasts as long as the two talk.
  return camouflage::NewListener(std::move(inner), std::move(handshake), "restls", std::chrono::hours(24));
}

}  // namespace zarvo::servershell
