// The hand-over of a running state between two cores: export from the
// running one, validation and restore in the one taking over.
#include "core-adapter/engine.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/handover.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/render.h"
#include "core-adapter/validate.h"

namespace zarvo::coreadapter {

Result<runtime::RuntimeHandoff> Engine::ExportHandoff() {
  std::lock_guard lock(mu_);
  return exportHandoffLocked();
}

Result<runtime::RuntimeHandoff> Engine::exportHandoffLocked() {
  if (state_ != runtime::CoreState::Running || source_config_.empty())
    return Fail(protocol::NewAPIError("NOT_RUNNING", "请先选择订阅并连接，再开启虚拟网卡", false));
  runtime::RuntimeHandoff h;
  h.Start.ProfileID = traffic_profile_;
  if (applied_settings_.profile) h.Start.CustomOverride = applied_settings_.profile->text;
  h.Start.Config = source_config_;
  h.Start.Revision = revision_;
  h.Start.Mode = mode_;
  h.Start.Port = port_;
  h.Start.Tun = tunActiveLocked();
  h.Start.DisabledRuleIndices = disabledRoutingIndicesLocked();
  h.AllowLAN = allow_lan_;
  h.SystemProxy = system_proxy_;
  if (auto all = runtime::allProxies()) h.Selections = runtime::restorableSelections(*all);
  h.AppliedSettings = applied_settings_;
  h.AppliedSettings.profile.reset();
  return h;
}

Result<void> Engine::ValidateHandoff(runtime::RuntimeHandoff r) {
  runtime::stripHandoffOverrides(r);
  if (auto v = settings::validateSettings(r.AppliedSettings); !v) return v;
  std::lock_guard lock(mu_);
  if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
  const int64_t port = r.Start.Port ? *r.Start.Port : port_;
  auto merged = settings::settingsWithProfile(r.Start.CustomOverride, r.AppliedSettings);
  if (!merged) return Fail(std::move(merged.error()));
  auto rendered = settings::normalizeSettings(r.Start.Config, r.Start.Mode, r.AllowLAN, port, *merged);
  if (!rendered) return Fail(std::move(rendered.error()));
  if (validator_) return validator_(rendered->text);
  return validateNormalized(rendered->text);
}

Result<protocol::RawJSON> Engine::restoreHandoff(bool validated, runtime::RuntimeHandoff r) {
  runtime::stripHandoffOverrides(r);
  if (auto v = settings::validateSettings(r.AppliedSettings); !v) return Fail(std::move(v.error()));
  const bool system_proxy = r.SystemProxy;
  if (auto s = startHandoff(validated, std::move(r)); !s) return Fail(std::move(s.error()));
  if (system_proxy) {
    protocol::ReplyEnvelope reply = InvokeEnvelope("core.systemProxy", "{\"enabled\":true}");
    if (!reply.ok) {
      if (reply.error)
        return Fail(protocol::NewAPIError(reply.error->code, reply.error->message, reply.error->retryable));
      return Fail(Error("恢复系统代理失败"));
    }
  }
  std::lock_guard lock(mu_);
  return snapshotJSONLocked();
}

Result<void> Engine::startHandoff(bool validated, runtime::RuntimeHandoff r) {
  std::lock_guard lock(mu_);
  if (state_ == runtime::CoreState::Running)
    return Fail(protocol::NewAPIError("ALREADY_RUNNING", "目标核心已在运行，未覆盖配置", false));
  allow_lan_ = r.AllowLAN;
  r.Start.settingsOverride = r.AppliedSettings;
  r.Start.validatedHandoff = validated;
  r.Start.Selections = r.Selections;
  auto started = startLocked(std::move(r.Start));
  if (!started) return Fail(std::move(started.error()));
  return {};
}

void Engine::RecordHostFailure(const Error* err) {
  if (!err) return;
  std::string text = logs::redactLog(err->Text());
  {
    std::lock_guard lock(mu_);
    last_error_ = text;
  }
  appendCoreLog(*this, "error", text);
}

}  // namespace zarvo::coreadapter
