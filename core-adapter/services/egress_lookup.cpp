#include "core-adapter/services/egress_lookup.h"

#include <deque>
#include <mutex>

#include "core-adapter/services/probe/request.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/component/resolver/resolver.h"
#include "engine/tunnel/dns_dialer.h"

namespace zarvo::coreadapter::services {

namespace {

constexpr size_t kQualityBody = 65536;
constexpr size_t kEchoBody = 4096;
constexpr std::string_view kEchoAgent = "Zarvo/egress-check";
constexpr std::array<std::string_view, 6> kSourceNames{"identMe",  "ipApiCom", "ipQuery",
                                                       "ipLocate", "ipApiIs",  "proxyCheck"};

constant::ProxyPtr named(const ProbeRoutes& routes, std::string_view name) {
  if (!routes.proxies) return nullptr;
  auto it = routes.proxies->find(name);
  return it == routes.proxies->end() ? nullptr : it->second;
}

Error routeMissing() { return Error("内核未返回探测连接的实际路由"); }

}  // namespace

ProbeRoutes engineProbeRoutes() {
  ProbeRoutes r;
  r.mode = [] { return tunnel::Default()->Mode(); };
  r.proxies = runtime::allProxies();
  r.rules = [](async::Context ctx, std::string address) -> Task<Result<net::ConnPtr>> {
    auto dialer = tunnel::NewDNSDialer(resolver::EngineResolver().Load(), nullptr,
                                       std::string(tunnel::kDNSDialerRules));
    auto dial = dialer->DialContext(std::move(ctx), "tcp", std::move(address));
    co_return co_await std::move(dial);
  };
  return r;
}

Task<Result<constant::ConnPtr>> dialProbe(async::Context ctx, ProbeRoutes routes, constant::ProxyPtr proxy,
                                          constant::MetadataPtr metadata) {
  if (!proxy && routes.mode) {
    const tunnel::TunnelMode mode = routes.mode();
    if (mode == tunnel::TunnelMode::Global) proxy = named(routes, "GLOBAL");
    if (mode == tunnel::TunnelMode::Direct) proxy = named(routes, "DIRECT");
  }
  if (proxy) {
    auto dial = proxy->DialContext(std::move(ctx), std::move(metadata));
    co_return co_await std::move(dial);
  }
  if (!routes.rules) co_return Fail(routeMissing());
  auto dial = routes.rules(std::move(ctx), metadata->RemoteAddress());
  auto conn = co_await std::move(dial);
  if (!conn) co_return Fail(std::move(conn.error()));
  auto chained = std::dynamic_pointer_cast<constant::Conn>(*conn);
  if (!chained) {
    (*conn)->Close();
    co_return Fail(routeMissing());
  }
  co_return chained;
}

Task<EgressResult> lookupEgressIP(async::Context ctx, ProbeRoutes routes, constant::ProxyPtr proxy,
                                  std::string url, std::optional<netip::Addr> fixed, EgressResult base,
                                  std::vector<std::string> userAgentURLs, NowFunc now) {
  EgressResult r = std::move(base);
  auto finish = [&](const Error* err) {
    finishEgressResult(err, r, now ? now() : text::Time::Now());
    return std::move(r);
  };
  auto metadata = probe::metadataForURL(url);
  if (!metadata) co_return finish(&metadata.error());
  if (fixed) {
    (*metadata)->Host.clear();
    (*metadata)->DstIP = *fixed;
  }
  auto dialing = dialProbe(ctx, routes, proxy, *metadata);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return finish(&conn.error());
  r.Chain = (*conn)->Chains();
  if (proxy)
    r.Group = proxy->Name();
  else if (!r.Chain.empty())
    r.Group = r.Chain.back();
  for (const std::string& hop : r.Chain)
    if (hop == "DIRECT") r.Kind = "direct";
  std::string agent;
  for (const std::string& u : userAgentURLs)
    if (u == url) agent = std::string(kEchoAgent);
  auto request = probe::requestThroughConnWithUserAgent(ctx, *conn, url, "GET", std::move(agent));
  auto resp = co_await std::move(request);
  if (!resp) co_return finish(&resp.error());
  auto reading = probe::readBoundedBody(resp->Body, kEchoBody);
  auto body = co_await std::move(reading);
  if (!body) co_return finish(&body.error());
  if (resp->StatusCode != 200) {
    const Error status("出口查询返回 HTTP " + std::to_string(resp->StatusCode));
    co_return finish(&status);
  }
  auto answer = parseEgressResponse(*body);
  if (!answer) co_return finish(&answer.error());
  r.IP = answer->ip;
  r.CountryCode = answer->countryCode;
  co_return finish(nullptr);
}

QualityPlan defaultQualityLookupOptions(const probe::ServiceEndpoints& endpoints, const std::string& ip,
                                        const std::string& metadataBase) {
  QualityPlan plan;
  plan.groups = {
      {{"identMe", endpoints.URL(probe::kQualityIdentMe, "/json")},
       {"ipApiCom", endpoints.URL(probe::kQualityIpApiCom,
                                  "/json/" + ip + "?fields=status,query,isp,org,as,mobile,proxy,hosting")},
       {"ipQuery", metadataBase + ip + "?format=json"}},
      {{"ipLocate", endpoints.URL(probe::kQualityIpLocate, "/api/lookup/" + ip)}},
      {{"ipApiIs", endpoints.URL(probe::kQualityIpApiIs, "/?q=" + ip)}},
      {{"proxyCheck", endpoints.URL(probe::kQualityProxyCheck, "/v3/" + ip)}},
  };
  plan.step = std::chrono::seconds(1);
  return plan;
}

EgressEndpoints defaultEgressEndpoints(std::shared_ptr<const probe::ServiceEndpoints> table) {
  EgressEndpoints e;
  e.echo = table->EchoIPv4();
  e.metadataBase = table->MetadataBase();
  e.agentURLs = {table->EchoIPv4(), table->EchoIPv6()};
  e.echoIPv4 = table->EchoIPv4();
  e.fallback = table->EchoFallback();
  e.table = table;
  e.uplink = systemUplink();
  e.quality = [table](const std::string& ip, const std::string& base) {
    return defaultQualityLookupOptions(*table, ip, base);
  };
  return e;
}

Task<Result<std::string>> fetchIPQuality(async::Context ctx, ProbeRoutes routes, IPQualitySource source,
                                         constant::ProxyPtr proxy) {
  auto metadata = probe::metadataForURL(source.address);
  if (!metadata) co_return Fail(std::move(metadata.error()));
  auto dialing = dialProbe(ctx, routes, proxy, *metadata);
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(std::move(conn.error()));
  auto request = probe::requestThroughConnWithUserAgent(ctx, *conn, source.address, "GET", "");
  auto resp = co_await std::move(request);
  if (!resp) co_return Fail(std::move(resp.error()));
  if (resp->StatusCode == 429) co_return Fail(Error("rate_limited"));
  if (resp->StatusCode != 200) co_return Fail(Error("failed"));
  auto reading = probe::readBoundedBody(resp->Body, kQualityBody);
  auto body = co_await std::move(reading);
  if (!body) co_return Fail(Error("failed"));
  co_return std::move(*body);
}

namespace {

struct QualityAnswer {
  std::string source;
  std::optional<IPQuality> quality;
  std::optional<EgressResult> metadata;
};

// What the lookup and its tasks share: room for every answer (a task never
// waits to hand one in), and the signal that wakes the lookup.
struct QualityBoard {
  std::mutex mu;
  std::deque<QualityAnswer> answers;
  uint64_t timerFired = 0;  // the number of the timer that went off last
  async::Notifier wake;

  void Put(QualityAnswer a) {
    {
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
    }
    wake.Notify();
  }
};

Task<void> qualityTask(async::Context ctx, std::shared_ptr<QualityBoard> board, IPQualitySource source,
                       std::string ip, QualityFetch fetch) {
  QualityAnswer a;
  a.source = source.name;
  auto fetching = fetch(std::move(ctx), source);
  auto body = co_await std::move(fetching);
  if (body) {
    if (auto q = parseIPQuality(source.name, ip, *body)) a.quality = std::move(*q);
    if (source.name == "ipQuery")
      if (auto m = parseEgressMetadata(*body, ip)) a.metadata = std::move(*m);
  }
  board->Put(std::move(a));
}

}  // namespace

Task<QualityOutcome> lookupIPQuality(async::Context ctx, std::string ip, QualityGroups groups,
                                     std::chrono::milliseconds step, QualityFetch fetch) {
  QualityOutcome out;
  QualityGroups kept;
  size_t count = 0;
  std::vector<std::string> names;
  for (auto& group : groups) {
    std::vector<IPQualitySource> g;
    for (auto& s : group) {
      const bool known = std::find(kSourceNames.begin(), kSourceNames.end(), s.name) != kSourceNames.end();
      const bool dup = std::find(names.begin(), names.end(), s.name) != names.end();
      if (count >= 6 || dup || !known || s.address.empty()) continue;
      names.push_back(s.name);
      ++count;
      g.push_back(std::move(s));
    }
    if (!g.empty()) kept.push_back(std::move(g));
  }
  if (kept.empty() || ctx.Done()) co_return out;
  if (step <= std::chrono::milliseconds::zero()) step = std::chrono::seconds(1);

  auto board = std::make_shared<QualityBoard>();
  auto [child, cancelChild] = async::WithCancel(ctx);
  const async::Executor ex = co_await boost::asio::this_coro::executor;
  auto ended = ctx.OnDone([board] { board->wake.Notify(); });

  size_t next = 0, pending = 0;
  bool waitingMetadata = false;
  auto startGroup = [&, &child = child] {
    for (const IPQualitySource& s : kept[next]) {
      ++pending;
      const bool meta = s.name == "ipQuery";
      if (meta) waitingMetadata = true;
      async::Spawn(ex, qualityTask(meta ? ctx : child, board, s, ip, fetch));
    }
    ++next;
  };
  uint64_t timerNumber = 0;
  std::optional<async::Context::Registration> timerReg;
  async::CancelFunc cancelTimer;
  auto armTimer = [&] {
    cancelTimer();
    const uint64_t number = ++timerNumber;
    auto [tctx, tcancel] = async::WithTimeout(async::Context::Background(), step);
    cancelTimer = tcancel;
    timerReg.emplace(tctx.OnDone([board, number] {
      {
        std::lock_guard lock(board->mu);
        board->timerFired = number;
      }
      board->wake.Notify();
    }));
  };
  auto stopTimer = [&] {
    timerReg.reset();
    cancelTimer();
  };

  startGroup();
  armTimer();
  while (true) {
    const uint64_t gen = board->wake.Generation();
    if (ctx.Done()) break;
    std::optional<QualityAnswer> answer;
    bool fired = false;
    {
      std::lock_guard lock(board->mu);
      if (!board->answers.empty()) {
        answer = std::move(board->answers.front());
        board->answers.pop_front();
      } else if (board->timerFired == timerNumber && timerNumber != 0) {
        fired = true;
        board->timerFired = 0;
      }
    }
    if (answer) {
      --pending;
      if (answer->source == "ipQuery") {
        out.metadata = std::move(answer->metadata);
        waitingMetadata = false;
      }
      if (!out.quality && answer->quality) {
        cancelChild();
        stopTimer();
        out.quality = std::move(answer->quality);
      }
      if (out.quality) {
        if (!waitingMetadata) break;
        continue;
      }
      if (pending > 0) continue;
      if (next >= kept.size()) break;
      startGroup();
      armTimer();
      continue;
    }
    if (fired) {
      if (!out.quality && next < kept.size()) {
        startGroup();
        if (next < kept.size()) armTimer();
      }
      continue;
    }
    auto waiting = board->wake.Wait(gen);
    co_await std::move(waiting);
  }
  stopTimer();
  cancelChild();
  co_return out;
}

Task<EgressResult> lookupEgressMetadataThroughProxyWithQuality(async::Context ctx, EgressResult result,
                                                               ProbeRoutes routes, constant::ProxyPtr proxy,
                                                               QualityPlan plan,
                                                               std::chrono::milliseconds limit) {
  auto [limited, cancel] = async::WithTimeout(ctx, limit);
  QualityFetch fetch = [routes, proxy](async::Context c, IPQualitySource s) {
    return fetchIPQuality(std::move(c), routes, std::move(s), proxy);
  };
  auto lookup = lookupIPQuality(limited, result.IP, std::move(plan.groups), plan.step, std::move(fetch));
  QualityOutcome got = co_await std::move(lookup);
  cancel();
  if (got.metadata) copyEgressMetadata(result, *got.metadata);
  result.Quality = std::move(got.quality);
  co_return result;
}

}  // namespace zarvo::coreadapter::services
