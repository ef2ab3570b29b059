#include "engine/listener/servershell/jls.h"

#include "engine/common/net/handshake_listener.h"
#include "engine/listener/inner/inner.h"

namespace zarvo::servershell {

namespace {

async::Task<Result<net::ConnPtr>> DialJLSFallback(constant::TunnelPtr tunnel, std::string address,
                                                  std::string proxy) {
  co_return inner::HandleTcp(std::move(tunnel), std::move(address), std::move(proxy));
}

}  // namespace

Result<JLSBuilder> JLSBuilder::New(constant::TunnelPtr tunnel, const sing::JLSConfig& o) {
  std::vector<jls::User> users;
  for (const auto& u : o.Users) users.push_back({u.Username, u.Password});
  jls::DialFunc dial = [tunnel = std::move(tunnel), proxy = o.Proxy](async::Context, std::string,
                                                                     std::string address) {
    return DialJLSFallback(tunnel, std::move(address), proxy);
  };
  std::optional<std::vector<std::string>> alpn;
  if (!o.ALPN.empty()) alpn = o.ALPN;
  auto cfg =
      jls::NewServerConfig(o.SNI, o.Dest, std::move(users), o.RateLimit, std::move(dial), std::move(alpn));
  if (!cfg) return Fail(cfg.error());
  JLSBuilder b;
  b.config_ = std::move(*cfg);
  return b;
}

std::shared_ptr<net::Listener> JLSBuilder::NewListener(std::shared_ptr<net::Listener> inner) const {
  net::HandshakeFunc handshake = [cfg = config_](async::Context ctx, net::ConnPtr c) {
    return jls::Server(std::move(ctx), std::move(c), cfg);
  };
  return net::NewHandleContextListener(async::Context::Background(), std::move(inner), std::move(handshake));
}

}  // namespace zarvo::servershell
