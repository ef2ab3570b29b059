#include "lib/tls/tlsengine/listener.h"

#include "engine/common/net/handshake_listener.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::tlsengine {

namespace {

net::Task<Result<net::ConnPtr>> ServeOne(std::shared_ptr<const ServerConfig> cfg, net::ConnPtr raw) {
  auto conn = TlsConn::Server(std::move(raw), *cfg);
  auto h = co_await conn->Handshake();
  if (!h) co_return Fail(h.error());
  co_return net::ConnPtr(conn);
}

}  // namespace

std::unique_ptr<net::Listener> NewListener(async::Context ctx, std::shared_ptr<net::Listener> inner,
                                           ServerConfig cfg, std::chrono::milliseconds handshake_timeout) {
  auto shared = std::make_shared<const ServerConfig>(std::move(cfg));
  auto handle = [shared](async::Context, net::ConnPtr raw) { return ServeOne(shared, std::move(raw)); };
  return net::NewHandleContextListener(std::move(ctx), std::move(inner), std::move(handle), {},
                                       handshake_timeout);
}

}  // namespace zarvo::tlsengine
