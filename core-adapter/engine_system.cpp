// The system proxy of the core object: core.systemProxy, the switch the
// reconnect and the desktop exit use, the start-up recovery and the
// restore before a stop; the login item.
#include "core-adapter/engine.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/system_proxy.h"

namespace zarvo::coreadapter {

namespace {

bool Retryable(const Error& e) {
  const protocol::APIError* a = protocol::AsAPIError(e);
  return !a || a->retryable;
}

}  // namespace

int64_t Engine::systemProxyPortLocked() const {
  settings::PortSettings p = runningPortsLocked();
  return p.Mixed > 0 ? p.Mixed : p.HTTP;
}

Result<void> Engine::configureSystemProxyLocked(bool on) {
  const int64_t port = systemProxyPortLocked();
  if (on && port == 0)
    return Fail(protocol::NewAPIError("SYSTEM_PROXY_PORT_DISABLED",
                                      "Mixed 与 HTTP 端口均已禁用，不能设置系统代理", false));
  return system::setSystemProxy(data_dir_, on, port, proxy_platform_);
}

Result<protocol::RawJSON> Engine::systemProxyLocked(std::string_view payload) {
  std::optional<bool> enabled;
  const protocol::JSONField fields[] = {{"enabled", &enabled}};
  if (auto r = protocol::decodePayload(payload, "systemProxyRequest", fields); !r) return Fail(r.error());
  if (!enabled) return Fail(protocol::NewAPIError("INVALID_REQUEST", "缺少 enabled", false));
  if (*enabled) {
    if (systemProxyPortLocked() == 0)
      return Fail(protocol::NewAPIError("SYSTEM_PROXY_PORT_DISABLED",
                                        "Mixed 与 HTTP 端口均已禁用，不能设置系统代理", false));
    if (state_ != runtime::CoreState::Running)
      return Fail(protocol::NewAPIError("NOT_RUNNING", "请先连接，再开启系统代理", false));
  }
  if (auto r = configureSystemProxyLocked(*enabled); !r) return Fail(std::move(r.error()));
  system_proxy_ = *enabled;
  return snapshotJSONLocked();
}

Result<void> Engine::recoverProxyLocked() {
  if (auto r = system::restoreProxyBackup(data_dir_, proxy_platform_); !r) {
    startup_recovery_ = r.error();
    last_error_ = r.error().Text();
    state_ = runtime::CoreState::Error;
    return r;
  }
  last_error_.clear();
  if (!current_) state_ = runtime::CoreState::Stopped;
  return {};
}

Result<void> Engine::RecoverSystemProxy() {
  std::lock_guard lock(mu_);
  if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
  if (state_ == runtime::CoreState::Running)
    return Fail(protocol::NewAPIError("ALREADY_RUNNING", "运行中的内核不能执行启动恢复", false));
  return recoverProxyLocked();
}

// A kept recovery error ran again before a start: a backup that can never
// be restored (damaged or invalid) no longer blocks every start.
Result<void> Engine::rerunProxyRecoveryLocked() {
  if (!startup_recovery_) return {};
  const runtime::CoreState before = state_;
  auto r = recoverProxyLocked();
  if (r) {
    startup_recovery_.reset();
    return {};
  }
  if (Retryable(r.error())) return r;
  // A running engine (the in-place reload path) stays "running".
  state_ = before;
  appendCoreLog(*this, "warning", "系统代理快照无法恢复，已跳过：" + r.error().Text());
  return {};
}

// The restore before a stop. A backup that can never be restored keeps its
// error in startupRecovery and lastError (logged once) and the stop goes
// on; the file stays for the user to look at.
Result<void> Engine::restoreProxyForStopLocked() {
  auto r = system::restoreProxyBackup(data_dir_, proxy_platform_);
  if (r) {
    startup_recovery_.reset();
    return {};
  }
  if (Retryable(r.error())) return r;
  const bool known = startup_recovery_ && startup_recovery_->Text() == r.error().Text();
  startup_recovery_ = r.error();
  last_error_ = r.error().Text();
  if (!known) appendCoreLog(*this, "warning", "系统代理快照无法恢复，已跳过：" + r.error().Text());
  return {};
}

Result<protocol::RawJSON> Engine::startupLocked(std::string_view method, std::string_view payload) {
  Result<system::StartupReply> reply;
  if (method == "startup.get") {
    reply = system::startupGet(startup_platform_);
  } else {
    std::optional<bool> enabled;
    const protocol::JSONField fields[] = {{"enabled", &enabled}};
    if (auto r = protocol::decodePayload(payload, "startupRequest", fields); !r) return Fail(r.error());
    if (!enabled) return Fail(protocol::NewAPIError("INVALID_REQUEST", "缺少 enabled", false));
    reply = system::startupSet(startup_platform_, *enabled);
  }
  if (!reply) return Fail(std::move(reply.error()));
  return protocol::RawJSON{system::StartupReplyJSON(*reply)};
}

}  // namespace zarvo::coreadapter
