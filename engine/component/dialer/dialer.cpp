/*
 * Turns a host and port into a connection: DialContext applies the options, resolves the name and
 * picks a strategy by network, family preference and the concurrency switch. Addresses are tried
 * in turn or raced, and with both families present one dial per family runs while a ticker decides
 * how long a non-preferred success must wait. Racers report through a shared queue under a context
 * that ends with the race. A connection that loses is closed either by the waiting side, if
 * already queued, or by its racer, if the queue refuses it.
 */
#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/internal.h"


#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/text/strconv.h"
#include "engine/component/dialer/socket.h"
#include "engine/component/keepalive/keepalive.h"
#include "engine/component/resolver/event_queue.h"

namespace zarvo::dialer {

namespace asio = boost::asio;

namespace {

using resolver::IPs;

constexpr auto kFallbackTick = std::chrono::milliseconds(300);
// Tests on a loaded machine stretch the tick so that a slow preferred dial
// is not overtaken by the other family.
std::atomic<int64_t> fallbackTickMs{kFallbackTick.count()};

// Despite its name, this switch also governs the udp networks in DialContext.
std::atomic<bool> tcpConcurrent{false};

// A static inside a function is built on first use, so the error does not depend on initialization
// order between source files.
const Error& ErrNoIPAddress() {
  static const Error e("no ip address");
  return e;
}

const Error& ErrNetworkStack() {
  static const Error e("invalided network stack");
  return e;
}

bool Contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

using DialFn = Task<Result<net::ConnPtr>> (*)(Context, std::string, IPs, std::string, option);

// One address: IP4P decoding, then the replacement dialer or a prepared
// socket (keep-alive, multipath, interface, mark, Fast Open).
Task<Result<net::ConnPtr>> dialContext(Context ctx, std::string network, netip::Addr ip, std::string port,
                                       option opt) {
  // Decoding can change the port as well as the address, so the code below uses dstIP and dstPort,
  // not the arguments.
  auto [dstIP, dstPort] = resolver::LookupIP4P(ip, port);
  std::string address = JoinHostPort(dstIP.ToString(), dstPort);
  // A replacement dialer receives the decoded address as text and bypasses the keep-alive,
  // interface, mark and Fast Open settings below.
  if (opt.netDialer) co_return co_await opt.netDialer->DialContext(ctx, network, address);

  sockopt::SocketDialer d;
  keepalive::SetNetDialer(d);
  d.MultipathTCP = opt.mpTcp;

  // The dial's own option wins, then the global name, and the finder is asked last, with the
  // decoded destination.
  std::string name = opt.interfaceName;
  if (name.empty()) name = GlobalInterfaceName().Load();
  if (name.empty())
    if (auto f = GlobalInterfaceFinder().Load()) name = f->FindInterfaceName(dstIP);
  if (!name.empty()) {
    auto r = opt.fallbackBind ? fallbackBindIfaceToDialer(name, d, network, dstIP)
                              : bindIfaceToDialer(name, d, network, dstIP);
    if (!r) co_return Fail(r.error());
  }
  // Zero means "not set", so a dial cannot use it to switch off the global mark.
  int mark = opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark().load();
  if (mark != 0) bindMarkToDialer(mark, d);

  // Only a decimal number that fits 16 bits passes: "443" does, while "70000" and "https" end in
  // the unknown port error.
  auto p = text::ParseUint(dstPort, 10, 16);
  if (!p) co_return Fail(Error(fmt::format("dial {}: lookup {}/{}: unknown port", network, network, dstPort)));
  netip::AddrPort remote(dstIP, static_cast<uint16_t>(*p));

  // The prepared dialer is moved into whichever branch runs, so interface, mark and keep-alive
  // settings apply to Fast Open as well.
  if (opt.tfo && Contains(network, "tcp") && tfoAvailable()) {
    auto ex = co_await asio::this_coro::executor;
    co_return dialTFO(ex, network, remote, std::move(d), ConnectObserversOf(ctx));
  }
  co_return co_await detail::DialSocket(ctx, network, remote, std::move(d));
}

// Tries the addresses in the given order and returns the first connection. The empty check also
// matters at the end: it ensures at least one error when Join's result is dereferenced.
Task<Result<net::ConnPtr>> serialDialContext(Context ctx, std::string network, IPs ips, std::string port,
                                             option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto c = co_await dialContext(ctx, network, ip, port, opt);
    if (c) co_return c;
    errs.push_back(c.error());
  }
  co_return Fail(*Join(std::move(errs)));
}

// One queue message, which is either a tick, a connection or an error. Receivers must test tick
// first, because a tick carries neither of the other two.
struct dialResult {
  netip::Addr ip;
  net::ConnPtr Conn;
  std::optional<Error> error;
  bool isPrimary = false;
  bool tick = false;  // the fallback ticker, not a racer
};

using Queue = resolver::detail::EventQueue<dialResult>;

// Close hands back results that were queued but never received. Later pushes are refused and the
// racer closes its own connection, so between them no late success stays open.
void CloseLeftovers(Queue& q) {
  for (auto& r : q.Close())
    if (r.Conn) r.Conn->Close();
}

// The racers of one dial run under a child of the caller's context, ended as
// soon as the race is decided, whichever way the caller leaves (a result, an
// error, or its own cancellation): a losing attempt stops at once instead of
// running to its end.
struct RaceScope {
  // WithCancel returns the context and its cancel function together, so this delegates to the
  // private constructor, which fills both members from one call.
  explicit RaceScope(const Context& parent) : RaceScope(async::WithCancel(parent)) {}
  RaceScope(const RaceScope&) = delete;
  RaceScope& operator=(const RaceScope&) = delete;
  // The race functions also call end themselves before returning, so the cancel function must
  // tolerate a second call.
  ~RaceScope() { end(); }

  Context ctx;
  async::CancelFunc end;

 private:
  explicit RaceScope(std::pair<Context, async::CancelFunc> p) : ctx(std::move(p.first)), end(std::move(p.second)) {}
};

// What to return when the waiting caller was itself cancelled.
Error Abandoned(const Context& ctx) { return ctx.Err().value_or(errs::Canceled()); }

// Runs detached and may outlive the dial that spawned it, so the queue is shared and the other
// arguments are passed by value.
Task<void> parallelOne(std::shared_ptr<Queue> q, Context ctx, std::string network, netip::Addr ip, std::string port,
                       option opt) {
  auto c = co_await dialContext(ctx, network, ip, port, opt);
  dialResult r{ip, c ? *c : nullptr, c ? std::nullopt : std::optional<Error>(c.error())};
  // This copy is taken before the result is moved into the queue; without it a refused push would
  // leave no handle to close.
  net::ConnPtr conn = r.Conn;
  if (!q->Push(std::move(r)) && conn) conn->Close();
}

// Races all addresses at once and takes the first connection. A failure is final only when as many
// errors as addresses have arrived, and they are joined in the order they came in, not in address
// order. A single address is dialed directly, without a queue.
Task<Result<net::ConnPtr>> parallelDialContext(Context ctx, std::string network, IPs ips, std::string port,
                                               option opt) {
  if (ips.empty()) co_return Fail(ErrNoIPAddress());
  if (ips.size() == 1) co_return co_await dialContext(ctx, network, ips[0], port, opt);
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<Queue>();
  RaceScope race(ctx);
  for (const auto& ip : ips) async::Spawn(ex, parallelOne(q, race.ctx, network, ip, port, opt));
  std::vector<Error> errs;
  std::optional<Result<net::ConnPtr>> out;
  while (!out) {
    std::optional<dialResult> r = co_await q->Receive();
    // An empty receive means the wait itself was cut off, not that a racer failed.
    if (!r) {
      out = Fail(Abandoned(ctx));
    } else if (r->Conn) {
      out = r->Conn;
    } else {
      errs.push_back(*r->error);
      if (errs.size() == ips.size()) out = Fail(*Join(std::move(errs)));
    }
  }
  // Ending the race tells the attempts still running to stop; closing the queue then deals with
  // those that had already connected.
  race.end();
  CloseLeftovers(*q);
  co_return std::move(*out);
}

Task<void> racer(std::shared_ptr<Queue> q, DialFn fn, bool primary, Context ctx, std::string network, IPs ips,
                 std::string port, option opt) {
  auto c = co_await fn(ctx, network, std::move(ips), port, opt);
  dialResult r;
  r.isPrimary = primary;
  if (c) r.Conn = *c;
  else r.error = c.error();
  net::ConnPtr conn = r.Conn;
  if (!q->Push(std::move(r)) && conn) conn->Close();
}

// Ticks repeat because the first may arrive before there is a fallback to accept. The loop ends
// when the race's context cuts the sleep short or the queue is closed.
Task<void> ticker(std::shared_ptr<Queue> q, Context stop) {
  for (;;) {
    if (!co_await async::Sleep(stop, std::chrono::milliseconds(fallbackTickMs.load()))) co_return;
    dialResult t;
    t.tick = true;
    if (!q->Push(std::move(t))) co_return;
  }
}

// Splits the addresses by family and runs fn once for each. With a single family there is nothing
// to prefer, so fn runs directly. Mapped addresses are unmapped first and so count as IPv4.
Task<Result<net::ConnPtr>> dualStackDialContext(DialFn fn, Context ctx, std::string network, IPs ips,
                                                std::string port, option opt) {
  IPs v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip.Unmap());
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIPAddress());
  if (v4.empty()) co_return co_await fn(ctx, network, v6, port, opt);
  if (v6.empty()) co_return co_await fn(ctx, network, v4, port, opt);

  // A preference of 4 makes IPv6 the fallback, and 6 the reverse. With other values both are
  // primary, so the first connection wins at once and ticks have no effect.
  bool v4Primary = opt.prefer != 6;
  bool v6Primary = opt.prefer != 4;
  auto ex = co_await asio::this_coro::executor;
  auto q = std::make_shared<Queue>();
  // Racers and ticker share the race's context: deciding the race stops all.
  RaceScope race(ctx);
  async::Spawn(ex, racer(q, fn, v4Primary, race.ctx, network, v4, port, opt));
  async::Spawn(ex, racer(q, fn, v6Primary, race.ctx, network, v6, port, opt));
  async::Spawn(ex, ticker(q, race.ctx));

  std::vector<Error> errs;
  net::ConnPtr fallback;
  // Counts the racers still to report; ticks must not lower it.
  int pending = 2;
  Result<net::ConnPtr> out = Fail(ErrNoIPAddress());
  for (;;) {
    std::optional<dialResult> r = co_await q->Receive();
    if (!r) {
      out = Fail(Abandoned(ctx));
      break;
    }
    // With IPv4 preferred and a 300 ms tick, an IPv6 connection made at 50 ms is held. IPv4
    // connecting at 200 ms still wins; otherwise the tick at about 300 ms accepts IPv6. One made
    // at 350 ms waits until about 600 ms.
    if (r->tick) {
      if (fallback) {
        // The exchange empties fallback, so the cleanup after the loop does not close the
        // connection being returned.
        out = std::exchange(fallback, nullptr);
        break;
      }
      continue;
    }
    --pending;
    if (r->Conn) {
      if (r->isPrimary) {
        out = r->Conn;
        break;
      }
      // At least one family is primary, so at most one connection is stored here and none is
      // overwritten.
      fallback = r->Conn;
    } else {
      Error e = Errorf("connect failed: {}", *r->error);
      // Puts the preferred family's error at the front of the joined message, whichever dial
      // failed first.
      if (r->isPrimary) errs.insert(errs.begin(), e);
      else errs.push_back(e);
    }
    // Both racers have reported, so a held fallback is accepted without waiting for the next tick.
    if (pending == 0) {
      if (fallback) out = std::exchange(fallback, nullptr);
      else out = Fail(*Join(std::move(errs)));
      break;
    }
  }
  race.end();
  // Still set when a primary connection won, or the caller was cancelled, while a fallback was
  // being held.
  if (fallback) fallback->Close();
  CloseLeftovers(*q);
  co_return out;
}

Task<Result<net::ConnPtr>> dualSerial(Context ctx, std::string network, IPs ips, std::string port, option opt) {
  co_return co_await dualStackDialContext(serialDialContext, ctx, network, std::move(ips), port, opt);
}

Task<Result<net::ConnPtr>> dualParallel(Context ctx, std::string network, IPs ips, std::string port, option opt) {
  co_return co_await dualStackDialContext(parallelDialContext, ctx, network, std::move(ips), port, opt);
}

// Splits and resolves; mapped addresses come back as plain IPv4.
Task<Result<std::pair<IPs, std::string>>> parseAddr(Context ctx, std::string network, std::string address,
                                                    resolver::ResolverPtr r) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  auto [host, port] = *hp;
  // Without a resolver in the options, the one for proxy server addresses is used.
  if (!r) r = resolver::ProxyServerAddrResolver().Load();
  Result<IPs> ips;
  if (network == "tcp4" || network == "udp4") ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  else if (network == "tcp6" || network == "udp6") ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  else ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Fail(Errorf("dns resolve failed: {}", ips.error()));
  for (auto& ip : *ips) ip = ip.Unmap();
  co_return std::make_pair(std::move(*ips), port);
}

}  // namespace

void SetTcpConcurrent(bool concurrent) { tcpConcurrent.store(concurrent); }
bool GetTcpConcurrent() { return tcpConcurrent.load(); }

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto hp = netip::SplitHostPort(hostport);
  if (!hp) return Fail(hp.error());
  return std::make_pair(std::move(hp->host), std::move(hp->port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) { return netip::JoinHostPort(host, port); }

// The resolver is asked for the family that the network name demands, so the override from the
// options must come before parsing.
Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                       std::vector<Option> options) {
  option opt = applyOptions(options);
  // The option replaces the family but keeps the transport: "tcp6" with 4 becomes "tcp4". A name
  // without "tcp" in it becomes udp.
  if (opt.network == 4 || opt.network == 6)
    network = std::string(Contains(network, "tcp") ? "tcp" : "udp") + (opt.network == 4 ? "4" : "6");
  auto parsed = co_await parseAddr(ctx, network, address, opt.resolver);
  if (!parsed) co_return Fail(parsed.error());
  auto [ips, port] = std::move(*parsed);
  bool concurrent = GetTcpConcurrent();
  if (network == "tcp" || network == "udp") {
    if (!concurrent) co_return co_await dualSerial(ctx, network, std::move(ips), port, opt);
    if (opt.prefer == 4 || opt.prefer == 6) co_return co_await dualParallel(ctx, network, std::move(ips), port, opt);
    // Concurrent with no preference: both families join a single race, with no fallback or tick.
    co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (!concurrent) co_return co_await serialDialContext(ctx, network, std::move(ips), port, opt);
    co_return co_await parallelDialContext(ctx, network, std::move(ips), port, opt);
  }
  // Other network names are turned down only here, after the address has been split and resolved,
  // so a lookup error is reported first.
  co_return Fail(ErrNetworkStack());
}

// Zero or a negative value restores the 300 ms default. A running ticker picks up the change at
// its next sleep.
void SetFallbackTickForTesting(std::chrono::milliseconds tick) {
  fallbackTickMs = tick.count() > 0 ? tick.count() : kFallbackTick.count();
}

}  // namespace zarvo::dialer
