// The stand-alone diagnosis of a QUIC node: one diagnosis run per entry
// address, raced as candidates; their steps forwarded live into the job's
// run, the attempt table kept beside them, and the best run's steps as the
// outcome.
#include <algorithm>

#include "core-adapter/diagnosis/dial_trace.h"
#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/diagnosis/proxy_diagnosis.h"
#include "core-adapter/diagnosis/tls_wire.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/preview/quic.h"
#include "core-adapter/preview/standalone.h"

namespace zarvo::coreadapter::preview {

using diagnosis::DiagnosisConnectionAttempt;
using diagnosis::DiagnosisStep;
using diagnosis::NodeDiagnosis;

namespace {

// Redacted, with the reserved test range shown as the node's entry.
std::string masked(std::string_view text) { return coredns::visibleEntryText(logs::redactLog(text), nullptr); }

std::string candidateText(const value::Mapping& m, std::string_view key) {
  const auto* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// A candidate's stream: the placeholder it was dialled to stays hidden.
class previewQUICStream final : public constant::Conn {
 public:
  explicit previewQUICStream(constant::ConnPtr c) : c_(std::move(c)) {}
  net::Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { return c_->Write(b); }
  net::Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  net::Conn* Upstream() const override { return c_.get(); }
  constant::Chain Chains() const override { return c_->Chains(); }
  constant::Chain ProviderChains() const override { return c_->ProviderChains(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { c_->AppendToChains(a); }
  std::string RemoteDestination() const override { return c_->RemoteDestination(); }

 private:
  constant::ConnPtr c_;
};

// The candidate as the diagnosis sees it: its entry address instead of the
// placeholder, its streams wrapped, and the peer its first reply came from.
class previewDiagnosticQUICProxy final : public diagnosis::tlsDiagnosticProxy,
                                         public diagnosis::diagnosisQUICPeerSource {
 public:
  previewDiagnosticQUICProxy(constant::ProxyPtr proxy, std::string entry, previewUDPTracePtr trace)
      : tlsDiagnosticProxy(proxy, [](const Error*) {}),
        candidate_(std::move(proxy)),
        entry_(std::move(entry)),
        trace_(std::move(trace)) {}

  std::string Addr() const override { return entry_; }
  async::Task<Result<constant::ConnPtr>> DialContext(async::Context ctx, constant::MetadataPtr metadata) override {
    return dial(candidate_, std::move(ctx), std::move(metadata));
  }
  std::string diagnosisQUICPeer(bool) const override {
    auto peer = trace_->replyPeer();
    return peer ? peer->ToString() : std::string();
  }

 private:
  static async::Task<Result<constant::ConnPtr>> dial(constant::ProxyPtr proxy, async::Context ctx,
                                                     constant::MetadataPtr metadata) {
    auto op = proxy->DialContext(std::move(ctx), std::move(metadata));
    auto c = co_await std::move(op);
    if (!c) co_return Fail(std::move(c.error()));
    co_return constant::ConnPtr(std::make_shared<previewQUICStream>(std::move(*c)));
  }
  const constant::ProxyPtr candidate_;
  const std::string entry_;
  const previewUDPTracePtr trace_;
};

struct quicCandidate {
  std::string addr;  // address:port; empty inside the reserved test range
  NodeDiagnosis report;
  std::shared_ptr<diagnosis::diagnosisRun> run;
};

// What the candidates share, under one lock.
struct quicRaceTable {
  std::mutex mu;
  std::vector<DiagnosisConnectionAttempt> rows;
  std::map<std::string, size_t> byAddress;
  std::optional<quicCandidate> best;
  int bestRank = 0;
  std::optional<diagnosis::TimePoint> earliest;
  std::string firstResponder;

  DiagnosisConnectionAttempt* row(const std::string& key) {
    auto it = byAddress.find(key);
    return it == byAddress.end() ? nullptr : &rows[it->second];
  }
};

struct quicDiagnosis {
  diagnosis::diagnosisRun* job = nullptr;
  value::Mapping entry;
  std::string type;
  uint16_t port = 0;
  std::string startedAt;
  previewDiagnosisRequest request;
  diagnosis::Clock clock;
  previewDialFunc dial;
  std::shared_ptr<quicRaceTable> table = std::make_shared<quicRaceTable>();

  // Under the table's lock.
  void progressLocked() const {
    DiagnosisStep s;
    s.id = "entry_connect";
    s.status = "running";
    s.message = "正在诊断 QUIC 候选入口";
    s.connectionAttempts = table->rows;
    job->record(std::move(s));
  }
};
using quicDiagnosisPtr = std::shared_ptr<const quicDiagnosis>;

int failureRank(const diagnosis::diagnosisRun& run) {
  int rank = run.hasStatus("entry_connect", "ok") ? 2 : 1;
  const char* later[] = {"node_tls", "authentication", "target_tls", "url_test"};
  for (int i = 0; i < 4; ++i)
    if (run.hasStatus(later[i], "error")) rank = 3 + i;
  return rank;
}

bool cancelled(const Error& err) { return Is(err, errs::Canceled()); }

// The end of one candidate: its row and, on a failure, its rank.
void finishCandidate(const quicDiagnosisPtr& q, const async::Context& ctx, const quicCandidate& value,
                     const previewUDPTracePtr& trace, const std::optional<Error>& err,
                     std::optional<diagnosis::TimePoint> finishedAt) {
  const bool silent = trace->sentAt() && !trace->replyPeer();
  {
    std::lock_guard lk(q->table->mu);
    if (auto* row = value.addr.empty() ? nullptr : q->table->row(value.addr)) {
      if (silent) row->waitUs = diagnosis::attemptMicroseconds(trace->sentAt(), finishedAt);
      const auto deadline = ctx.Deadline();
      if (!err && value.report.status == "success") {
        row->status = "succeeded";
      } else if (err && silent && deadline && async::Clock::now() >= *deadline) {
        row->status = "failed";
        row->error = "未收到入口数据报（超时）";
      } else if (err && (cancelled(*err) || (ctx.Err() && cancelled(*ctx.Err())))) {
        row->status = "unconfirmed";
      } else {
        row->status = "failed";
        row->error = err ? masked(err->Text()) : masked(value.report.error);
      }
      q->progressLocked();
    }
  }
  if (!err || !value.run) return;
  const int rank = failureRank(*value.run);
  std::lock_guard lk(q->table->mu);
  if (rank > q->table->bestRank) {
    q->table->bestRank = rank;
    q->table->best = value;
  }
}

async::Task<previewResult<quicCandidate>> diagnoseCandidate(quicDiagnosisPtr q, async::Context ctx, netip::Addr a) {
  const std::string entry = netip::AddrPort(a.Unmap(), q->port).ToString();
  const std::string key = coredns::entryMapped(a, nullptr) ? std::string() : entry;
  if (!key.empty()) {
    std::lock_guard lk(q->table->mu);
    if (auto* row = q->table->row(key)) {
      row->status = "running";
      q->progressLocked();
    }
  }
  // Every step of the candidate shows live on the job, under its address.
  // (The job's run, not q: the best candidate's run is kept in q's table.)
  diagnosis::diagnosisRun::Forward forward = [job = q->job, key](const DiagnosisStep& s) {
    if (s.id == "entry_dns") return;
    DiagnosisStep live;
    live.id = s.id;
    live.status = "running";
    live.message = "正在诊断 QUIC 候选入口";
    live.handshakeAddress = s.handshakeAddress;
    live.events = s.events;
    if (s.id != "node_tls")
      for (auto& e : live.events) e.address = key;
    job->record(std::move(live));
  };
  auto run = std::make_shared<diagnosis::diagnosisRun>(
      NodeDiagnosis{.name = q->request.name, .type = q->type, .status = "running", .startedAt = q->startedAt},
      q->clock, std::move(forward));
  auto trace = std::make_shared<previewUDPTrace>();
  trace->run = run.get();
  trace->now = q->clock;
  trace->response = [q, key](previewUDPTrace::Time sent, previewUDPTrace::Time reply) {
    std::lock_guard lk(q->table->mu);
    auto* row = key.empty() ? nullptr : q->table->row(key);
    if (row) {
      const auto us = diagnosis::attemptMicroseconds(sent, reply);
      row->delayUs = us;
      if (us) row->delayMs = *us / 1000;
    }
    if (!q->table->earliest || reply < *q->table->earliest) {
      if (auto* old = q->table->row(q->table->firstResponder)) old->firstResponse = false;
      q->table->earliest = reply;
      q->table->firstResponder = key;
      if (row) row->firstResponse = true;
    }
    q->progressLocked();
  };
  run->note("entry_connect", "running", "开始 QUIC 候选尝试");

  auto built = newPreviewQUICCandidate(ctx, q->entry, a, trace, q->dial);
  if (!built) {
    const std::string text = built.error().Text();
    run->note("protocol", "error", text);
    quicCandidate value{.addr = key, .report = NodeDiagnosis{.status = "error", .error = text}, .run = run};
    finishCandidate(q, ctx, value, trace, built.error(), std::nullopt);
    co_return previewResult<quicCandidate>{.value = std::move(value), .err = std::move(built.error())};
  }
  auto proxy = std::make_shared<previewDiagnosticQUICProxy>(built->proxy, entry, trace);
  diagnosis::diagnosisDNSOptions options{.Live = run.get(), .Preview = true};
  auto diagnosing = diagnosis::diagnoseProxy(ctx, proxy, q->request.url, std::move(options));
  NodeDiagnosis report = co_await std::move(diagnosing);
  const auto finishedAt = q->clock();
  std::optional<Error> err;
  if (report.status != "success") {
    err = Error(report.error);
    if (trace->sentAt() && !trace->replyPeer() && !(ctx.Err() && cancelled(*ctx.Err())))
      run->note("entry_connect", "error", "已向此 UDP 入口发送数据，结束前未收到对端数据报");
  }
  quicCandidate value{.addr = key, .report = std::move(report), .run = run};
  built->close();
  finishCandidate(q, ctx, value, trace, err, finishedAt);
  co_return previewResult<quicCandidate>{.value = std::move(value), .err = std::move(err)};
}

}  // namespace

async::Task<NodeDiagnosis> diagnosePreviewQUIC(async::Context ctx, value::Mapping entry, std::string network,
                                               std::optional<previewLookup> resolve, diagnosis::diagnosisRun* run,
                                               previewDiagnosisRequest request, previewDialFunc dial,
                                               previewQUICRaceTimings timings) {
  auto q = std::make_shared<quicDiagnosis>();
  q->job = run;
  q->entry = entry;
  q->type = candidateText(entry, "type");
  const value::Value* portKey = entry.Find(std::string_view("port"));
  q->port = portKey && portKey->IsInt() ? static_cast<uint16_t>(portKey->AsInt()) : 0;
  q->clock = diagnosis::newDiagnosisClock();
  q->startedAt = diagnosis::reportTime(q->clock());
  q->request = request;
  q->dial = std::move(dial);
  NodeDiagnosis report{.name = request.name, .type = q->type, .status = "error", .startedAt = q->startedAt};

  auto listing = previewQUICAddresses(ctx, entry, network, resolve);
  auto addrs = co_await std::move(listing);
  if (!addrs) {
    report.error = masked(addrs.error().Text());
    run->note("entry_connect", "not_observable", report.error);
    co_return report;
  }
  std::vector<std::string> visible;
  for (const auto& a : *addrs)
    if (!coredns::entryMapped(a, nullptr)) visible.push_back(a.ToString());
  if (!resolve) {
    DiagnosisStep s;
    s.id = "entry_dns";
    s.source = "literal";
    if (!visible.empty()) {
      s.status = "ok";
      s.message = "配置指定入口地址，无需解析";
      s.addresses = visible;
    } else {
      s.status = "not_observable";
      s.message = "本次入口没有可展示的真实 IP 地址";
      s.entryAddressUnavailable = true;
    }
    run->record(std::move(s));
  }
  {
    std::lock_guard lk(q->table->mu);
    for (const auto& a : *addrs) {
      if (coredns::entryMapped(a, nullptr)) continue;
      const std::string key = netip::AddrPort(a.Unmap(), q->port).ToString();
      q->table->byAddress.emplace(key, q->table->rows.size());
      q->table->rows.push_back({.address = key, .network = "udp", .status = "not_observed"});
    }
    q->progressLocked();
  }

  quicDiagnosisPtr shared = q;
  previewQUICAttempt<quicCandidate> attempt = [shared](async::Context c, netip::Addr a) {
    return diagnoseCandidate(shared, std::move(c), a);
  };
  auto racing = racePreviewQUIC<quicCandidate>(ctx, std::move(*addrs), std::move(attempt), std::move(timings));
  previewResult<quicCandidate> outcome = co_await std::move(racing);

  std::vector<DiagnosisConnectionAttempt> settled;
  {
    std::lock_guard lk(q->table->mu);
    if (outcome.err && q->table->best) outcome.value = *q->table->best;
    for (auto& row : q->table->rows) {
      if (!outcome.err) {
        if (row.address == outcome.value.addr)
          row.status = "selected";
        else if (row.status != "failed" && row.status != "not_observed")
          row.status = "discarded";
      } else if (row.status == "running") {
        row.status = "unconfirmed";
      }
    }
    settled = q->table->rows;
  }
  if (outcome.value.run) {
    auto steps = outcome.value.run->progress();
    if (steps)
      for (auto s : steps->steps) {
        if (s.id == "entry_dns") continue;
        s.events.clear();
        s.actualAddress.clear();
        s.observedAddress.clear();
        if (s.id == "entry_connect") s.connectionAttempts = settled;
        run->record(std::move(s));
      }
    report.status = outcome.value.report.status;
    report.delay = outcome.value.report.delay;
    report.error = outcome.value.report.error;
  }
  if (outcome.err) {
    report.status = "error";
    if (report.error.empty()) report.error = masked(outcome.err->Text());
    if (!outcome.value.run) run->note("protocol", "error", "QUIC 候选未完成：" + report.error);
    DiagnosisStep s;
    s.id = "entry_connect";
    s.connectionAttempts = settled;
    report.steps = {std::move(s)};
    co_return report;
  }
  DiagnosisStep s;
  s.id = "entry_connect";
  s.status = "ok";
  s.message = "该 QUIC 候选完成本次端到端请求";
  s.actualAddress = outcome.value.addr;
  s.observedAddress = outcome.value.addr;
  s.connectionAttempts = settled;
  s.events.push_back({.at = diagnosis::reportTime(q->clock()),
                      .status = "ok",
                      .message = "最终选定入口",
                      .address = outcome.value.addr});
  run->record(std::move(s));
  co_return report;
}

}  // namespace zarvo::coreadapter::preview
