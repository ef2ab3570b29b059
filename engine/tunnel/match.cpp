// The outbound choice: special proxy, route mode, or the rules, with lazy
// resolution and owner lookup for the rules that need them.
#include <random>

#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/component/resolver/resolver.h"
#include "engine/log/log.h"
#include "engine/tunnel/internal.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::tunnel {

namespace {

constexpr auto kResolveTimeout = std::chrono::seconds(5);

ProxyPtr Lookup(const ProxyTable& table, std::string_view name) {
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

// One outbound choice: the lookups rules asked for, done at most once each.
// Rule::Match is a plain call, so a rule that needs the address or the
// owner only records the request; the lookup then runs here, suspended,
// and the rule is asked again.
struct MatchState {
  Context ctx = Context::Background();
  MetadataPtr metadata;
  std::shared_ptr<const FindProcessFunc> findProcess;
  std::shared_ptr<const ProxyTable> proxies;
  bool resolved = false;
  bool processPending = true;
  bool wantResolve = false;
  bool wantProcess = false;
  constant::RuleMatchHelper helper;
};

namespace {

Task<void> ResolveNow(std::shared_ptr<MatchState> st) {
  st->resolved = true;
  auto& m = *st->metadata;
  auto limited = async::WithTimeout(st->ctx, kResolveTimeout);
  Context ctx = limited.first;
  auto lookup = resolver::ResolveIPWithResolver(ctx, m.Host, resolver::EngineResolver().Load());
  auto ip = co_await async::Bind(ctx, std::move(lookup));
  limited.second();
  if (!ip) {
    log::Debugln("[DNS] resolve %s error: %s", m.Host, ip.error().Text());
    co_return;
  }
  log::Debugln("[DNS] %s --> %s", m.Host, ip->ToString());
  m.DstIP = *ip;
}

Task<void> FindProcessNow(std::shared_ptr<MatchState> st) {
  if (!st->processPending) co_return;
  st->processPending = false;
  auto& m = *st->metadata;
  if (!st->findProcess || !*st->findProcess) co_return;
  // The flow's socket in its program reaches the inbound's address.
  auto lookup =
      (*st->findProcess)(std::string(constant::String(m.NetWork)), m.SrcIP, m.SrcPort, m.InIP, m.InPort);
  auto owner = co_await std::move(lookup);
  if (!owner) {
    log::Debugln("[Process] find process error for %s: %v", m.String(), owner.error());
    co_return;
  }
  m.Process = process::ProcessName(owner->Path);
  m.ProcessPath = owner->Path;
  m.Uid = owner->Uid;
  if (auto pkg = process::FindPackageName(m)) m.Process = std::move(*pkg);
}

bool CheckPassRule(const MatchState& st, std::string_view name) {
  ProxyPtr p = Lookup(*st.proxies, name);
  for (; p; p = p->Unwrap(*st.metadata, false))
    if (p->Type() == constant::AdapterType::PassRule) return true;
  return false;
}

std::shared_ptr<MatchState> NewMatchState(Context ctx, MetadataPtr metadata,
                                          std::shared_ptr<const FindProcessFunc> findProcess,
                                          std::shared_ptr<const ProxyTable> proxies, FindProcessMode mode) {
  auto st = std::make_shared<MatchState>();
  st->ctx = std::move(ctx);
  st->metadata = std::move(metadata);
  st->findProcess = std::move(findProcess);
  st->proxies = proxies ? std::move(proxies) : std::make_shared<const ProxyTable>();
  st->processPending = st->metadata->Type != constant::Type::INNER;
  MatchState* raw = st.get();
  st->helper.ResolveIP = [raw] {
    const auto& m = *raw->metadata;
    if (!raw->resolved && !m.Host.empty() && !m.DstIP.IsValid()) raw->wantResolve = true;
  };
  if (mode == FindProcessMode::Strict) {
    st->helper.FindProcess = [raw] {
      if (raw->processPending) raw->wantProcess = true;
    };
  }
  st->helper.CheckPassRule = [raw](std::string_view name) { return CheckPassRule(*raw, name); };
  // One clock read for the whole walk: the rule wrappers stamp with it.
  st->helper.Now = std::chrono::system_clock::now();
  return st;
}

// Asks rule, doing the lookups it asked for and asking again until it
// needs nothing more (each lookup runs once, so at most three asks).
Task<constant::RuleMatch> Ask(RulePtr rule, std::shared_ptr<MatchState> st) {
  for (;;) {
    st->wantResolve = st->wantProcess = false;
    constant::RuleMatch r = rule->Match(*st->metadata, st->helper);
    if (!st->wantResolve && !st->wantProcess) co_return r;
    if (st->wantResolve) co_await ResolveNow(st);
    if (st->wantProcess) co_await FindProcessNow(st);
  }
}

// The first rule of a walk that named an outbound without UDP for a UDP
// flow: the rule is passed over, and the association says so once, when
// its choice is made (rate-limited per node, as a dead node's flows are).
struct NoUDPNote {
  Tunnel& t;
  const constant::Metadata& m;
  ProxyPtr proxy;
  RulePtr rule;

  ~NoUDPNote() {
    if (!proxy) return;
    // The member a group holds now is the one without UDP.
    ProxyPtr node = proxy;
    for (ProxyPtr next = node->Unwrap(m, false); next; next = next->Unwrap(m, false)) node = next;
    const uint64_t due = t.NodeLineDue("UDP " + node->Name());
    if (due == 0) return;
    std::string what(constant::String(rule->RuleType()));
    if (const std::string payload = rule->Payload(); !payload.empty()) what = text::Sprintf("%s(%s)", what, payload);
    std::string name = proxy->Name();
    if (node != proxy) name = text::Sprintf("%s[%s]", name, node->Name());
    std::string more;
    if (due > 1) more = text::Sprintf(" (%d more like it since the last line)", due - 1);
    log::Warnln("[UDP] %s --> %s: %s has no UDP, rule %s passed over%s", m.SourceDetail(), m.RemoteAddress(), name,
                what, more);
  }
};

}  // namespace

Task<Result<Tunnel::Choice>> Tunnel::Match(MetadataPtr metadata, std::shared_ptr<MatchState> st) {
  auto held = co_await configLock_.HoldRead();
  auto rules = rules_.load();
  auto subRules = subRules_.load();
  auto indexes = ruleIndexes_.load();
  // SUB-RULE rules walk the lists installed with these rules.
  st->helper.SubRules = subRules.get();
  auto& m = *metadata;
  NoUDPNote noUDP{*this, m, nullptr, nullptr};
  std::vector<std::string> visited;
  for (;;) {
    const RuleList* list = rules ? rules.get() : nullptr;
    if (subRules) {
      if (auto it = subRules->find(m.SpecialRules); it != subRules->end()) {
        log::Debugln("[Rule] use %s rules", m.SpecialRules);
        list = &it->second;
      } else {
        log::Debugln("[Rule] use default rules");
      }
    } else {
      log::Debugln("[Rule] use default rules");
    }
    ProxyPtr rematch;
    RulePtr rematchRule;
    if (list) {
      // Runs of host rules are looked up: the walk asks only the rules that
      // may match, in the same order, and goes on after each as before.
      const rules::index::ListIndex* index = indexes ? indexes->For(list) : nullptr;
      auto next = [&](size_t from) { return index ? index->Next(from, m) : from; };
      for (size_t at = next(0); at < list->size(); at = next(at + 1)) {
        const RulePtr& rule = (*list)[at];
        auto r = co_await Ask(rule, st);
        if (!r.matched) continue;
        ProxyPtr proxy = Lookup(*st->proxies, r.adapter);
        if (!proxy) continue;
        bool pass = false;
        for (ProxyPtr layer = proxy; layer; layer = layer->Unwrap(m, false)) {
          if (layer->Type() == constant::AdapterType::Pass) {
            log::Debugln("%s match Pass rule", layer->Name());
            pass = true;
            break;
          }
          if (layer->Type() == constant::AdapterType::Rematch) {
            log::Debugln("%s match Rematch rule", layer->Name());
            rematch = layer;
            rematchRule = rule;
            break;
          }
        }
        if (pass) continue;
        if (rematch) break;
        if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
          log::Debugln("%s UDP is not supported", proxy->Name());
          if (!noUDP.proxy) {
            noUDP.proxy = proxy;
            noUDP.rule = rule;
          }
          continue;
        }
        co_return Choice{proxy, rule};
      }
    }
    if (!rematch) break;
    const std::string name = rematch->Name();
    if (std::find(visited.begin(), visited.end(), name) != visited.end()) {
      log::Warnln("[Rule] rematch cycle detected on %s", name);
      co_return Choice{rematch, rematchRule};
    }
    visited.push_back(name);
    const Context background = Context::Background();
    auto c = co_await rematch->DialContext(background, metadata);
    if (!c) {
      log::Warnln("[Rule] rematch proxy %s failed to update metadata: %s", name, c.error().Text());
      co_return Choice{rematch, rematchRule};
    }
    if (*c) (*c)->Close();
    log::Debugln("[Rule] rematch proxy %s update metadata to rematch-name=%q sub-rule=%q", name, m.RematchName,
                 m.SpecialRules);
  }
  ProxyPtr direct = Lookup(*st->proxies, "DIRECT");
  if (!direct) co_return Fail(text::Errorf("proxy %s not found", "DIRECT"));
  co_return Choice{direct, nullptr};
}

Task<Result<Tunnel::Choice>> Tunnel::ResolveMetadataAtMode(Context ctx, MetadataPtr metadata, TunnelMode mode) {
  auto proxies = proxies_.load();
  if (!proxies) proxies = std::make_shared<const ProxyTable>();
  auto& m = *metadata;
  if (!m.SpecialProxy.empty()) {
    ProxyPtr p = Lookup(*proxies, m.SpecialProxy);
    if (!p) co_return Fail(text::Errorf("proxy %s not found", m.SpecialProxy));
    co_return Choice{p, nullptr};
  }
  const FindProcessMode pm = processMode_.load();
  auto st = NewMatchState(ctx, metadata, findProcess_.load(), proxies, pm);
  if (!m.Host.empty()) {
    if (auto ips = resolver::LookupHosts(m.Host); !ips.empty()) {
      m.DstIP = RandomOf(ips);
      st->resolved = true;
    }
  }
  if (pm == FindProcessMode::Always) co_await FindProcessNow(st);
  std::string_view fixed;
  switch (mode) {
    case TunnelMode::Global:
      fixed = "GLOBAL";
      break;
    case TunnelMode::Direct:
      fixed = "DIRECT";
      break;
    default:
      co_return co_await Match(metadata, st);
  }
  ProxyPtr p = Lookup(*proxies, fixed);
  if (!p) co_return Fail(text::Errorf("proxy %s not found", fixed));
  co_return Choice{p, nullptr};
}

Task<Result<Tunnel::Choice>> Tunnel::ResolveMetadata(MetadataPtr metadata) {
  const Context background = Context::Background();
  co_return co_await ResolveMetadataAtMode(background, std::move(metadata), Mode());
}

}  // namespace zarvo::tunnel
