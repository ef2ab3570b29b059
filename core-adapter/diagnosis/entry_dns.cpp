#include "core-adapter/diagnosis/entry_dns.h"

#include <algorithm>
#include <map>

#include "core-adapter/dns/dns_record.h"
#include "core-adapter/logs/logging.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/yaml.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/types.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

std::string_view withoutDot(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  return host;
}

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The server of the first candidate named name, if any.
std::optional<std::string> serverIn(const value::Value* list, std::string_view name) {
  if (!list || !list->IsSequence()) return std::nullopt;
  for (const auto& item : list->AsSequence()) {
    if (!item.IsMapping()) continue;
    const value::Value* n = item.AsMapping().Find(std::string_view("name"));
    const value::Value* s = item.AsMapping().Find(std::string_view("server"));
    if (!n || !n->IsString() || n->AsString() != name) continue;
    if (!s || !s->IsString() || blank(s->AsString())) continue;
    return s->AsString();
  }
  return std::nullopt;
}

std::string rcodeMnemonic(int rcode) {
  std::string s = dnsmsg::RcodeToString(rcode);
  return s.starts_with("RCODE") ? "" : s;
}

}  // namespace

std::string originalDiagnosisServer(std::string_view profile, std::string_view name, std::string fallback) {
  auto doc = value::ParseYAML(profile);
  if (!doc || !doc->IsMapping()) return fallback;
  if (auto s = serverIn(doc->AsMapping().Find(std::string_view("proxies")), name)) return *s;
  const value::Value* providers = doc->AsMapping().Find(std::string_view("proxy-providers"));
  if (!providers || !providers->IsMapping()) return fallback;
  std::map<std::string, const value::Value*> byName;
  for (const auto& e : providers->AsMapping())
    if (e.key.IsString() && e.value.IsMapping()) byName.emplace(e.key.AsString(), &e.value);
  for (const auto& [provider, body] : byName)
    if (auto s = serverIn(body->AsMapping().Find(std::string_view("payload")), name)) return *s;
  return fallback;
}

diagnosisDNSWindows::diagnosisDNSWindows(Registered registered, Clock wall)
    : registered_(std::move(registered)), wall_(std::move(wall)) {}

size_t diagnosisDNSWindows::openWindows() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

diagnosisDNSWindows::Closer diagnosisDNSWindows::observeDiagnosisDNS(std::string host,
                                                                     std::optional<dnsWindowOwner> owner) {
  auto w = std::make_shared<window>();
  w->host = std::string(withoutDot(host));
  w->owner = owner ? std::move(owner) : (registered_ ? registered_() : std::nullopt);
  w->started = wall_();
  if (w->owner && w->owner->state) {
    auto st = w->owner->state();
    w->generation = st.generation;
    w->scope = st.scope;
  }
  if (!w->host.empty() && !netip::ParseAddr(w->host)) {
    std::lock_guard lk(mu_);
    live_.insert(w);
  }
  return [this, w] { return close(w); };
}

void diagnosisDNSWindows::collectDiagnosisDNS(const coredns::dnsObservation& o) {
  if (o.initiator != "proxy") return;
  const std::optional<dnsWindowOwner> current = registered_ ? registered_() : std::nullopt;
  std::vector<std::shared_ptr<window>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& w : live_) {
      if (!current || !w->owner || w->owner->id != current->id) continue;
      if (o.scope && o.scope != w->scope) continue;
      targets.push_back(w);
    }
  }
  for (const auto& w : targets) accept(*w, o);
}

void diagnosisDNSWindows::accept(window& w, const coredns::dnsObservation& o) {
  if (!text::AsciiEqualFold(withoutDot(o.name), w.host)) return;
  if (o.start < w.started) return;
  const auto now = wall_();
  std::lock_guard lk(w.mu);
  if (w.closed) return;
  ++w.queries;
  if (o.cached) ++w.cached;
  if (!o.upstream.empty() && w.upstreams.size() < 32) w.upstreams.insert(coredns::redactDNSUpstream(o.upstream));
  w.delay = std::max<int64_t>(w.delay, std::chrono::duration_cast<std::chrono::milliseconds>(now - o.start).count());
  if (o.error && !Is(*o.error, resolver::ErrIPNotFound()) && w.failures.size() < 8)
    w.failures.push_back(logs::redactLog(o.error->Text()));
  if (o.reply && o.reply->rcode != 0 && w.failures.size() < 8)
    w.failures.push_back("DNS 返回 " + rcodeMnemonic(o.reply->rcode));
  auto add = [&](const netip::Addr& a) {
    if (a.IsValid()) w.addresses.insert(a.Unmap());
  };
  for (const auto& a : o.extra) add(a);
  if (o.reply)
    for (const auto& rr : o.reply->answer) {
      if (const auto* a = rr.As<dnsmsg::A>(); a && a->addr.Is4()) add(a->addr);
      if (const auto* a = rr.As<dnsmsg::AAAA>(); a && a->addr.Is6()) add(a->addr);
    }
}

diagnosisDNSWindows::Result diagnosisDNSWindows::close(const std::shared_ptr<window>& w) {
  {
    std::lock_guard lk(mu_);
    live_.erase(w);
  }
  DiagnosisStep step;
  step.id = "entry_dns";
  step.status = "not_observable";
  step.message = "本次连接未触发可观测的入口 DNS，可能命中 hosts 或复用已有会话；未额外发起查询";
  if (auto literal = netip::ParseAddr(w->host)) {
    step.status = "not_applicable";
    step.source = "literal";
    step.message = "节点入口为 IP 字面量，未额外发起 DNS 查询";
    step.addresses = {literal->ToString()};
    step.addressWarning = coredns::dnsAddressWarning(step.addresses);
    return {step, {*literal}};
  }
  if (!w->owner) return {step, {}};
  {
    const auto registered = registered_ ? registered_() : std::nullopt;
    const auto st = w->owner->state ? w->owner->state() : dnsWindowOwner::State{};
    if (!st.running || st.generation != w->generation || !registered || registered->id != w->owner->id) {
      step.message = "诊断期间核心代次已改变，未采用旧窗口的 DNS 观测";
      return {step, {}};
    }
  }
  std::lock_guard lk(w->mu);
  w->closed = true;
  if (w->queries == 0) return {step, {}};
  step.source = "resolver";
  step.message = "诊断窗口内同一入口域名的 Harlun 原生 DNS 观测，可能包含并发业务或共享查询，不代表本连接独占记录";
  step.delayMs = w->delay;
  if (w->cached > 0 && w->cached == w->queries) step.cached = true;
  std::vector<netip::Addr> seen(w->addresses.begin(), w->addresses.end());
  for (const auto& a : seen) step.addresses.push_back(a.ToString());
  std::sort(step.addresses.begin(), step.addresses.end());
  step.upstreams.assign(w->upstreams.begin(), w->upstreams.end());
  if (!step.addresses.empty())
    step.status = "ok";
  else
    step.message += "；未观测到 A/AAAA 地址，不能据此单独判断连接失败";
  if (!w->failures.empty()) {
    if (step.addresses.empty()) step.status = "error";
    std::string joined;
    for (size_t i = 0; i < w->failures.size(); ++i) joined += (i ? "；" : "") + w->failures[i];
    step.message += "；窗口内解析错误：" + joined;
  }
  step.addressWarning = coredns::dnsAddressWarning(step.addresses);
  return {step, seen};
}

}  // namespace zarvo::coreadapter::diagnosis
