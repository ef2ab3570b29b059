#include "engine/listener/servershell/h3.h"

#include "lib/tls/ssl/engine_server.h"

namespace zarvo::servershell {

quic::EndpointConfig H3EndpointConfig(ssl::ConfigPtr tls) {
  quic::EndpointConfig ec;
  ec.tls = ssl::EngineServerConfig(std::move(tls));
  ec.tls.alpn = {"h3"};
  return ec;
}

}  // namespace zarvo::servershell
