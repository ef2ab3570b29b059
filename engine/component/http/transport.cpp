// One call's connections: dialed through the tunnel, a named proxy or
// directly, TLS for https, and the kept-alive ones between redirect hops.
#include <algorithm>
#include <iterator>
#include <utility>

#include "engine/component/http/internal.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::http {

namespace {

// The transport's fixed settings.
constexpr size_t kMaxIdleConns = 100;
constexpr size_t kMaxIdleConnsPerHost = 2;  // the client's default per host
constexpr auto kIdleConnTimeout = std::chrono::seconds(30);

Task<Result<net::ConnPtr>> DialStep(Context ctx, const option& opt, std::string address) {
  std::string network = "tcp";
  if (opt.dialer) co_return co_await opt.dialer->DialContext(ctx, network, address);
  InnerHandler inner = CurrentInnerHandler();
  if (inner) {
    if (auto c = inner(address, opt.specialProxy)) co_return *c;
  }
  // No tunnel yet, or an address it cannot take: dial directly.
  co_return co_await dialer::DialContext(ctx, network, address);
}

}  // namespace

std::unique_ptr<PersistConn> Transport::TakeIdle(const std::string& key) {
  auto now = Clock::now();
  std::erase_if(idle, [&](auto& pc) { return now - pc->idle_since > kIdleConnTimeout; });
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if ((*it)->key != key) continue;
    auto pc = std::move(*it);
    idle.erase(std::next(it).base());
    return pc;
  }
  return nullptr;
}

void Transport::PutIdle(std::unique_ptr<PersistConn> pc) {
  size_t same = static_cast<size_t>(
      std::count_if(idle.begin(), idle.end(), [&](auto& p) { return p->key == pc->key; }));
  if (same >= kMaxIdleConnsPerHost) {
    auto oldest = std::find_if(idle.begin(), idle.end(), [&](auto& p) { return p->key == pc->key; });
    idle.erase(oldest);
  }
  if (idle.size() >= kMaxIdleConns) idle.pop_front();
  pc->idle_since = Clock::now();
  pc->reused = true;
  idle.push_back(std::move(pc));
}

Task<Result<std::unique_ptr<PersistConn>>> Connect(Transport* t, std::string key, bool https,
                                                   std::string host, std::string port) {
  auto address = dialer::JoinHostPort(host, port);
  auto conn = co_await DialStep(t->ctx, t->opt, std::move(address));
  if (!conn) co_return Fail(conn.error());
  auto pc = std::make_unique<PersistConn>();
  pc->key = std::move(key);
  pc->conn = *conn;
  net::ConnPtr raw_conn = *conn;
  // A deadline ends the context on the timer thread: the close runs on the
  // connection's executor.
  pc->on_cancel = t->ctx.OnDone(raw_conn->GetExecutor(), [raw_conn] { raw_conn->Close(); });

  if (https) {
    auto cfg = t->tls->Clone();
    if (cfg->ServerName.empty()) cfg->ServerName = host;
    auto tc = ssl::Client(*conn, cfg);
    if (!tc) co_return Fail(tc.error());
    // Closing the connection ends a stalled handshake whatever the
    // connection below is (socket, tunnel pipe, proxied stream).
    auto [hctx, cancel] = async::WithTimeout(t->ctx, TLSHandshakeWait());
    net::ConnPtr tls_conn = *tc;
    auto on_timeout = hctx.OnDone(tls_conn->GetExecutor(), [tls_conn] { tls_conn->Close(); });
    auto h = co_await (*tc)->Handshake();
    bool timed_out = hctx.Err().has_value();
    on_timeout = {};
    cancel();
    if (!h || timed_out) {
      (*tc)->Close();
      if (auto e = t->ctx.Err()) co_return Fail(*e);
      if (timed_out) co_return Fail(Error("net/http: TLS handshake timeout"));
      co_return Fail(h.error());
    }
    pc->conn = *tc;
  }
  pc->wire = NewWire(pc->conn);
  co_return pc;
}

}  // namespace zarvo::http
