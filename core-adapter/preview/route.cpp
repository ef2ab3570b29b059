#include "core-adapter/preview/route.h"

#include <boost/asio/this_coro.hpp>

#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::preview {

namespace {

using diagnosis::nonemptyPreviewValue;

bool quicType(const value::Mapping& m) {
  const auto* t = m.Find(std::string_view("type"));
  return t && t->IsString() && (t->AsString() == "tuic" || t->AsString() == "hysteria2");
}

}  // namespace

Result<previewRoute> previewRouteFromConfig(const value::Mapping& config, std::string_view name,
                                            const previewDNSLookupMaker& makeLookup) {
  std::set<std::string, std::less<>> visited;
  std::vector<value::Mapping> hops;
  std::string current(name);
  for (;;) {
    if (!visited.insert(current).second)
      return Fail(protocol::NewAPIError("INVALID_CONFIG", "链式节点的前置代理存在循环引用"));
    auto node = previewNodeFromConfig(config, current, makeLookup);
    if (!node) {
      const auto* api = protocol::AsAPIError(node.error());
      if (!hops.empty() && api && api->code == "NODE_NOT_FOUND")
        return Fail(protocol::NewAPIError("PREVIEW_UNSUPPORTED", "前置代理不在静态节点中，请连接后测速"));
      return Fail(node.error());
    }
    const auto* via = node->mapping.Find(std::string_view("dialer-proxy"));
    if (nonemptyPreviewValue(via)) {
      if (!via->IsString()) return Fail(protocol::NewAPIError("INVALID_CONFIG", "前置代理必须为节点名称"));
      current = via->AsString();
      hops.push_back(std::move(node->mapping));
      continue;
    }
    std::reverse(hops.begin(), hops.end());
    if (!hops.empty() &&
        (quicType(node->mapping) || std::any_of(hops.begin(), hops.end(), [](const auto& h) { return quicType(h); })))
      return Fail(protocol::NewAPIError("PREVIEW_UNSUPPORTED", "该链路需要独立的 QUIC 会话，请连接后测速"));
    return previewRoute{.entry = std::move(node->mapping), .hops = std::move(hops), .network = std::move(node->network),
                        .resolve = std::move(node->resolve)};
  }
}

Result<std::shared_ptr<adapter::Proxy>> parsePreviewTCPNode(const value::Mapping& entry, constant::DialerPtr d,
                                                            const std::optional<previewLookup>& resolve) {
  std::string key;
  if (resolve)
    if (const auto* server = entry.Find(std::string_view("server")); server && server->IsString())
      key = coredns::entryDomainKey(server->AsString());
  if (key.empty()) return adapter::ParseProxy(entry, {adapter::WithDialerForAPI(std::move(d))});
  auto wire = std::make_shared<coredns::nodeRetryWire>(std::move(d), key);
  auto built = adapter::ParseProxy(entry, {adapter::WithDialerForAPI(wire)});
  if (!built) return Fail(built.error());
  (*built)->SetAdapter(std::make_shared<coredns::retryNodeAdapter>((*built)->Adapter(), key,
                                                                   std::vector<dialer::Option>{}));
  return built;
}

Result<std::pair<previewTCPRoute, previewCloser>> openTCP(const previewRoute& route, constant::DialerPtr d) {
  auto built = std::make_shared<std::vector<std::shared_ptr<adapter::Proxy>>>();
  previewCloser closer = [built] {
    for (auto it = built->rbegin(); it != built->rend(); ++it) (void)(*it)->Close();
    built->clear();
  };
  auto entry = parsePreviewTCPNode(route.entry, std::move(d), route.resolve);
  if (!entry) return Fail(entry.error());
  built->push_back(*entry);
  for (const auto& hop : route.hops) {
    auto through = proxydialer::New(built->back()->Adapter(), false);
    auto next = adapter::ParseProxy(hop, {adapter::WithDialerForAPI(std::move(through))});
    if (!next) {
      closer();
      return Fail(next.error());
    }
    built->push_back(*next);
  }
  previewTCPRoute r{.entry = built->front(), .exit = built->back()};
  return std::make_pair(std::move(r), std::move(closer));
}

// ---- racing ----------------------------------------------------------------

namespace {

struct raceEvent {
  bool timer = false;
  Result<net::ConnPtr> result = Fail(Error(""));
  bool preferred = false;
};

struct raceState {
  std::mutex mu;
  bool over = false;
  std::vector<raceEvent> events;
  async::Notifier changed;
  void put(raceEvent e) {
    {
      std::lock_guard lk(mu);
      if (over) {
        if (!e.timer && e.result && *e.result) (*e.result)->Close();
        return;
      }
      events.push_back(std::move(e));
    }
    changed.Notify();
  }
  std::vector<raceEvent> take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
  // Ends the race: later results close their own connections, and those
  // not taken yet are closed here.
  void finish() {
    std::vector<raceEvent> left;
    {
      std::lock_guard lk(mu);
      over = true;
      left = std::exchange(events, {});
    }
    for (auto& e : left)
      if (!e.timer && e.result && *e.result) (*e.result)->Close();
  }
};

async::Task<Result<net::ConnPtr>> boundedDial(previewDialFunc dial, std::chrono::milliseconds limit, async::Context ctx,
                                              std::string network, std::string address) {
  auto [bounded, cancel] = async::WithTimeout(ctx, limit);
  auto op = dial(bounded, std::move(network), std::move(address));
  auto r = co_await std::move(op);
  cancel();
  co_return r;
}

async::Task<void> attempt(std::shared_ptr<raceState> st, async::Context ctx, std::chrono::milliseconds limit,
                          previewDialFunc dial, std::string address, bool preferred) {
  auto op = boundedDial(std::move(dial), limit, std::move(ctx), "tcp", std::move(address));
  auto r = co_await std::move(op);
  st->put(raceEvent{.timer = false, .result = std::move(r), .preferred = preferred});
}

async::Task<void> timer(std::shared_ptr<raceState> st, async::Context ctx, previewSleepFunc sleep,
                        std::chrono::nanoseconds d) {
  auto op = sleep(ctx, d);
  auto r = co_await std::move(op);
  if (r) st->put(raceEvent{.timer = true, .result = Fail(Error("")), .preferred = false});
}

}  // namespace

async::Task<Result<net::ConnPtr>> dialPreviewAddresses(async::Context ctx, std::vector<netip::Addr> addrs,
                                                       std::string port, previewDialFunc dial, int preferred,
                                                       bool concurrent, bool raceAll, previewRaceTimings timings) {
  if (addrs.empty()) co_return Fail(resolver::NewDNSError("没有可用入口地址", "", true));
  if (raceAll) {
    auto limit = timings.attempt;
    diagnosis::raceDial bounded = [dial, limit](async::Context c, std::string network, std::string address) {
      return boundedDial(dial, limit, std::move(c), std::move(network), std::move(address));
    };
    auto op = diagnosis::raceDiagnosisEntryTCP(std::move(ctx), std::move(addrs), std::move(port), std::move(bounded));
    co_return co_await std::move(op);
  }
  if (!timings.sleep) timings.sleep = async::Sleep;
  const bool hasPreference = preferred == 4 || preferred == 6;
  const bool preferFour = hasPreference ? preferred == 4 : addrs.front().Unmap().Is4();
  std::vector<netip::Addr> first, second;
  for (const auto& a : addrs) (a.Unmap().Is4() == preferFour ? first : second).push_back(a);
  std::vector<std::pair<netip::Addr, bool>> order;
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) order.emplace_back(first[i], true);
    if (i < second.size()) order.emplace_back(second[i], false);
  }
  size_t hold = concurrent && hasPreference && !second.empty() ? first.size() : 0;

  auto st = std::make_shared<raceState>();
  auto raced = async::WithCancel(ctx);
  async::Context raceCtx = raced.first;
  async::CancelFunc cancelRace = raced.second;
  auto wake = [n = st->changed] { n.Notify(); };
  auto ctxDone = ctx.OnDone(wake);
  auto ex = co_await boost::asio::this_coro::executor;
  size_t next = 0, inflight = 0;
  auto startNext = [&] {
    if (next >= order.size()) return;
    const auto& [ip, isPreferred] = order[next++];
    ++inflight;
    async::Spawn(ex, attempt(st, raceCtx, timings.attempt, dial, netip::JoinHostPort(ip.ToString(), port),
                             isPreferred));
  };
  startNext();
  if (concurrent)
    while (next < order.size()) startNext();
  if (!concurrent)
    async::Spawn(ex, timer(st, raceCtx, timings.sleep, timings.stagger));
  else if (hold > 0)
    async::Spawn(ex, timer(st, raceCtx, timings.sleep, timings.hold));

  net::ConnPtr held;
  std::optional<Error> last;
  auto done = [&](Result<net::ConnPtr> r) -> Result<net::ConnPtr> {
    cancelRace();
    st->finish();
    if (held && (!r || *r != held)) held->Close();
    return r;
  };
  while (inflight > 0) {
    const uint64_t gen = st->changed.Generation();
    for (auto& e : st->take()) {
      if (e.timer) {
        if (!concurrent && inflight < 2) startNext();
        hold = 0;
      } else {
        --inflight;
        if (e.preferred && hold > 0) --hold;
        if (!e.result) {
          last = std::move(e.result.error());
        } else if (e.preferred || hold == 0) {
          co_return done(std::move(*e.result));
        } else if (!held) {
          held = std::move(*e.result);
        } else {
          (*e.result)->Close();
        }
        if (hold > 0 || !held) startNext();
      }
      if (held && hold == 0) co_return done(held);
    }
    if (inflight == 0) break;
    if (ctx.Done()) co_return done(Fail(ctx.Err().value_or(errs::Canceled())));
    if (!co_await st->changed.Wait(gen)) co_return done(Fail(ctx.Err().value_or(errs::Canceled())));
  }
  co_return done(Fail(last.value_or(resolver::NewDNSError("没有可用入口地址", "", true))));
}

// ---- the dialer --------------------------------------------------------------

// A socket of the dialer: closed once, and then no longer the dialer's.
class previewConn final : public net::TransparentWrapper {
 public:
  previewConn(net::ConnPtr conn, std::weak_ptr<previewDialer> owner)
      : TransparentWrapper(std::move(conn)), owner_(std::move(owner)) {}
  ~previewConn() override {
    if (auto o = owner_.lock()) o->forget(this);
  }
  void Close() override {
    std::call_once(once_, [this] {
      conn_->Close();
      if (auto o = owner_.lock()) o->forget(this);
    });
  }

 private:
  std::weak_ptr<previewDialer> owner_;
  std::once_flag once_;
};

previewDialer::previewDialer(async::Context ctx, std::string network, std::optional<previewLookup> lookup,
                             bool concurrent, bool raceAll, previewDialFunc dial, previewRaceTimings timings)
    : ctx_(std::move(ctx)),
      network_(std::move(network)),
      lookup_(std::move(lookup)),
      concurrent_(concurrent),
      raceAll_(raceAll),
      dial_(std::move(dial)),
      timings_(std::move(timings)) {
  if (!dial_)
    dial_ = [](async::Context c, std::string n, std::string a) { return dialer::DialContext(std::move(c), std::move(n), std::move(a)); };
}

void previewDialer::forget(net::Conn* c) {
  std::lock_guard lk(mu_);
  connections_.erase(c);
}

size_t previewDialer::openConnections() const {
  std::lock_guard lk(mu_);
  return connections_.size();
}

void previewDialer::close() {
  std::vector<net::ConnPtr> open;
  std::vector<net::PacketConnPtr> packets;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [raw, weak] : connections_)
      if (auto c = weak.lock()) open.push_back(std::move(c));
    for (auto& [raw, weak] : packets_)
      if (auto c = weak.lock()) packets.push_back(std::move(c));
  }
  for (auto& c : open) c->Close();
  for (auto& c : packets) c->Close();
}

async::Task<Result<net::ConnPtr>> previewDialer::DialContext(async::Context ctx, std::string network,
                                                             std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return Fail(protocol::NewAPIError("PREVIEW_UNSUPPORTED", "独立测速不创建 UDP 或其他监听"));
  // Ended by either the call's context or the preview's; the link goes
  // when the call returns.
  auto linked = async::WithCancel(ctx);
  async::Context dialCtx = linked.first;
  async::CancelFunc cancel = linked.second;
  auto link = ctx_.OnDone([cancel] { cancel(); });
  struct ending {
    async::CancelFunc f;
    ~ending() { f(); }
  } end{cancel};

  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(std::move(hp.error()));
  std::vector<netip::Addr> candidates;
  if (auto ip = netip::ParseAddr(hp->host)) {
    candidates.push_back(*ip);
  } else {
    if (!lookup_) co_return Fail(protocol::NewAPIError("PREVIEW_UNSUPPORTED", "独立测速缺少节点入口解析器"));
    const std::string family = network_ == "tcp4" ? "ip4" : network_ == "tcp6" ? "ip6" : "ip";
    auto round = coredns::dialRoundOf(dialCtx);
    if (round && round->host == coredns::entryDomainKey(hp->host) && !round->previous.empty()) {
      candidates = round->previous;
    } else {
      auto op = (*lookup_)(dialCtx, family, hp->host);
      auto got = co_await std::move(op);
      if (!got) co_return Fail(std::move(got.error()));
      candidates = std::move(*got);
    }
  }
  if (network_ == "tcp4" || network_ == "tcp6") {
    const bool four = network_ == "tcp4";
    std::erase_if(candidates, [four](const netip::Addr& a) { return a.Unmap().Is4() != four; });
  }
  if (auto round = coredns::dialRoundOf(dialCtx)) candidates = round->candidates(dialCtx, hp->host, nullptr, candidates);
  const int preferred = network_ == "tcp4-prefer" ? 4 : network_ == "tcp6-prefer" ? 6 : 0;
  auto op = dialPreviewAddresses(dialCtx, std::move(candidates), hp->port, dial_, preferred, concurrent_, raceAll_,
                                 timings_);
  auto dialed = co_await std::move(op);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  if (auto deadline = dialCtx.Deadline()) {
    (void)(*dialed)->SetReadDeadline(*deadline);
    (void)(*dialed)->SetWriteDeadline(*deadline);
  }
  auto conn = std::make_shared<previewConn>(std::move(*dialed), weak_from_this());
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !ctx_.Done()) {
      connections_.emplace(conn.get(), conn);
      co_return net::ConnPtr(conn);
    }
  }
  conn->Close();
  co_return Fail(errs::Canceled());
}

}  // namespace zarvo::coreadapter::preview
