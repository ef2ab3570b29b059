// DNS over TLS: framed queries over TLS connections kept in a small pool of
// idle ones, the newest reused first.
#include <deque>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/component/ca/ca.h"
#include "engine/dns/exchange.h"
#include "engine/dns/handoff.h"
#include "engine/dns/transport.h"
#include "engine/tunnel/dns_dialer.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::dns {

namespace {

// Limits idle connections only. Ten queries at once may hold ten connections; the limit applies as
// they are put back.
constexpr size_t kMaxIdle = 8;

// Closes on the connection's own executor, since callers may be on another thread. The lambda's
// copy of the pointer keeps the connection alive until then.
void CloseAsync(const net::ConnPtr& c) {
  boost::asio::dispatch(c->GetExecutor(), [c] { c->Close(); });
}

// Must be owned by a shared_ptr, as NewDoTClient arranges: each running exchange holds a
// reference, so the destructor cannot run in the middle of one.
class DoTClient final : public Client, public std::enable_shared_from_this<DoTClient> {
 public:
  DoTClient(HostPort hp, tunnel::DNSDialerPtr dialer, bool skipCertVerify, std::string nameCertVerify,
            bool disableReuse)
      : hp_(std::move(hp)), dialer_(std::move(dialer)), skipCertVerify_(skipCertVerify),
        nameCertVerify_(std::move(nameCertVerify)), disableReuse_(disableReuse) {}

  ~DoTClient() override { ResetConnection(); }

  std::string Address() const override { return "tls://" + netip::JoinHostPort(hp_.host, hp_.port); }

  void ResetConnection() override {
    // Without reuse nothing is ever put into the pool, so there is nothing to close.
    if (disableReuse_) return;
    std::deque<net::ConnPtr> old;
    {
      std::lock_guard lk(mu_);
      // Swapping the pool out keeps the locked section short and leaves the closing outside it.
      // Connections that an exchange is using are not in the pool and stay open.
      old.swap(idle_);
    }
    for (auto& c : old) CloseAsync(c);
  }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    auto h = std::make_shared<Handoff<Msg>>();
    auto ex = co_await boost::asio::this_coro::executor;
    // The work runs as a coroutine of its own and reports through h, which both sides own, so h
    // stays valid for Run even if the caller has stopped waiting.
    async::Spawn(ex, Run(shared_from_this(), ctx, std::move(query), h));
    auto wait = Handoff<Msg>::WaitContext(ctx, h);
    co_return co_await std::move(wait);
  }

  size_t IdleForTesting() {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  net::ConnPtr TakeNewest() {
    std::lock_guard lk(mu_);
    if (idle_.empty()) return nullptr;
    net::ConnPtr c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }

  void PutBack(net::ConnPtr c) {
    net::ConnPtr surplus;
    {
      std::lock_guard lk(mu_);
      // Room is made before the insert, so the pool never exceeds kMaxIdle: with eight idle, the
      // front one, idle longest, gives way to the newcomer at the back. It is closed after the
      // lock is released.
      if (idle_.size() >= kMaxIdle) {
        surplus = std::move(idle_.front());
        idle_.pop_front();
      }
      idle_.push_back(std::move(c));
    }
    if (surplus) CloseAsync(surplus);
  }

  // Returns a connection only once its TLS handshake is done, so whatever reaches the pool is
  // ready for queries. From the TCP connect on, each failure path closes the socket before
  // returning the error.
  Task<Result<net::ConnPtr>> Dial(Context ctx) {
    auto dial = dialer_->DialContext(ctx, "tcp", netip::JoinHostPort(hp_.host, hp_.port));
    auto tcp = co_await std::move(dial);
    if (!tcp) co_return Fail(tcp.error());
    auto cfg = std::make_shared<ssl::Config>();
    cfg->ServerName = hp_.host;
    cfg->InsecureSkipVerify = skipCertVerify_;
    ca::Option opt;
    opt.TLSConfig = cfg;
    opt.NameCertVerify = nameCertVerify_;
    auto full = ca::GetTLSConfig(std::move(opt));
    if (!full) {
      (*tcp)->Close();
      co_return Fail(full.error());
    }
    auto tls = ssl::Client(*tcp, *full);
    if (!tls) {
      (*tcp)->Close();
      co_return Fail(tls.error());
    }
    auto hs = (*tls)->HandshakeContext(ctx);
    if (auto ok = co_await std::move(hs); !ok) {
      (*tcp)->Close();
      co_return Fail(ok.error());
    }
    co_return net::ConnPtr(*tls);
  }

  static Task<void> Run(std::shared_ptr<DoTClient> self, Context ctx, Msg query, std::shared_ptr<Handoff<Msg>> h) {
    for (;;) {
      // Checked on every round, before a connection is taken, so a query whose context has ended
      // neither uses up a pooled connection nor dials.
      if (auto e = ctx.Err()) {
        h->Set(Fail(*e));
        co_return;
      }
      net::ConnPtr conn = self->disableReuse_ ? nullptr : self->TakeNewest();
      const bool pooled = conn != nullptr;
      if (!conn) {
        auto dial = self->Dial(ctx);
        auto fresh = co_await std::move(dial);
        if (!fresh) {
          h->Set(Fail(fresh.error()));
          co_return;
        }
        conn = *fresh;
      }
      // The query is passed without std::move because a later round may have to send it again.
      auto ex = ExchangeOver(conn, query, true);
      auto reply = co_await std::move(ex);
      if (reply) {
        if (self->disableReuse_) {
          CloseAsync(conn);
        } else {
          // The connection goes back before the result is handed over, so a caller that asks again
          // right after its reply can already find it in the pool.
          self->PutBack(conn);
        }
        h->Set(std::move(reply));
        co_return;
      }
      CloseAsync(conn);
      // A pooled connection may have died while idle, so its failure only leads to another round,
      // with the next newest or, once none is left, a fresh one. A fresh connection gets a single
      // try, and its error is the one the caller sees.
      if (!pooled) {
        h->Set(std::move(reply));
        co_return;
      }
    }
  }

  HostPort hp_;
  tunnel::DNSDialerPtr dialer_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  bool disableReuse_;
  // Guards idle_ alone and is not held across a co_await or a close.
  std::mutex mu_;
  std::deque<net::ConnPtr> idle_;
};

}  // namespace

ClientPtr NewDoTClient(std::string addr, resolver::ResolverPtr r, const Params& params,
                       constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  // Only the exact string "true" switches a flag on; "True", "yes" or a missing key leave it off.
  auto flag = [&](const char* key) {
    auto it = params.find(key);
    return it != params.end() && it->second == "true";
  };
  std::string nameCert;
  if (auto it = params.find("name-cert-verify"); it != params.end()) nameCert = it->second;
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  return std::make_shared<DoTClient>(SplitServer(addr), std::move(dialer), flag("skip-cert-verify"),
                                     std::move(nameCert), flag("disable-reuse"));
}

size_t IdleConnectionsForTesting(const ClientPtr& c) {
  // A client of another type yields 0, the same as an empty pool.
  if (auto* d = dynamic_cast<DoTClient*>(c.get())) return d->IdleForTesting();
  return 0;
}

}  // namespace zarvo::dns
