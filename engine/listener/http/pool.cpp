// Upstream connections: dialed as flows of the tunnel, TLS for https
// origins, and the pool that keeps them between requests of one client
// connection.
#include <algorithm>
#include <atomic>
#include <utility>

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/component/ca/ca.h"
#include "engine/listener/http/internal.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::lhttp {

namespace {

// Kept as an atomic nanosecond count so that the setter can swap it while connections read it.
std::atomic<int64_t> tlsHandshakeTimeoutNs{std::chrono::nanoseconds(kUpstreamTLSHandshakeTimeout).count()};

std::atomic<int64_t> idleTimeoutNs{std::chrono::nanoseconds(kUpstreamIdleTimeout).count()};

}  // namespace

Task<Result<void>> UpstreamHandshake(ssl::TlsConnPtr tls) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(),
                                          std::chrono::nanoseconds(tlsHandshakeTimeoutNs.load()));
  auto r = co_await tls->HandshakeContext(ctx);
  // The context is ended as soon as the handshake returns, on success and on failure alike, rather
  // than at its timeout.
  cancel();
  co_return r;
}

Result<net::ConnPtr> DialThroughTunnel(StatePtr st, const std::string& hostport) {
  auto target = socks5::ParseAddr(hostport);
  if (target.empty()) return Fail(socks5::ErrAddressNotSupported());
  auto pair = net::deadline::Pipe(st->client->GetExecutor());
  auto m = inbound::NewHTTP(target, *st->client, st->WithUser());
  // The tunnel serves the far end in a task of its own that is not awaited, so a returned
  // connection shows only that the address parsed, not that the origin was reached.
  async::Spawn(st->client->GetExecutor(), inbound::HandOver(st->tunnel, pair.b, m));
  return net::ConnPtr(pair.a);
}

Result<UpstreamPtr> Dial(StatePtr st, const std::string& scheme, const std::string& host) {
  std::string hostport = host;
  std::string hostOnly = host;
  if (auto hp = netip::SplitHostPort(host)) {
    hostOnly = hp->host;
  } else {
    // Brackets come off a bare IPv6 literal before the port is joined on: "[::1]" gives the host
    // "::1".
    if (hostOnly.size() >= 2 && hostOnly.front() == '[') hostOnly = hostOnly.substr(1, hostOnly.size() - 2);
    hostport = netip::JoinHostPort(hostOnly, scheme == "https" ? "443" : "80");
  }
  auto c = DialThroughTunnel(st, hostport);
  if (!c) return Fail(c.error());
  auto u = std::make_shared<Upstream>();
  u->key = scheme + "://" + hostport;
  u->conn = *c;
  if (scheme == "https") {
    ca::Option opt;
    opt.TLSConfig = std::make_shared<ssl::Config>();
    opt.TLSConfig->ServerName = hostOnly;
    auto cfg = ca::GetTLSConfig(opt);
    if (!cfg) return Fail(cfg.error());
    auto tc = ssl::Client(u->conn, *cfg);
    if (!tc) return Fail(tc.error());
    // conn and tls now point to the same TLS connection, so later reads, writes and closes go
    // through it; UpstreamHandshake has to run on it first.
    u->conn = *tc;
    u->tls = *tc;
  }
  return u;
}

namespace {

// Closes parked upstream connections that stayed idle for the limit: one
// sweeper per client connection while anything is parked, waking when the
// oldest would run out, so parking and reuse set no timer. Runs on the
// client connection's executor, as every use of the pool does.
Task<void> SweepIdle(std::weak_ptr<ConnState> w, async::Context ctx) {
  // With a 90 second limit and connections parked at 0 and 30 seconds, it wakes at 90, closes the
  // first and sleeps until 120.
  for (;;) {
    std::chrono::steady_clock::time_point due;
    {
      auto st = w.lock();
      if (!st) co_return;
      const auto limit = std::chrono::nanoseconds(idleTimeoutNs.load());
      const auto now = std::chrono::steady_clock::now();
      std::erase_if(st->idle, [&](const UpstreamPtr& u) {
        if (now - u->parkedAt < limit) return false;
        u->conn->Close();
        return true;
      });
      if (st->idle.empty()) {
        // Clearing the mark lets the next Park start a new sweeper.
        st->sweepEnd.reset();
        co_return;
      }
      due = st->idle.front()->parkedAt;
      for (const auto& u : st->idle) due = std::min(due, u->parkedAt);
      due += limit;
    }
    // If the oldest connection was taken in the meantime, the wake-up finds nothing due and works
    // out a new time.
    auto slept = co_await async::Sleep(ctx, due - std::chrono::steady_clock::now());
    // A cancelled sweeper leaves sweepEnd alone, since by then it may belong to a successor.
    if (!slept) co_return;
  }
}

}  // namespace

// The connection leaves the pool when taken, so no other request can pick it up until the caller
// parks it again.
UpstreamPtr TakeIdle(ConnState& st, const std::string& key) {
  for (auto it = st.idle.begin(); it != st.idle.end(); ++it) {
    if ((*it)->key == key || (*it)->key.starts_with(key + ":")) {
      auto up = *it;
      st.idle.erase(it);
      return up;
    }
  }
  return nullptr;
}

void Park(StatePtr st, UpstreamPtr up) {
  up->parkedAt = std::chrono::steady_clock::now();
  st->idle.push_back(up);
  if (st->sweepEnd) return;  // the running sweeper sees it
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  // Set before the spawn, because the sweeper itself resets it once the pool is empty.
  st->sweepEnd = std::move(cancel);
  async::Spawn(st->client->GetExecutor(), SweepIdle(st, ctx));
}

// May be called repeatedly: a second call finds no connections and no sweeper to end. The exchange
// empties sweepEnd before the cancel runs, so a later Park starts afresh.
void ConnState::FlushIdle() {
  for (auto& u : idle) u->conn->Close();
  idle.clear();
  if (auto end = std::exchange(sweepEnd, std::nullopt)) (*end)();
}

// A sweeper already asleep keeps its old wake-up time and reads the new limit when it next wakes.
std::chrono::nanoseconds SetUpstreamIdleTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(idleTimeoutNs.exchange(d.count()));
}

// Applies to handshakes started afterwards; one under way keeps the limit it began with.
std::chrono::nanoseconds SetUpstreamTLSHandshakeTimeoutForTest(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(tlsHandshakeTimeoutNs.exchange(d.count()));
}

}  // namespace zarvo::lhttp
