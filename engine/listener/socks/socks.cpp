#include "engine/listener/socks/socks.h"

#include <map>
#include <mutex>
#include <set>

#include "engine/common/net/wrappers.h"
#include "engine/transport/socks4/socks4.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::socks {

namespace {

auth::AuthenticatorPtr AuthOf(const lconfig::AuthStorePtr& store) { return store ? store->Authenticator() : nullptr; }

// The tunnel's flow runs as a task of its own: the handshake's frames, and
// the listener's above them, are gone while a long-lived flow idles.
void StartFlow(constant::TunnelPtr tunnel, net::ConnPtr c, constant::MetadataPtr m) {
  auto ex = c->GetExecutor();
  async::Spawn(ex, inbound::HandOver(std::move(tunnel), std::move(c), std::move(m)));
}

Task<void> Drain(net::ConnPtr conn) {
  std::array<uint8_t, 512> scratch;
  for (;;) {
    auto n = co_await conn->Read(scratch);
    if (!n) break;
  }
  conn->Close();
}

struct Associations {
  std::mutex mu;
  std::map<uint16_t, std::multiset<netip::Addr>> live;
};
Associations& Assoc() {
  static Associations a;
  return a;
}

}  // namespace

void AddAssociation(uint16_t port, const netip::Addr& peer) {
  std::lock_guard lk(Assoc().mu);
  Assoc().live[port].insert(peer.Unmap().WithoutZone());
}

void RemoveAssociation(uint16_t port, const netip::Addr& peer) {
  std::lock_guard lk(Assoc().mu);
  auto it = Assoc().live.find(port);
  if (it == Assoc().live.end()) return;
  auto p = it->second.find(peer.Unmap().WithoutZone());
  if (p != it->second.end()) it->second.erase(p);
  if (it->second.empty()) Assoc().live.erase(it);
}

bool HasAssociation(uint16_t port, const netip::Addr& peer) {
  std::lock_guard lk(Assoc().mu);
  auto it = Assoc().live.find(port);
  return it != Assoc().live.end() && it->second.contains(peer.Unmap().WithoutZone());
}

Task<void> HandleSocks(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                       inbound::Additions additions) {
  auto bc = net::BufferedConn::New(conn);
  auto b = co_await bc->Peek(1);
  if (!b || b->empty()) {
    bc->Close();
    co_return;
  }
  const uint8_t v = (*b)[0];
  if (v == 4) {
    co_await HandleSocks4(bc, tunnel, store, additions);
  } else if (v == 5) {
    co_await HandleSocks5(bc, tunnel, store, additions);
  } else {
    bc->Close();
  }
}

Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                        inbound::Additions additions) {
  auto a = AuthOf(store);
  auto r = co_await socks4::ServerHandshake(conn, a);
  if (r.err) {
    conn->Close();
    co_return;
  }
  auto target = socks5::ParseAddr(r.target);
  if (target.empty()) {
    conn->Close();
    co_return;
  }
  additions.push_back(inbound::WithInUser(r.user));
  auto m = inbound::NewSocket(target, *conn, constant::Type::SOCKS4, additions);
  shell::LiftHandshakeLimit(*conn);
  StartFlow(std::move(tunnel), net::BufferedConn::Unwrap(conn), std::move(m));
}

Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                        inbound::Additions additions) {
  auto a = AuthOf(store);
  // An association is admitted before its success reply goes out: the
  // client may send its first datagram as soon as it reads the reply. It
  // lives as long as its control connection.
  const uint16_t port = conn->LocalAddr().port();
  const netip::Addr peer = conn->RemoteAddr().addr();
  bool associated = false;
  socks5::BeforeReply admit = [&associated, port, peer](const socks5::ServerHandshakeResult& res) {
    if (res.command != socks5::kCmdUDPAssociate) return;
    AddAssociation(port, peer);
    associated = true;
  };
  auto r = co_await socks5::ServerHandshake(conn, a, std::move(admit));
  if (r.err) {
    if (associated) RemoveAssociation(port, peer);
    conn->Close();
    co_return;
  }
  shell::LiftHandshakeLimit(*conn);
  if (r.command == socks5::kCmdUDPAssociate) {
    co_await Drain(conn);
    RemoveAssociation(port, peer);
    co_return;
  }
  additions.push_back(inbound::WithInUser(r.user));
  auto m = inbound::NewSocket(r.target, *conn, constant::Type::SOCKS5, additions);
  StartFlow(std::move(tunnel), net::BufferedConn::Unwrap(conn), std::move(m));
}

Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                         inbound::Additions additions, lconfig::AuthServer cfg) {
  return shell::NewProxy(std::move(lc), std::move(tunnel), std::move(additions), std::move(cfg), kDefaultName,
                         &HandleSocks);
}

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  return NewWithConfig(nullptr, std::move(tunnel), std::move(additions), shell::DefaultServer(std::move(addr)));
}

}  // namespace zarvo::socks
