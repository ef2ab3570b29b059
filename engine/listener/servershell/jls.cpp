#include "engine/listener/servershell/jls.h"

#include "engine/common/net/handshake_listener.h"
#include "engine/listener/camouflage/camouflage.h"

namespace zarvo::servershell {

Result<JLSBuilder> JLSBuilder::New(constant::TunnelPtr tunnel, const sing::JLSConfig& o) {
  std::vector<jls::User> users;
  for (const auto& u : o.Users) users.push_back({u.Username, u.Password});
  jls::DialFunc dial = [cover = camouflage::TunnelDialer(std::move(tunnel), o.Proxy)](
                           async::Context, std::string, std::string address) { return cover(std::move(address)); };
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
