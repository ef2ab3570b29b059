// The plain nameserver client: one query per connection over UDP (asked
// again over TCP when the answer comes truncated) or over TCP.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/async/timeout.h"
#include "engine/dns/exchange.h"
#include "engine/dns/handoff.h"
#include "engine/dns/transport.h"
#include "engine/log/log.h"
#include "engine/tunnel/dns_dialer.h"
#include "lib/dnsmsg/conn_io.h"

namespace zarvo::dns {

// An address that does not split yields a default HostPort; the parse error is not passed on.
HostPort SplitServer(const std::string& addr) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return {};
  return {hp->host, hp->port};
}

Task<Result<Msg>> ExchangeOver(net::ConnPtr conn, Msg query, bool stream) {
  // On the connection's own executor, bounded by the exchange timeout and
  // not by the caller's context.
  auto op = async::Timeout<Msg>(kExchangeTimeout,
                                dnsmsg::ExchangeConn(conn, std::move(query), stream, kUDPBufSize));
  auto on = zarvo::async::On(conn->GetExecutor(), std::move(op));
  co_return co_await std::move(on);
}

namespace {

// Holds no connection between queries: each exchange dials its own, so concurrent calls share only
// the fields set at construction.
class PlainClient final : public Client, public std::enable_shared_from_this<PlainClient> {
 public:
  PlainClient(HostPort hp, ServerDialFunc dial, std::string schema)
      : hp_(std::move(hp)), dial_(std::move(dial)), schema_(std::move(schema)) {}

  std::string Address() const override { return schema_ + "://" + netip::JoinHostPort(hp_.host, hp_.port); }

  // Dials, lets Run do the exchange in a separate coroutine and waits on the handoff, so a caller
  // whose context ends can leave while Run is still busy. The handoff is shared because either
  // side may finish last.
  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    std::string network = schema_ == "udp" ? "udp" : "tcp";
    auto dial = dial_(ctx, network, netip::JoinHostPort(hp_.host, hp_.port));
    auto conn = co_await std::move(dial);
    if (!conn) co_return Fail(conn.error());
    auto h = std::make_shared<Handoff<Msg>>();
    auto ex = co_await boost::asio::this_coro::executor;
    // Passing shared_from_this() keeps the client alive for Run, which may outlast both this call
    // and the last outside reference.
    async::Spawn(ex, Run(shared_from_this(), ctx, *conn, std::move(query), std::move(network), h));
    auto wait = Handoff<Msg>::WaitContext(ctx, h);
    auto r = co_await std::move(wait);
    // Ends an exchange still running for a caller that left.
    CloseOn(*conn);
    co_return r;
  }

 private:
  // Close runs on the connection's own executor, where its exchange runs too; the captured pointer
  // keeps the connection alive until then.
  static void CloseOn(const net::ConnPtr& c) {
    boost::asio::dispatch(c->GetExecutor(), [c] { c->Close(); });
  }

  static Task<void> Run(std::shared_ptr<PlainClient> self, Context ctx, net::ConnPtr conn, Msg query,
                        std::string network, std::shared_ptr<Handoff<Msg>> h) {
    // The query is copied here because a retry over TCP still needs it.
    auto first = ExchangeOver(conn, query, network == "tcp");
    auto reply = co_await std::move(first);
    // Only a UDP reply is asked again; a truncated one that came over TCP is handed on as it is.
    if (reply && reply->truncated && network == "udp") {
      // Checked first so that the question text is not built when debug logging is off.
      if (log::Level() == log::LogLevel::Debug)
        log::Debugln("[DNS] Truncated reply from %s:%s for %s over UDP, retrying over TCP", self->hp_.host,
                     self->hp_.port, query.question.empty() ? std::string() : query.question[0].String());
      // The retry goes to the same host and port. Its connection is known to this coroutine alone,
      // so ExchangeContext cannot close it and it is closed below.
      auto dial = self->dial_(ctx, "tcp", netip::JoinHostPort(self->hp_.host, self->hp_.port));
      auto tcp = co_await std::move(dial);
      if (!tcp) {
        // The truncated answer stays with the error (callers see the error).
        h->Set(Fail(tcp.error()));
        co_return;
      }
      auto again = ExchangeOver(*tcp, std::move(query), true);
      reply = co_await std::move(again);
      // Set before closing, so the waiting caller gets its answer without delay. Every path
      // through Run must set h, or the caller would wait until its context ends.
      h->Set(std::move(reply));
      CloseOn(*tcp);
      co_return;
    }
    h->Set(std::move(reply));
  }

  HostPort hp_;
  ServerDialFunc dial_;
  std::string schema_;
};

}  // namespace

ClientPtr NewClient(std::string addr, resolver::ResolverPtr r, std::string net, const Params& params,
                    constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  (void)params;
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  ServerDialFunc dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  return NewClientOverDial(std::move(addr), std::move(net), std::move(dial));
}

ClientPtr NewClientOverDial(std::string addr, std::string net, ServerDialFunc dial) {
  // Any net beginning with "tcp" selects TCP, so "tcp4" does too; everything else, including an
  // empty text, means UDP. ExchangeContext relies on schema_ being one of these two.
  std::string schema = net.size() >= 3 && net.starts_with("tcp") ? "tcp" : "udp";
  return std::make_shared<PlainClient>(SplitServer(addr), std::move(dial), std::move(schema));
}

}  // namespace zarvo::dns
