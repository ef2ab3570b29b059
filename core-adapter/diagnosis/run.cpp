/*
 * Builds the report of one diagnosis from steps that arrive while it runs, and keeps such runs in
 * a table by request id. Each step handed to record is masked and then merged by id under the
 * run's lock; complete merges the task's final report into the same list and closes the run. The
 * job table creates a run, starts its task and answers polls with a copy of the report. A run that
 * has ended stays readable until a new job needs its place.
 */
#include "core-adapter/diagnosis/run.h"

#include <time.h>

#include <algorithm>
#include <set>

#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

// Applied in recordLocked when a step joins an earlier one with the same id.
constexpr size_t kMaxMergedEvents = 128;

// Masking and redaction of everything a step shows, under one mapper.
struct Masker {
  // Borrowed and possibly null, so whoever owns the mapper has to outlive the Masker.
  const coredns::EntryMapper* mapper;

  std::string text(std::string_view s) const { return coredns::visibleEntryText(logs::redactLog(s), mapper); }
  // An address counts as hidden when masking would change it; redaction is left out so that only
  // the mapping decides.
  bool hides(std::string_view s) const { return coredns::visibleEntryText(s, mapper) != s; }
  std::vector<std::string> visible(const std::vector<std::string>& list) const {
    std::vector<std::string> out;
    out.reserve(list.size());
    for (const auto& a : list)
      if (!hides(a)) out.push_back(a);
    return out;
  }

  // Edits the step in place and must run before the step reaches the report. Texts are rewritten,
  // while hidden addresses are blanked or dropped.
  void step(DiagnosisStep& s) const {
    s.message = text(s.message);
    // Cleared, not reset: a present but empty address replaces the older one on a merge, whereas
    // an absent one would bring the older one back.
    if (s.handshakeAddress && hides(*s.handshakeAddress)) s.handshakeAddress->clear();
    for (auto& e : s.events) {
      e.message = text(e.message);
      if (hides(e.address)) e.address.clear();
    }
    if (s.connectionAttempts) {
      std::vector<DiagnosisConnectionAttempt> kept;
      for (auto& a : *s.connectionAttempts) {
        if (hides(a.address)) continue;
        a.error = text(a.error);
        kept.push_back(std::move(a));
      }
      // The list stays present even when no attempt is left, so it still replaces an earlier list
      // on a merge.
      s.connectionAttempts = std::move(kept);
    }
    // Mapped addresses are left out of the address lists, so no list of the
    // report ever names one.
    s.addresses = visible(s.addresses);
    if (hides(s.actualAddress)) s.actualAddress.clear();
    if (hides(s.observedAddress)) s.observedAddress.clear();
    if (s.resolution) {
      auto& r = *s.resolution;
      r.Addresses = visible(r.Addresses);
      for (auto& res : r.Resolvers)
        std::erase_if(res.Answers, [&](const coredns::EntryDNSAddress& a) { return hides(a.Address); });
      std::erase_if(r.TTL, [&](const auto& kv) { return hides(kv.first); });
    }
    if (s.reference) s.reference->Addresses = visible(s.reference->Addresses);
  }
};

// The pointer goes stale as soon as a step is inserted into or appended to the vector, so look the
// step up again after that.
DiagnosisStep* findStep(std::vector<DiagnosisStep>& steps, std::string_view id) {
  for (auto& s : steps)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

Clock newDiagnosisClock() {
  timespec c0{};
  if (clock_gettime(CLOCK_MONOTONIC, &c0) != 0) return [] { return std::chrono::system_clock::now(); };
  // Read right after c0, because the two readings are taken as the same instant.
  auto t0 = std::chrono::system_clock::now();
  return [t0, c0] {
    timespec c{};
    if (clock_gettime(CLOCK_MONOTONIC, &c) != 0) return std::chrono::system_clock::now();
    // The nanosecond part may be negative: from 10 s 900 ms to 12 s 100 ms gives 2 s - 800 ms =
    // 1.2 s.
    auto elapsed = std::chrono::seconds(c.tv_sec - c0.tv_sec) + std::chrono::nanoseconds(c.tv_nsec - c0.tv_nsec);
    return t0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
  };
}

std::vector<DiagnosisConnectionAttempt> withUnobservedEntryIPs(
    const std::vector<DiagnosisConnectionAttempt>& attempts,
    const std::function<bool(std::string_view)>& mapped, const DiagnosisStep& entry_dns) {
  std::set<netip::Addr> seen;
  for (const auto& a : attempts)
    if (auto ap = netip::ParseAddrPort(a.address)) seen.insert(ap->addr().Unmap().WithZone(""));
  std::vector<DiagnosisConnectionAttempt> out = attempts;
  auto add = [&](const std::string& text) {
    auto ip = netip::ParseAddr(text);
    if (!ip) return;
    auto key = ip->Unmap().WithZone("");
    if (seen.contains(key) || mapped(text)) return;
    // An IP found both in the step's addresses and in its resolution is added once.
    seen.insert(key);
    out.push_back({.address = ip->ToString(), .status = "not_observed"});
  };
  for (const auto& t : entry_dns.addresses) add(t);
  if (entry_dns.resolution)
    for (const auto& t : entry_dns.resolution->Addresses) add(t);
  return out;
}

diagnosisRun::diagnosisRun(NodeDiagnosis initial, Clock clock, Forward forward)
    : value_(std::move(initial)), clock_(std::move(clock)), forward_(std::move(forward)) {}

void diagnosisRun::setScope(coredns::EntryMapperPtr mapper) {
  std::lock_guard lk(mu_);
  // After the end a late mapper is ignored, since complete has already given up the run's hold on
  // its own.
  if (!ended_) scope_ = std::move(mapper);
}

void diagnosisRun::setType(std::string type) {
  std::lock_guard lk(mu_);
  value_.type = std::move(type);
}

void diagnosisRun::record(DiagnosisStep step) {
  // Called without mu_, so a hook that reads this run does not deadlock. It gets the step as
  // handed in, before masking, and also gets steps that arrive after the end.
  if (forward_) forward_(step);
  std::lock_guard lk(mu_);
  if (ended_) return;
  recordLocked(std::move(step));
}

// Needs mu_ held. A known id keeps its position in the list; an unknown one goes to the end.
void diagnosisRun::recordLocked(DiagnosisStep s) {
  Masker{scope_.get()}.step(s);
  DiagnosisStep* old = findStep(value_.steps, s.id);
  // "info" is never stored by this path: it leaves an earlier "ok" or "error" with its message,
  // and otherwise turns into "not_observable".
  if (s.status == "info") {
    s.status = "not_observable";
    if (old && (old->status == "ok" || old->status == "error")) {
      s.status = old->status;
      s.message = old->message;
    }
  }
  if (!old) {
    value_.steps.push_back(std::move(s));
    return;
  }
  std::vector<DiagnosisEvent> events = old->events;
  events.insert(events.end(), s.events.begin(), s.events.end());
  // The newest event takes the last slot. After notes 1 to 130 the list holds 1 to 127 and then
  // 130.
  if (events.size() > kMaxMergedEvents) {
    events[kMaxMergedEvents - 1] = std::move(events.back());
    events.resize(kMaxMergedEvents);
  }
  s.events = std::move(events);
  // What the new step leaves out is inherited from the old one. For the two optional lists and the
  // handshake address only absence counts, not emptiness.
  if (!s.handshakeAddress) s.handshakeAddress = old->handshakeAddress;
  if (s.actualAddress.empty()) s.actualAddress = old->actualAddress;
  if (s.observedAddress.empty()) s.observedAddress = old->observedAddress;
  if (s.addresses.empty()) s.addresses = old->addresses;
  if (!s.resolution) s.resolution = old->resolution;
  if (!s.connectionAttempts) s.connectionAttempts = old->connectionAttempts;
  if (s.upstreams.empty()) s.upstreams = old->upstreams;
  if (s.source.empty()) s.source = old->source;
  if (!s.delayMs) s.delayMs = old->delayMs;
  *old = std::move(s);
}

void diagnosisRun::note(std::string id, std::string status, std::string message, std::optional<int64_t> delay_ms) {
  // Built before id, status and message are moved into the step.
  DiagnosisEvent e{.at = reportTime(clock_()),
                   .status = status,
                   .message = message,
                   .delayMs = delay_ms,
                   .packetTtlUnavailable = id == "node_tls"};
  DiagnosisStep s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.message = std::move(message);
  s.delayMs = delay_ms;
  s.events.push_back(std::move(e));
  record(std::move(s));
}

void diagnosisRun::noteNodeTLS(std::string status, std::string message, std::string peer) {
  DiagnosisStep s;
  s.id = "node_tls";
  s.events.push_back(
      {.at = reportTime(clock_()), .status = status, .message = message, .address = peer, .packetTtlUnavailable = true});
  s.status = std::move(status);
  s.message = std::move(message);
  // Set even when peer is empty, so it replaces an earlier handshake address.
  s.handshakeAddress = std::move(peer);
  record(std::move(s));
}

bool diagnosisRun::hasStatus(std::string_view id, std::string_view status) const {
  std::lock_guard lk(mu_);
  return std::ranges::any_of(value_.steps, [&](const DiagnosisStep& s) { return s.id == id && s.status == status; });
}

std::string diagnosisRun::protocolRejection() const {
  std::lock_guard lk(mu_);
  // Position in the list decides, not time: an earlier stage wins even if its error came later.
  for (const auto& s : value_.steps)
    if ((s.id == "protocol" || s.id == "authentication") && s.status == "error") return s.message;
  return {};
}

// Only the first call counts. With an error nothing is merged, and progress answers that error
// from then on.
void diagnosisRun::complete(const std::optional<Error>& err, const NodeDiagnosis& f) {
  std::lock_guard lk(mu_);
  if (ended_) return;
  err_ = err;
  ended_ = clock_();
  // The local keeps the mapper alive for the masking below while the run itself lets go of it.
  coredns::EntryMapperPtr mapper = std::move(scope_);
  scope_.reset();
  if (err) return;
  const Masker mask{mapper.get()};
  value_.delay = f.delay;
  value_.error = mask.text(f.error);
  value_.status = f.status;
  value_.finishedAt = reportTime(*ended_);
  auto& steps = value_.steps;
  // Only node_tls proven by the request, entry_dns and entry_connect are merged; other stages of
  // the final report are ignored.
  for (DiagnosisStep s : f.steps) {
    // The final report's stages get the same masking as recorded ones.
    mask.step(s);
    if (s.id == "node_tls" && s.status == "proven_by_request") {
      // A recorded TLS stage says more than the inference from a working request, so the inferred
      // one only fills a gap, placed right after the leading entry stages.
      if (findStep(steps, "node_tls")) continue;
      auto at = std::ranges::find_if(
          steps, [](const DiagnosisStep& x) { return x.id != "entry_dns" && x.id != "entry_connect"; });
      steps.insert(at, std::move(s));
    } else if (s.id == "entry_dns") {
      if (s.addresses.empty() && !s.resolution && !s.reference && s.upstreams.empty()) continue;
      DiagnosisStep* r = findStep(steps, "entry_dns");
      if (!r) {
        steps.push_back(std::move(s));
        continue;
      }
      if (s.reference) r->reference = s.reference;
      if (s.resolution) r->resolution = s.resolution;
      // Events mean the final step was really observed, so its outcome replaces the recorded one.
      // Without them only its reference and resolution are taken.
      if (!s.events.empty()) {
        r->addresses = s.addresses;
        r->source = s.source;
        r->cached = s.cached;
        r->delayMs = s.delayMs;
        r->status = s.status;
        r->message = s.message;
      } else if (r->status == "running" && r->events.empty() && s.resolution) {
        // The recorded step was a bare placeholder, so the resolution settles it.
        r->status = s.status;
        r->message = s.message;
      }
    } else if (s.id == "entry_connect") {
      DiagnosisStep* r = findStep(steps, "entry_connect");
      if (r) {
        if (!s.events.empty()) {
          r->status = s.status;
          r->message = s.message;
          r->delayMs = s.delayMs;
        }
        if (!s.actualAddress.empty()) r->actualAddress = s.actualAddress;
        if (!s.observedAddress.empty()) r->observedAddress = s.observedAddress;
        if (s.connectionAttempts) r->connectionAttempts = s.connectionAttempts;
      } else if (!s.actualAddress.empty() || !s.observedAddress.empty()) {
        DiagnosisStep n;
        n.id = "entry_connect";
        // A peer returned by the stream proves the connection, whatever status the final step
        // carries.
        n.status = "ok";
        n.message = "本次协议流返回的对端";
        n.actualAddress = s.actualAddress;
        n.observedAddress = s.observedAddress;
        n.connectionAttempts = s.connectionAttempts;
        steps.push_back(std::move(n));
      }
    }
  }
  // Looked up only now, because the loop above may have moved the steps in memory.
  DiagnosisStep* dns = findStep(steps, "entry_dns");
  DiagnosisStep* connect = findStep(steps, "entry_connect");
  if (dns && connect) {
    const coredns::EntryMapper* m = mapper.get();
    connect->connectionAttempts = withUnobservedEntryIPs(
        connect->connectionAttempts.value_or(std::vector<DiagnosisConnectionAttempt>{}),
        [m](std::string_view a) { return coredns::entryMapped(a, m); }, *dns);
  }
  // No later step can settle these any more, so a poller would otherwise see them running forever.
  for (auto& s : steps)
    if (s.status == "running") {
      s.status = "not_observable";
      s.message = "本次诊断结束前未收到该阶段的独立完成事件";
    }
}

std::optional<std::chrono::system_clock::time_point> diagnosisRun::endedAt() const {
  std::lock_guard lk(mu_);
  return ended_;
}

Result<NodeDiagnosis> diagnosisRun::progress() const {
  std::lock_guard lk(mu_);
  if (err_) return Fail(*err_);
  // A copy, so the caller reads it without the lock.
  return value_;
}

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  // Works on bytes, so a letter such as "ü" fails with both of its bytes.
  return std::ranges::all_of(id, [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
  });
}

diagnosisJobs::diagnosisJobs(Clock clock, StartTask start_task)
    : clock_(std::move(clock)), start_task_(std::move(start_task)) {}

Result<NodeDiagnosis> diagnosisJobs::startDiagnostic(const nodeDiagnosisOptions& o, Diagnose diagnose) {
  if (!validRequestID(o.requestId)) return Fail(protocol::NewAPIError("INVALID_REQUEST", "诊断请求标识无效", false));
  std::lock_guard lk(mu_);
  auto earliest = items_.end();
  std::optional<std::chrono::system_clock::time_point> earliest_at;
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    // Takes the run's lock inside the table's, which is the permitted order.
    auto at = it->second->endedAt();
    if (at && (!earliest_at || *at < *earliest_at)) {
      earliest = it;
      earliest_at = at;
    }
  }
  // Checked before eviction, so the id of an ended job is refused as long as the job is held.
  if (items_.contains(o.requestId))
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "诊断请求标识重复", false));
  if (items_.size() >= kMaxJobs) {
    // Running jobs are never evicted; with none ended the caller is told to retry.
    if (earliest == items_.end()) return Fail(protocol::NewAPIError("DELAY_BUSY", "正在进行的诊断过多", true));
    items_.erase(earliest);
  }
  NodeDiagnosis initial{.requestId = o.requestId,
                        .name = o.name,
                        .type = std::string(kUnidentifiedType),
                        .status = "running",
                        .startedAt = reportTime(clock_())};
  auto run = std::make_shared<diagnosisRun>(initial, clock_);
  items_.emplace(o.requestId, run);
  // Called with mu_ held, so neither the starter nor a task it runs inline may call back into this
  // table. The task owns its run and a copy of the options.
  start_task_([run, o, diagnose = std::move(diagnose)] {
    DiagnosisOutcome out;
    // An exception has to end the run as well: a run that never ends could never be evicted.
    try {
      out = diagnose(*run, o);
    } catch (...) {
      out = {.err = protocol::NewAPIError("CORE_PANIC", "节点诊断异常终止", true)};
    }
    run->complete(out.err, out.report);
  });
  return initial;
}

Result<NodeDiagnosis> diagnosisJobs::diagnosisProgress(std::string_view request_id) const {
  // The shared pointer keeps the run alive if it is evicted once the table's lock is released.
  diagnosisRunPtr run;
  {
    std::lock_guard lk(mu_);
    auto it = items_.find(request_id);
    if (it != items_.end()) run = it->second;
  }
  if (!run)
    return Fail(protocol::NewAPIError("DIAGNOSIS_EXPIRED", "内核中找不到本次诊断记录，可重新诊断", true));
  return run->progress();
}

}  // namespace zarvo::coreadapter::diagnosis
