#include "engine/listener/mixed/mixed.h"

#include "engine/common/net/wrappers.h"
#include "engine/listener/http/http.h"
#include "engine/listener/socks/socks.h"

namespace zarvo::mixed {

async::Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                             inbound::Additions additions) {
  auto bc = net::BufferedConn::New(conn);
  auto b = co_await bc->Peek(1);
  if (!b || b->empty()) {
    bc->Close();
    co_return;
  }
  const uint8_t v = (*b)[0];
  if (v == 4) {
    co_await socks::HandleSocks4(bc, tunnel, store, additions);
  } else if (v == 5) {
    co_await socks::HandleSocks5(bc, tunnel, store, additions);
  } else {
    co_await lhttp::HandleConn(bc, tunnel, store, additions);
  }
}

Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                         inbound::Additions additions, lconfig::AuthServer cfg) {
  return shell::NewProxy(std::move(lc), std::move(tunnel), std::move(additions), std::move(cfg), kDefaultName,
                         &HandleConn);
}

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  return NewWithConfig(nullptr, std::move(tunnel), std::move(additions), shell::DefaultServer(std::move(addr)));
}

}  // namespace zarvo::mixed
