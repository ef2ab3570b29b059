#include "core-adapter/dns/entry_resolution.h"

#include <algorithm>
#include <set>

#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/dns/entry_reference.h"
#include "engine/common/text/format.h"

namespace zarvo::coreadapter::coredns {

namespace {

using Clock = std::chrono::steady_clock;
using FamilyHandoff = dns::Handoff<diagnosticFamilyResult>;

std::string withTrailingDot(std::string host) {
  if (host.empty() || host.back() != '.') host += '.';
  return host;
}

std::string withoutTrailingDot(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

const char* typeMnemonic(uint16_t t) { return t == dnsmsg::TypeA ? "A" : "AAAA"; }

std::string addrText(const netip::Addr& a) { return (a.Is4In6() ? a.Unmap() : a).ToString(); }

// An upstream label as the events show it: "udp://1.2.3.4:53" → "UDP 1.2.3.4:53".
std::string shownLabel(const std::string& label) {
  auto at = label.find("://");
  if (at == std::string::npos) return label;
  std::string scheme = label.substr(0, at);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return scheme + " " + label.substr(at + 3);
}

// One family's query, its result handed over once.
async::Task<void> familyQuery(diagnosticResolutionPtr res, dnsResolverScopePtr scope, uint16_t qtype,
                              std::shared_ptr<FamilyHandoff> out) {
  diagnosticFamilyResult r;
  r.kind = qtype;
  r.failed = true;
  if (!res->ctx.Done()) {
    dnsmsg::Msg query;
    dnsmsg::SetQuestion(query, withTrailingDot(res->host), qtype);
    Result<dnsmsg::Msg> reply = Fail(Error("no reply"));
    if (scope->entry) {
      auto op = scope->entry->exchange(res->ctx, query);
      auto answer = co_await std::move(op);
      if (answer) {
        if (answer->sources) r.sources = *answer->sources;
        r.cached = answer->cached;
        r.mapped = answer->mapped;
        if (answer->byResolver && !answer->byResolver->empty()) {
          const auto elapsed =
              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - answer->start).count();
          r.resolvers = diagnosisResolverResults(*answer->byResolver, elapsed);
        }
        if (answer->msg) {
          r.ttl = entryResponseTTLs(query, *answer->msg);
          reply = *answer->msg;
        }
      } else {
        reply = Fail(answer.error());
      }
    } else if (scope->diagnostic && scope->diagnostic->resolver) {
      resolver::ResolverPtr base = scope->diagnostic->resolver;
      EntryExchangeFunc exchange = [base](async::Context c, dnsmsg::Msg q) {
        return resolverExchange(base, std::move(c), std::move(q));
      };
      auto op = exchangeEntryRRSet(res->ctx, query, std::move(exchange));
      reply = co_await std::move(op);
    }
    if (reply) {
      r.rcode = dnsmsg::RcodeToString(reply->rcode);
      r.failed = reply->rcode != dnsmsg::RcodeSuccess && reply->rcode != dnsmsg::RcodeNameError;
      auto values = entryReferenceAnswerValues(query, &*reply, scope->mapper.get(), /*keepMapped=*/true,
                                               std::chrono::system_clock::now());
      if (values.reference && !values.reference->Addresses.empty()) {
        r.ips = values.reference->Addresses;
        if (!res->upstream.empty() && r.resolvers.empty()) {
          r.ttl = entryResponseTTLs(query, *reply);
          EntryDNSResolverResult one{res->upstream, {}, 0};
          for (const auto& ip : r.ips) {
            auto t = r.ttl.find(ip);
            one.Answers.push_back({ip, t == r.ttl.end() ? std::nullopt : std::optional<uint32_t>(t->second)});
          }
          r.resolvers.push_back(std::move(one));
        }
        if (scope->references && !res->ctx.Done() &&
            !visibleEntryAnswers(r.ips, scope->mapper.get()).mappedFamilies.empty())
          (void)scope->references->observeKey(entryDomainKey(res->host), qtype, true);
      }
    }
  }
  r.duration = Clock::now() - res->start;
  out->Set(std::move(r));
  co_return;
}

// A family's result: waits for it unless the lookup has ended, then takes
// what is ready.
async::Task<std::optional<diagnosticFamilyResult>> takeFamily(async::Context ctx,
                                                              std::shared_ptr<FamilyHandoff> h) {
  if (!ctx.Done()) {
    auto w = FamilyHandoff::WaitContext(ctx, h);
    auto got = co_await std::move(w);
    (void)got;
  }
  auto ready = h->TryGet();
  if (ready && *ready) co_return std::move(**ready);
  co_return std::nullopt;
}

}  // namespace

// ---- the per-upstream answers -------------------------------------------------------

void mergeVisible(diagnosisResolverAnswers& into, const std::vector<EntryDNSResolverResult>& results,
                  const std::vector<std::string>& visible) {
  const std::set<std::string> shown(visible.begin(), visible.end());
  for (const auto& res : results) {
    for (const auto& a : res.Answers) {
      if (!shown.contains(a.Address)) continue;
      auto& slot = into[{res.Upstream, res.index}];
      auto it = slot.find(a.Address);
      if (it == slot.end()) {
        slot.emplace(a.Address, a.TTL);
      } else if (a.TTL && (!it->second || *a.TTL < *it->second)) {
        it->second = a.TTL;
      }
    }
  }
}

std::vector<EntryDNSResolverResult> diagnosisResolverResults(const diagnosisResolverAnswers& answers,
                                                             int64_t elapsedSeconds) {
  std::vector<EntryDNSResolverResult> out;
  for (const auto& [key, addrs] : answers) {
    EntryDNSResolverResult r{key.upstream, {}, key.index};
    for (const auto& [addr, ttl] : addrs) {
      std::optional<uint32_t> left;
      if (ttl) left = static_cast<uint32_t>(std::max<int64_t>(0, int64_t{*ttl} - elapsedSeconds));
      r.Answers.push_back({addr, left});
    }
    std::sort(r.Answers.begin(), r.Answers.end(),
              [](const EntryDNSAddress& x, const EntryDNSAddress& y) { return x.Address < y.Address; });
    out.push_back(std::move(r));
  }
  std::sort(out.begin(), out.end(), [](const EntryDNSResolverResult& x, const EntryDNSResolverResult& y) {
    return std::tie(x.Upstream, x.index) < std::tie(y.Upstream, y.index);
  });
  return out;
}

diagnosticDNSResolverPtr newDiagnosticDNSResolver(resolver::ResolverPtr r) {
  if (!r) return nullptr;
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  return std::make_shared<const diagnosticDNSResolver>(diagnosticDNSResolver{std::move(r), ctx, cancel});
}

// ---- starting and collecting --------------------------------------------------------

diagnosticResolutionPtr beginDiagnosisQueries(const async::Executor& ex, async::Context ctx,
                                              const diagnosisCore& core, dnsResolverScopePtr scope,
                                              std::string host) {
  if (netip::ParseAddr(host) || !scope || !core.check) return nullptr;
  std::optional<std::vector<netip::Addr>> hosts;
  if (!core.check(scope, host, &hosts)) return nullptr;
  if (!hosts && !scope->diagnostic) return nullptr;

  auto res = std::make_shared<diagnosticResolution>();
  std::tie(res->ctx, res->cancel) = async::WithCancel(ctx);
  res->host = std::move(host);
  res->start = Clock::now();
  res->startWall = std::chrono::system_clock::now();
  if (hosts) {
    res->source = "hosts";
    for (uint16_t t : {dnsmsg::TypeA, dnsmsg::TypeAAAA}) {
      diagnosticFamilyResult r;
      r.kind = t;
      for (const auto& a : *hosts) {
        const netip::Addr u = a.Is4In6() ? a.Unmap() : a;
        if (u.Is4() == (t == dnsmsg::TypeA)) r.ips.push_back(u.ToString());
      }
      (t == dnsmsg::TypeA ? res->a : res->aaaa)->Set(std::move(r));
    }
    return res;
  }
  if (scope->systemFallback) res->upstream = "system";
  // Retiring the scope ends the lookup.
  async::CancelFunc end = res->cancel;
  res->tie = scope->diagnostic->ctx.OnDone([end] { end(); });
  async::Spawn(ex, familyQuery(res, scope, dnsmsg::TypeA, res->a));
  async::Spawn(ex, familyQuery(res, scope, dnsmsg::TypeAAAA, res->aaaa));
  return res;
}

async::Task<std::optional<diagnosisCollected>> finishDiagnosisQueries(diagnosticResolutionPtr res,
                                                                      dnsResolverScopePtr scope,
                                                                      diagnosisCore core,
                                                                      std::vector<std::string> known) {
  if (!res) co_return std::nullopt;
  auto opA = takeFamily(res->ctx, res->a);
  auto a = co_await std::move(opA);
  auto opAAAA = takeFamily(res->ctx, res->aaaa);
  auto aaaa = co_await std::move(opAAAA);

  diagnosisCollected out;
  EntryResolution& rec = out.resolution;
  rec.Domain = withoutTrailingDot(res->host);
  rec.Source = res->source;
  const EntryMapper* mapper = scope ? scope->mapper.get() : nullptr;
  const std::set<std::string> knownSet(known.begin(), known.end());
  diagnosisResolverAnswers merged;
  for (uint16_t t : {dnsmsg::TypeA, dnsmsg::TypeAAAA}) {
    const auto& got = t == dnsmsg::TypeA ? a : aaaa;
    diagnosticFamilyResult empty;
    empty.kind = t;
    const diagnosticFamilyResult& r = got ? *got : empty;
    auto split = visibleEntryAnswers(r.ips, mapper);
    mergeVisible(merged, r.resolvers, split.visible);
    if (!got || r.failed) {
      rec.FailedTypes.push_back(typeMnemonic(t));
      continue;
    }
    for (uint16_t f : split.mappedFamilies)
      if (std::find(out.mappedTypes.begin(), out.mappedTypes.end(), f) == out.mappedTypes.end())
        out.mappedTypes.push_back(f);
    if (r.mapped && split.visible.empty() &&
        std::find(out.mappedTypes.begin(), out.mappedTypes.end(), t) == out.mappedTypes.end())
      out.mappedTypes.push_back(t);
    for (const auto& ip : split.visible) {
      if (auto s = r.sources.find(ip); s != r.sources.end() && !s->second.empty())
        rec.Upstreams[ip] = s->second;
      if (auto l = r.ttl.find(ip); l != r.ttl.end()) rec.TTL[ip] = l->second;
      if (std::find(rec.Addresses.begin(), rec.Addresses.end(), ip) == rec.Addresses.end())
        rec.Addresses.push_back(ip);
    }
    const bool unseen = std::any_of(r.ips.begin(), r.ips.end(),
                                    [&](const std::string& ip) { return !knownSet.contains(ip); });
    if (res->source == "resolver" && (res->upstream == "system" || unseen) && core.log) {
      DNSRecord d;
      d.Source = "diagnosis";
      d.Initiator = "node-diagnosis";
      d.Category = dnsRecordCategory(d.Initiator);
      d.scope = scope;
      d.Domain = withoutTrailingDot(res->host);
      d.Type = typeMnemonic(t);
      d.Upstream = res->upstream;
      d.Upstreams = std::make_shared<const std::map<std::string, std::vector<std::string>>>(r.sources);
      d.TTL = std::make_shared<const std::map<std::string, uint32_t>>(r.ttl);
      d.Cached = r.cached;
      d.Answers = r.ips;
      d.Rcode = r.rcode;
      d.Delay = std::chrono::duration_cast<std::chrono::milliseconds>(r.duration).count();
      d.Time = dnsRecordTime(res->startWall);
      core.log->appendDNSRecord(std::move(d));
    }
  }
  rec.Resolvers = diagnosisResolverResults(merged, 0);
  for (const auto& k : known) {
    auto addr = netip::ParseAddr(k);
    if (!addr || entryMapped(*addr, mapper)) continue;
    const std::string text = addrText(*addr);
    if (std::find(rec.Addresses.begin(), rec.Addresses.end(), text) == rec.Addresses.end())
      rec.Addresses.push_back(text);
  }
  res->tie.Release();
  res->cancel();
  co_return out;
}

// ---- the step -----------------------------------------------------------------------

async::Task<std::pair<DiagnosisStep, std::vector<netip::Addr>>> resolveDiagnosisEntry(
    async::Executor ex, async::Context ctx, diagnosisCore core, dnsResolverScopePtr scope, std::string host) {
  DiagnosisStep step;
  step.ID = "entry_dns";
  step.Status = "error";
  step.Message = "节点入口解析器不可用";
  std::vector<netip::Addr> usable;
  const EntryMapper* mapper = scope ? scope->mapper.get() : nullptr;

  if (auto literal = netip::ParseAddr(host)) {
    if (!entryMapped(*literal, mapper)) {
      step.Status = "ok";
      step.Source = "literal";
      step.Message = "节点配置直接指定入口 IP";
      step.Addresses = {addrText(*literal)};
      usable.push_back(literal->Is4In6() ? literal->Unmap() : *literal);
    } else {
      step.EntryAddressUnavailable = true;
      step.Message = "配置的入口地址属于映射，未取得真实入口 IP";
    }
    co_return std::make_pair(std::move(step), std::move(usable));
  }
  if (!host.empty()) {
    EntryResolution r;
    r.Domain = withoutTrailingDot(host);
    r.Source = "resolver";
    step.Resolution = std::move(r);
  }
  auto res = beginDiagnosisQueries(ex, ctx, core, scope, host);
  if (!res) co_return std::make_pair(std::move(step), std::move(usable));
  const std::string upstream = res->upstream;
  const auto start = res->start;
  const std::string source = res->source;
  auto op = finishDiagnosisQueries(res, scope, core, {});
  auto collected = co_await std::move(op);
  step.DelayMS = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (!collected) co_return std::make_pair(std::move(step), std::move(usable));
  const EntryResolution& rec = collected->resolution;
  step.Resolution = rec;
  step.Source = rec.Source;
  step.Addresses = rec.Addresses;
  if (!upstream.empty()) {
    step.Upstreams = {upstream};
  } else {
    std::set<std::string> labels;
    for (const auto& [addr, list] : rec.Upstreams) labels.insert(list.begin(), list.end());
    step.Upstreams.assign(labels.begin(), labels.end());
  }
  for (const auto& a : rec.Addresses)
    if (auto ip = netip::ParseAddr(a)) usable.push_back(ip->Is4In6() ? ip->Unmap() : *ip);

  if (ctx.Done()) {
    step.Message = "节点入口 DNS 解析未在诊断期限内完成";
  } else if (!usable.empty()) {
    step.Status = "ok";
    step.Message = source == "hosts"          ? "已取得节点入口的 Hosts 地址"
                   : !rec.FailedTypes.empty() ? "已取得部分节点入口 DNS 地址"
                                              : "已取得节点入口的 A 和 AAAA 查询结果";
  } else if (!collected->mappedTypes.empty()) {
    step.EntryAddressUnavailable = true;
    step.Message = "节点入口 DNS 未返回可用于连接的真实 IP";
    if (scope && scope->references) {
      auto refs = scope->references->addDiagnosisFamilies(ctx, entryDomainKey(host), collected->mappedTypes);
      step.Reference = co_await std::move(refs);
    }
  } else {
    step.Message = "节点入口 A 和 AAAA 查询未取得可用于连接的 IP";
  }
  co_return std::make_pair(std::move(step), std::move(usable));
}

std::vector<DiagnosisEvent> entryDNSRoundEvents(int n, std::chrono::system_clock::time_point at,
                                                const DiagnosisStep& step) {
  std::vector<DiagnosisEvent> out;
  const std::string when = dnsRecordTime(at);
  auto event = [&](std::string message, std::string address) {
    out.push_back({when, step.Status, std::move(message), std::move(address)});
  };
  if (step.Resolution) {
    for (const auto& r : step.Resolution->Resolvers) {
      for (const auto& a : r.Answers) {
        std::string m = text::Sprintf("第 %d 轮 DNS · %s", n, shownLabel(r.Upstream));
        if (a.TTL) m += text::Sprintf(" · TTL %d 秒", *a.TTL);
        event(std::move(m), a.Address);
      }
    }
  }
  if (out.empty()) {
    for (const auto& addr : step.Addresses) {
      std::string m = text::Sprintf("第 %d 轮 DNS", n);
      if (step.Resolution) {
        if (auto u = step.Resolution->Upstreams.find(addr); u != step.Resolution->Upstreams.end()) {
          std::string joined;
          for (const auto& l : u->second) joined += (joined.empty() ? "" : "、") + shownLabel(l);
          m += " · " + joined;
        }
        if (auto t = step.Resolution->TTL.find(addr); t != step.Resolution->TTL.end())
          m += text::Sprintf(" · TTL %d 秒", t->second);
      }
      event(std::move(m), addr);
    }
  }
  if (out.empty()) event(text::Sprintf("第 %d 轮 DNS：%s", n, step.Message), "");
  return out;
}

}  // namespace zarvo::coreadapter::coredns
