#include "apps/windows/dispatcher.h"

#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"
#include "apps/windows/files.h"
#include "apps/windows/legacy.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

// Core methods outside the "core." and "updates." families that the UI
// may call.
constexpr std::string_view kCoreNames[] = {
    "diagnostics.get", "logs.get",         "logs.clear",       "records.get",        "settings.get",
    "settings.set",    "settings.sync",    "resources.list",   "resources.update",   "resources.prepareRule",
    "resources.ruleStatus", "resources.ruleContents", "startup.get", "startup.set", "traffic.get",
    "traffic.clear",   "traffic.retention", "mitm.get",        "mitm.configure",     "mitm.certificate",
    "mitm.records",    "mitm.clear",       "dns.query",        "dns.records",        "dns.clear"};

bool OneOf(std::string_view m, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (m == n) return true;
  return false;
}

}  // namespace

Dispatcher::Dispatcher(HostSystem& sys, CoreRouter& router, DesktopShell& shell, UpdatePlatform& updates,
                       std::atomic<int>& automatic_installs)
    : sys_(sys),
      folders_(sys),
      router_(router),
      shell_(shell),
      updates_(updates),
      automatic_installs_(automatic_installs),
      store_(
          sys, [this] { return ConfigDirectory(); }, [this] { return sys_.LegacyDataDirectory(); }) {}

fs::path Dispatcher::ConfigDirectory() {
  std::lock_guard lock(config_mu_);
  if (!config_) config_ = folders_.EnsureSecureConfigDir(folders_.InstallRootDirectory(), folders_.RequireCurrentUserSid());
  return *config_;
}

std::string Dispatcher::Invoke(std::string_view method, std::string_view params) {
  try {
    return DispatchInvoke(method, params);
  } catch (...) {
    return EscapedFailureReply(std::current_exception());
  }
}

std::string Dispatcher::LegacySettings() {
  fs::path file = ConfigDirectory() / "core" / "core-settings.json";
  std::error_code ec;
  auto st = fs::status(file, ec);
  bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                 (!ec && !fs::exists(st));
  if (ec && !missing) throw fs::filesystem_error("status", file, ec);
  if (missing) file = sys_.LegacyDataDirectory() / "core" / "core-settings.json";
  try {
    return OkReply(ReadCoreSettings(file));
  } catch (const CodedError& e) {
    return ErrorReply(e.code(), e.what());
  }
}

std::string Dispatcher::DispatchInvoke(std::string_view method, std::string_view params) {
  const size_t limit = method == "configBackup.exportFile" ? kExportInvokeLimit : kInvokeLimit;
  if (params.size() > limit) return ErrorReply("REQUEST_TOO_LARGE", "请求过大。");
  // Invalid UTF-8 reads as replacement characters, as the platform's
  // conversion does; what is passed on is the text as received.
  nlohmann::json p = ValidUtf8(params) ? nlohmann::json::parse(params) : nlohmann::json::parse(ReplaceInvalidUtf8(params));
  if (!p.is_object()) throw ModelError();

  if (OneOf(method, {"storage.get", "storage.set", "storage.recover"})) return store_.StorageCall(method, p);
  if (method == "settings.legacy.get") return LegacySettings();
  if (method == "files.pick") {
    auto kind = p.find("kind");
    return PickFile(shell_, kind != p.end() && kind->is_string() && kind->get_ref<const std::string&>() == "script");
  }
  if (method == "configBackup.exportFile" || method == "configBackup.importFile")
    return BackupFile(sys_, shell_, method, p);
  if (OneOf(method, {"configBackup.readBackground", "configBackup.writeBackground", "appearance.background.pick",
                     "appearance.background.prune"}))
    return shell_.Background(method, params);
  if (method == "links.poll") return shell_.PollActivationLinks();
  if (method.starts_with("editor.") &&
      OneOf(method, {"editor.open", "editor.read", "editor.layout", "editor.close", "editor.find", "editor.replace"}))
    return shell_.InvokeEditor(method, params);
  if (OneOf(method, {"portal.open", "portal.update", "portal.read", "portal.close"}))
    return shell_.InvokePortal(method, params);
  if (OneOf(method, {"window.minimize", "window.maximize", "window.close", "window.drag", "window.state"}))
    return shell_.WindowOperation(method);
  if (method == "platform.copyText") return CopyText(shell_, p);
  if (method == "platform.openUrl") return OpenUrl(shell_, p);
  if (method == "updates.install") {
    bool automatic = false;
    if (auto a = p.find("automatic"); a != p.end()) {
      if (!a->is_boolean()) throw ModelError();
      automatic = a->get<bool>();
    }
    return InstallUpdate(router_, updates_, ConfigDirectory() / "core" / "updates", automatic, automatic_installs_);
  }
  if (method == "platform.openLogsFolder") return OpenLogsFolder(shell_, folders_.LogDirectory());
  if (method == "mitm.set") {
    bool enabled = false;
    if (auto e = p.find("enabled"); e != p.end()) {
      if (!e->is_boolean()) throw ModelError();
      enabled = e->get<bool>();
    }
    if (enabled) p["ownerPid"] = sys_.ProcessId();
    else p.erase("ownerPid");
    return router_.CoreCall(method, p.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (method == "core.desktopExit") return ErrorReply("UNSUPPORTED_METHOD", "请使用 Windows 托盘菜单退出 Zarvo。");
  if (method.starts_with("core.") || method.starts_with("updates.")) return router_.CoreCall(method, params);
  for (auto n : kCoreNames)
    if (method == n) return router_.CoreCall(method, params);
  return ErrorReply("UNSUPPORTED_METHOD", "当前 Windows 宿主不支持此操作。");
}

}  // namespace zarvo::desktop
