#include "engine/listener/servershell/shadowtls.h"

#include "engine/common/net/handshake_listener.h"
#include "engine/listener/camouflage/camouflage.h"
#include "engine/log/log.h"

namespace zarvo::servershell {

namespace {

shadowtls::DialFunc ShadowTLSCoverDialer(constant::TunnelPtr tunnel, std::string proxy) {
  return [cover = camouflage::TunnelDialer(std::move(tunnel), std::move(proxy))](
             async::Context, std::string, std::string address) { return cover(std::move(address)); };
}

}  // namespace

Result<ShadowTLSBuilder> ShadowTLSBuilder::New(constant::TunnelPtr tunnel, const sing::ShadowTLS& o) {
  std::map<std::string, shadowtls::HandshakeConfig> perName;
  if (o.Version > 1)
    for (const auto& [name, h] : o.HandshakeForServerName)
      perName[name] = {h.Dest, ShadowTLSCoverDialer(tunnel, h.Proxy)};
  std::vector<shadowtls::User> users;
  if (o.Users)
    for (const auto& u : *o.Users) users.push_back({u.Name, u.Password});
  auto mode = shadowtls::ParseWildcardSNI(o.WildcardSNI);
  shadowtls::HandshakeConfig def{o.Handshake.Dest, ShadowTLSCoverDialer(tunnel, o.Handshake.Proxy)};
  auto cfg = shadowtls::NewServerConfig(o.Version, o.Password, std::move(users), std::move(def),
                                        std::move(perName), o.StrictMode, static_cast<int>(mode));
  if (!cfg) return Fail(cfg.error());
  ShadowTLSBuilder b;
  b.config_ = std::move(*cfg);
  return b;
}

std::shared_ptr<net::Listener> ShadowTLSBuilder::NewListener(std::shared_ptr<net::Listener> inner) const {
  net::HandshakeFunc handshake = [cfg = config_](async::Context ctx, net::ConnPtr c) {
    return shadowtls::Server(std::move(ctx), std::move(c), cfg);
  };
  net::FaultHook fault = [](const std::string& what) {
    log::Errorln("shadowtls server panic: %s\n%s", what, std::string());
  };
  return net::NewHandleContextListener(async::Context::Background(), std::move(inner), std::move(handshake),
                                       std::move(fault));
}

}  // namespace zarvo::servershell
