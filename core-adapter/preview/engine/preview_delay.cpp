// core.previewDelay and the stand-alone diagnosis job: a node's delay or
// diagnosis from the profile text while the engine is stopped, over the
// preview's own route, dialer and DNS.
#include <chrono>

#include "core-adapter/diagnosis/run.h"
#include "core-adapter/engine.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/preview/preview.h"
#include "core-adapter/preview/registry.h"
#include "core-adapter/preview/standalone.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/protocol/network_error.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter {

namespace {

constexpr int64_t kLongestPreview = 30000;
constexpr size_t kLongestPreviewName = 1024;

}  // namespace

void Engine::cancelPreviewsLocked() {
  ++previews_->epoch;
  for (auto& [seq, cancel] : previews_->cancels) cancel();
  // A run leaves the count before it takes the main lock again.
  previews_->wait();
  previews_->config.drop();
}

Result<protocol::RawJSON> Engine::previewDelay(std::string_view payload) {
  preview::previewDelayOptions o;
  const protocol::JSONField fields[] = {
      {"customOverride", &o.customOverride}, {"config", &o.config},   {"name", &o.name},
      {"revision", &o.revision},             {"url", &o.url},         {"timeout", &o.timeout},
      {"expectedInstanceId", &o.expectedInstanceId},
  };
  if (auto r = protocol::decodePayload(payload, "previewDelayOptions", fields); !r) return Fail(r.error());
  auto done = previewProbe(nullptr, o);
  if (!done) return Fail(std::move(done.error()));
  return protocol::RawJSON{"{\"name\":" + value::QuoteJSON(o.name) + ",\"delay\":" + std::to_string(done->delay) +
                           ",\"revision\":" + value::QuoteJSON(o.revision) + ",\"url\":" + value::QuoteJSON(done->url) +
                           "}"};
}

diagnosis::DiagnosisOutcome Engine::previewNodeDiagnosis(diagnosis::diagnosisRun& run,
                                                         const diagnosis::nodeDiagnosisOptions& o) {
  preview::previewDelayOptions p{.customOverride = o.customOverride,
                                 .config = o.config,
                                 .name = o.name,
                                 .revision = o.revision,
                                 .url = o.url,
                                 .timeout = o.timeout,
                                 .expectedInstanceId = ""};
  auto done = previewProbe(&run, p);
  if (!done) return diagnosis::DiagnosisOutcome{.report = {}, .err = std::move(done.error())};
  return diagnosis::DiagnosisOutcome{.report = std::move(done->report), .err = std::nullopt};
}

Result<preview::previewProbeResult> Engine::previewProbe(diagnosis::diagnosisRun* job,
                                                         const preview::previewDelayOptions& request) {
  preview::previewDelayOptions o = request;
  if (o.name.empty() || o.name.size() > kLongestPreviewName || o.name.find('\0') != std::string::npos)
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "请提供需要独立测速的节点名称"));

  std::string settingsJSON;
  // The core keeps no system DNS list of its own: the key's part stays
  // empty and never goes stale.
  std::vector<std::string> systemDNS;
  uint64_t seq = 0, epoch = 0;
  async::Context ctx = async::Context::Background();
  int64_t timeout = 0;
  // A diagnosis holds its slot until the probe returns.
  struct slot {
    preview::previewRegistry* r = nullptr;
    ~slot() {
      if (r) r->giveDiagnosisSlot();
    }
  } held;
  {
    std::lock_guard lock(mu_);
    if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化"));
    if (!o.expectedInstanceId.empty() && o.expectedInstanceId != instance_id_)
      return Fail(protocol::NewAPIError("STALE_OPERATION", "测速内核已切换，请刷新节点列表", true));
    if (state_ != runtime::CoreState::Stopped)
      return Fail(
          protocol::NewAPIError("PREVIEW_NOT_STOPPED", "独立测速仅用于已断开的状态，请刷新连接状态", true));
    if (job) {
      if (!previews_->takeDiagnosisSlot())
        return Fail(protocol::NewAPIError("PREVIEW_BUSY", "独立诊断名额已满，请稍后重试", true));
      held.r = previews_.get();
    }
    auto encoded = settings::encodeSettings(settings_);
    if (!encoded) return Fail(encoded.error());
    settingsJSON = std::move(*encoded);
    if (o.url.empty()) o.url = settings_.TestURL;
    timeout = o.timeout > 0 ? o.timeout : settings_.TestTimeout;
    timeout = std::min(timeout, kLongestPreview);
    auto [previewCtx, cancel] = async::WithCancel(async::Context::Background());
    ctx = previewCtx;
    seq = ++previews_->sequence;
    epoch = previews_->epoch;
    previews_->cancels.emplace(seq, std::move(cancel));
    previews_->enter();
  }

  preview::previewRunOptions run{.settingsJSON = settingsJSON,
                                 .systemDNS = systemDNS,
                                 .options = o,
                                 .timeout = std::chrono::milliseconds(timeout)};
  preview::previewProbeResult out{.delay = 0, .report = {}, .url = o.url};
  Result<void> ran = [&]() -> Result<void> {
    // The count drops before the main lock is taken again.
    struct leaving {
      preview::previewRegistry* r;
      ~leaving() { r->leave(); }
    } leave{previews_.get()};
    if (job) {
      // Rendering and decoding the profile stay on this thread.
      auto plan = preview::preparePreviewProbe(ctx, previews_->config, run);
      if (!plan) return Fail(plan.error());
      preview::previewDiagnosisRequest req{.name = o.name, .url = o.url, .timeout = run.timeout};
      auto report = runtime::WaitOnRuntime(
          preview::diagnosePreviewNode(ctx, plan->prepared->data, plan->concurrent, job, std::move(req),
                                       std::move(plan->route)),
          previews_);
      if (!report) return Fail(report.error());
      out.report = std::move(*report);
      return {};
    }
    auto plan = preview::preparePreviewProbe(ctx, previews_->config, run);
    if (!plan) return Fail(plan.error());
    auto delay =
        runtime::WaitOnRuntime(preview::measurePreviewDelay(ctx, std::move(*plan), o.url, run.timeout), previews_);
    if (!delay) return Fail(delay.error());
    out.delay = *delay;
    return {};
  }();

  bool stale = false;
  std::optional<Error> ended;
  {
    std::lock_guard lock(mu_);
    ended = ctx.Err();
    auto now = settings::encodeSettings(settings_);
    stale = state_ != runtime::CoreState::Stopped || previews_->epoch != epoch || !now || *now != settingsJSON;
    if (auto it = previews_->cancels.find(seq); it != previews_->cancels.end()) {
      it->second();
      previews_->cancels.erase(it);
    }
  }
  auto err = preview::previewError(stale, ended, ran ? nullptr : &ran.error(), o.name);
  if (err) {
    if (const auto* api = protocol::OwnAPIError(*err); api && (api->code == "DELAY_FAILED"))
      appendLog("warning", api->message);
    return Fail(std::move(*err));
  }
  return out;
}

}  // namespace zarvo::coreadapter
