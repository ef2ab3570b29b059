/*
 * Diagnoses one profile node while no engine runs, sending each stage to the caller's run as a
 * step. diagnosePreviewNode puts an answer collector into the context, and the entry's DNS step
 * reads it back to attach sources and TTLs to the addresses it kept. That step returns a new
 * context carrying the answers, and whatever dials next must use it instead of the context it was
 * derived from. A TCP node's chain is built before the DNS step, so a config error ends the
 * diagnosis before any lookup; a QUIC node skips the chain. The run is held by raw pointer and
 * must outlive the work.
 */
#include "core-adapter/preview/standalone.h"

#include <algorithm>
#include <array>

#include <boost/asio/this_coro.hpp>

#include "core-adapter/diagnosis/proxy_diagnosis.h"
#include "core-adapter/diagnosis/tls_wire.h"
#include "core-adapter/dns/dns_record.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_resolution.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/common/async/notifier.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::preview {

using diagnosis::DiagnosisStep;
using diagnosis::NodeDiagnosis;

namespace {

template <class T>
void addOnce(std::vector<T>& list, const T& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

std::string withoutFinalDot(std::string_view host) {
  return std::string(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
}

// A missing key and a value that is not a string both give an empty string.
std::string entryText(const value::Mapping& m, std::string_view key) {
  const auto* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

}  // namespace

std::string previewDNSUpstreamLabel(const previewDNSEndpoint& e) {
  if (e.network == "system") return "system";
  if (e.network == "tcp-tls") return "tls://" + e.address;
  if (e.network == "https") return coredns::redactDNSUpstream(e.address);
  return e.network + "://" + e.address;
}

// ---- the answers' collector ------------------------------------------------

previewDNSDiagnostic::previewDNSDiagnostic(std::string_view host, diagnosis::diagnosisRun* live, diagnosis::Clock now)
    : host_(coredns::entryDomainKey(host)), live_(live), now_(std::move(now)) {}

void previewDNSDiagnostic::answer(std::string_view queried, std::string_view typeName, size_t index,
                                  const std::vector<netip::Addr>& ips, const previewDNSEndpoint& endpoint,
                                  const std::map<std::string, uint32_t>& ttl) {
  // Both sides are compared as domain keys, so ENTRY.example and entry.example. are the same name,
  // while a hop's server is dropped.
  if (coredns::entryDomainKey(queried) != host_) return;
  const std::string label = previewDNSUpstreamLabel(endpoint);
  std::lock_guard lk(mu_);
  // Creating the slot before the loop keeps a resolver that answered with no address in the
  // result. The index tells apart two upstreams with one label.
  auto& resolver = c_.byResolver[{label, static_cast<int>(index)}];
  for (const auto& ip : ips) {
    const std::string a = ip.Unmap().ToString();
    addOnce(c_.sources[a], label);
    // The TTL map is keyed by the record's own text.
    auto t = ttl.find(a);
    // For a mapped address the first search used the IPv4 text; this one tries the mapped
    // spelling.
    if (t == ttl.end()) t = ttl.find(ip.ToString());
    if (t != ttl.end()) {
      auto& mine = resolver[a];
      if (!mine || t->second < *mine) mine = t->second;
      // Across resolvers the lowest TTL wins: 300 and then 60 leaves 60, while each resolver's own
      // entry keeps its own value.
      auto low = c_.ttl.find(a);
      if (low == c_.ttl.end() || t->second < low->second) c_.ttl[a] = t->second;
    } else {
      // try_emplace leaves a TTL this resolver gave earlier in place.
      resolver.try_emplace(a, std::nullopt);
    }
  }
  addOnce(c_.servers, label);
  // An empty answer adds no step, but its label is already listed and shows up among the upstreams
  // of the next step.
  if (ips.empty() || !live_) return;
  DiagnosisStep s;
  s.id = "entry_dns";
  s.status = "running";
  s.message = std::string(typeName) + " 应答来自 " + label;
  s.upstreams = c_.servers;
  s.source = "resolver";
  s.events.push_back({.at = diagnosis::reportTime(now_()), .status = "ok", .message = s.message});
  // The run's lock is the innermost one.
  live_->record(std::move(s));
}

// Returns a copy made under the lock, so the caller can walk it while late answers still arrive.
previewDNSDiagnostic::collected previewDNSDiagnostic::read() const {
  std::lock_guard lk(mu_);
  return c_;
}

// ---- the diagnosis' entry resolution ----------------------------------------

namespace {

struct familyAnswer {
  int family = 0;
  Result<std::vector<netip::Addr>> got = std::vector<netip::Addr>{};
};

// Held by shared_ptr because an asker may finish after the resolution has stopped waiting and
// still needs somewhere to put its answer.
struct familyInbox {
  std::mutex mu;
  std::vector<familyAnswer> answers;
  async::Notifier changed;
};

async::Task<void> askFamily(previewLookup resolve, async::Context ctx, int family, std::string host,
                            std::shared_ptr<familyInbox> box) {
  // Family 0 is IPv4 and 1 is IPv6; the same number indexes the collected results and the stored
  // answers.
  auto op = resolve(std::move(ctx), family ? "ip6" : "ip4", std::move(host));
  auto got = co_await std::move(op);
  familyAnswer a{.family = family, .got = std::move(got)};
  {
    std::lock_guard lk(box->mu);
    box->answers.push_back(std::move(a));
  }
  box->changed.Notify();
}

bool notFound(const Error& e) {
  const auto* d = As<resolver::DNSError>(e);
  return d && d->notFound;
}

}  // namespace

async::Task<previewDiagnosisDNS> resolvePreviewDiagnosisDNS(async::Context ctx, std::optional<previewLookup> resolve,
                                                            std::string host, diagnosis::diagnosisRun* run) {
  if (!resolve) co_return previewDiagnosisDNS{.ctx = ctx, .step = std::nullopt, .err = std::nullopt};
  const auto started = std::chrono::steady_clock::now();
  const std::string domain = withoutFinalDot(host);
  {
    DiagnosisStep s;
    s.id = "entry_dns";
    s.status = "running";
    s.message = "正在解析入口域名的 A 和 AAAA 记录";
    s.resolution = diagnosis::EntryResolution{.Domain = domain, .Source = "resolver"};
    run->record(std::move(s));
  }
  auto box = std::make_shared<familyInbox>();
  // The mark lets the IPv6 question through a lookup that would otherwise refuse it because the
  // profile has IPv6 off.
  const async::Context asking = async::WithValue(ctx, previewDiagnosticDNSLookupKey, true);
  auto ex = co_await boost::asio::this_coro::executor;
  for (int k = 0; k < 2; ++k) async::Spawn(ex, askFamily(*resolve, asking, k, host, box));
  // Without this the wait below would sleep on when the context ends before both answers are in.
  auto wake = ctx.OnDone([n = box->changed] { n.Notify(); });
  std::array<std::optional<Result<std::vector<netip::Addr>>>, 2> got;
  for (;;) {
    // The generation is read before the inbox is emptied, so an answer added in between makes the
    // wait return at once.
    const uint64_t gen = box->changed.Generation();
    {
      std::lock_guard lk(box->mu);
      for (auto& a : box->answers) got[a.family] = std::move(a.got);
      box->answers.clear();
    }
    // When the context ends, the loop leaves with what has arrived; one family alone can still
    // give a usable entry.
    if ((got[0] && got[1]) || ctx.Done()) break;
    if (!co_await box->changed.Wait(gen)) break;
  }

  diagnosis::EntryResolution resolution{.Domain = domain, .Source = "resolver"};
  previewDiagnosisAnswers answers{.host = coredns::entryDomainKey(host), .families = {}, .errors = {}};
  for (int k = 0; k < 2; ++k) {
    const std::string typeName = k ? "AAAA" : "A";
    // A family that did not answer in time gets the context's error, or a cancellation if the
    // context has none.
    if (!got[k]) {
      answers.errors[k] = ctx.Err().value_or(errs::Canceled());
      resolution.FailedTypes.push_back(typeName);
      continue;
    }
    if (!*got[k]) {
      answers.errors[k] = got[k]->error();
      // A name error is a real answer, so it is kept for later lookups but not listed as a failed
      // type.
      if (!notFound(got[k]->error())) resolution.FailedTypes.push_back(typeName);
      continue;
    }
    for (const auto& raw : **got[k]) {
      const netip::Addr a = raw.Unmap();
      // An address must belong to the family that was asked after unmapping, so an IPv4 address in
      // the AAAA answer is left out.
      if (!a.IsValid() || a.Is4() != (k == 0) || a.IsUnspecified() || coredns::entryMapped(a, nullptr)) continue;
      if (std::find(answers.families[k].begin(), answers.families[k].end(), a) != answers.families[k].end()) continue;
      answers.families[k].push_back(a);
      resolution.Addresses.push_back(a.ToString());
    }
  }
  if (const auto* collector = ctx.Value(previewDNSDiagnosticKey); collector && *collector) {
    const auto c = (*collector)->read();
    coredns::diagnosisResolverAnswers visible;
    for (const auto& a : resolution.Addresses) {
      if (auto it = c.sources.find(a); it != c.sources.end()) resolution.Upstreams[a] = it->second;
      if (auto it = c.ttl.find(a); it != c.ttl.end()) resolution.TTL[a] = it->second;
    }
    coredns::mergeVisible(visible, coredns::diagnosisResolverResults(c.byResolver, 0), resolution.Addresses);
    resolution.Resolvers = coredns::diagnosisResolverResults(visible, 0);
  }
  DiagnosisStep step;
  step.id = "entry_dns";
  step.source = "resolver";
  step.addresses = resolution.Addresses;
  if (resolution.Addresses.empty()) {
    step.status = "error";
    step.message = "入口 DNS 未返回可用 IP";
    step.entryAddressUnavailable = true;
  } else {
    step.status = "ok";
    step.message = "已完成入口 DNS 解析";
  }
  step.delayMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  step.resolution = std::move(resolution);
  run->record(step);
  // On failure the original context goes back without answers, and the caller ends the diagnosis
  // there.
  if (step.status == "error")
    co_return previewDiagnosisDNS{.ctx = ctx, .step = std::move(step), .err = Error("入口 DNS 未返回可用 IP")};
  co_return previewDiagnosisDNS{.ctx = async::WithValue(ctx, previewDiagnosisAnswersKey, std::move(answers)),
                                .step = std::move(step),
                                .err = std::nullopt};
}

// ---- the diagnosis -------------------------------------------------------------

async::Task<Result<NodeDiagnosis>> diagnosePreviewNode(async::Context ctx, std::string config, bool concurrent,
                                                       diagnosis::diagnosisRun* run, previewDiagnosisRequest request,
                                                       previewRoute route, previewDialFunc dial) {
  const std::string type = entryText(route.entry, "type");
  const std::string server = entryText(route.entry, "server");
  const diagnosis::Clock now = diagnosis::newDiagnosisClock();
  auto collector = std::make_shared<previewDNSDiagnostic>(server, run, now);
  ctx = async::WithValue(ctx, previewDNSDiagnosticKey, collector);
  run->setType(type);
  // A QUIC node builds no TCP route: its whole diagnosis is the candidates'.
  const bool quic = isPreviewQUICNode(route.entry);
  previewDialerPtr d;
  constant::ProxyPtr proxy;
  // A callable default lets the cleanup below run for a QUIC node, which has no chain.
  previewCloser closer = [] {};
  if (!quic) {
    d = std::make_shared<previewDialer>(ctx, route.network, route.resolve, concurrent, true, dial);
    diagnosis::protocolEmitter emit = [run](const DiagnosisStep& s) { run->record(s); };
    auto wrapped = diagnosis::wrapDiagnosisDialer(route.entry, d, emit, now);
    auto opened = openTCP(route, wrapped.dialer);
    if (!opened) {
      // The cleanup guard does not exist yet, so this early return closes the dialer itself.
      d->close();
      co_return Fail(protocol::NewAPIError("INVALID_CONFIG", "节点未通过 Harlun 协议解析，请检查配置"));
    }
    closer = std::move(opened->second);
    proxy = std::make_shared<diagnosis::tlsDiagnosticProxy>(opened->first.exit, wrapped.finish);
  }
  struct cleanup {
    previewDialerPtr d;
    previewCloser closer;
    ~cleanup() {
      if (d) d->close();
      closer();
    }
  } clean{d, std::move(closer)};

  const std::string startedAt = diagnosis::reportTime(now());
  auto [bounded, cancel] = async::WithTimeout(ctx, request.timeout);
  // Declared after the guard above and so destroyed before it: the context is cancelled first,
  // then the sockets and the chain are closed.
  struct ending {
    async::CancelFunc f;
    ~ending() { f(); }
  } end{cancel};
  auto resolving = resolvePreviewDiagnosisDNS(bounded, route.resolve, server, run);
  previewDiagnosisDNS dns = co_await std::move(resolving);
  if (dns.err) {
    co_return NodeDiagnosis{
        .name = request.name, .type = type, .status = "error", .startedAt = startedAt, .error = dns.err->Text()};
  }
  if (quic) {
    auto diagnosing = diagnosePreviewQUIC(dns.ctx, route.entry, route.network, route.resolve, run, request, dial);
    NodeDiagnosis report = co_await std::move(diagnosing);
    co_return report;
  }
  // Stays empty for a literal entry, whose context carries no answers.
  std::vector<netip::Addr> entryIPs;
  if (const auto* answers = dns.ctx.Value(previewDiagnosisAnswersKey))
    if (auto ips = answers->lookup(server, "ip")) entryIPs = std::move(*ips);
  // The sockets go as soon as the time-out or the preview ends.
  auto closeAtEnd = dns.ctx.OnDone([d] { d->close(); });
  diagnosis::diagnosisDNSOptions options{.Live = run, .Preview = true, .Config = config, .Now = now};
  if (dns.step) options.EntryDNS = std::make_shared<DiagnosisStep>(*dns.step);
  options.EntryIPs = std::move(entryIPs);
  auto diagnosing = diagnosis::diagnoseProxy(dns.ctx, proxy, request.url, std::move(options));
  NodeDiagnosis report = co_await std::move(diagnosing);
  report.name = request.name;
  co_return report;
}

}  // namespace zarvo::coreadapter::preview
