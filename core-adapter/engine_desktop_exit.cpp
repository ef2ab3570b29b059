// core.desktopExit and core.desktopResume: what the desktop had switched on
// when it quit is kept in the data folder for its next start; the exit
// switches it off and ends the engine run.
#include <cerrno>
#include <cstdio>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/mitm/control.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter {

namespace {

constexpr const char* kDesktopNetworkFile = "desktop-network.json";

std::string desktopStateJSON(const Engine::DesktopNetworkState& s) {
  return std::string("{\"systemProxy\":") + (s.SystemProxy ? "true" : "false") +
         ",\"tun\":" + (s.Tun ? "true" : "false") + "}";
}

}  // namespace

Result<void> Engine::shutdownDesktopLocked() {
  if (desktop_exited_) return {};
  if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
  // The first attempt's state stays: a retry must not record what that
  // attempt already switched off.
  if (!desktop_exit_state_) desktop_exit_state_ = DesktopNetworkState{system_proxy_, tunActiveLocked()};

  std::vector<std::string> failed;
  if (auto r = settings::writeCoreState(data_dir_, kDesktopNetworkFile, "退出时的网络状态",
                                        desktopStateJSON(*desktop_exit_state_));
      !r)
    failed.push_back(r.error().Text());
  // Nothing to switch off when the proxy does not point at us.
  if (system_proxy_) {
    if (auto r = configureSystemProxyLocked(false); r) {
      system_proxy_ = false;
      startup_recovery_.reset();
    } else {
      failed.push_back(r.error().Text());
    }
  }
  if (auto r = removeTunLocked(); !r) failed.push_back("移除虚拟网卡失败：" + r.error().Text());
  if (!failed.empty()) {
    std::string message;
    for (const auto& f : failed) message += (message.empty() ? "" : "\n") + f;
    return Fail(protocol::NewAPIError("DESKTOP_EXIT_FAILED", message, true));
  }

  desktop_exited_ = true;
  mitm_->stopLocked();
  cancelPreviewsLocked();
  if (resource_updates_ > 0) {
    // The engine ends with the process.
    stopTrafficLocked();
    stopGeoSchedulerLocked();
    return {};
  }
  return stopRuntimeLocked(/*keep_tun=*/false);
}

Result<Engine::DesktopNetworkState> Engine::desktopResumeLocked() const {
  const std::string path = data_dir_ + "/" + kDesktopNetworkFile;
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f && errno == ENOENT) return DesktopNetworkState{};
  std::string bytes;
  int err = f ? 0 : (errno ? errno : EIO);
  if (f) {
    char buf[4096];
    size_t n;
    // The record is a few bytes; a huge file is not ours.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && bytes.size() <= (1u << 16)) bytes.append(buf, n);
    if (std::ferror(f)) err = errno ? errno : EIO;
    std::fclose(f);
  }
  if (err != 0) {
    Error e = Error::FromCode(std::error_code(err, std::generic_category()), "read " + path);
    return Fail(protocol::NewAPIError("STORAGE_ERROR", "读取上次桌面网络状态失败：" + e.Text(), true));
  }
  auto invalid = [] {
    return Fail(protocol::NewAPIError("STORAGE_ERROR", "上次桌面网络状态文件无效", false));
  };
  auto doc = value::ParseJSON(bytes);
  if (!doc || !doc->IsMapping()) return invalid();
  const value::Value* proxy = doc->AsMapping().Find(std::string_view("systemProxy"));
  const value::Value* tun = doc->AsMapping().Find(std::string_view("tun"));
  if (!proxy || !tun || !proxy->IsBool() || !tun->IsBool()) return invalid();
  return DesktopNetworkState{proxy->AsBool(), tun->AsBool()};
}

Result<protocol::RawJSON> Engine::desktopResumeJSONLocked() const {
  auto s = desktopResumeLocked();
  if (!s) return Fail(std::move(s.error()));
  return protocol::RawJSON{desktopStateJSON(*s)};
}

Result<void> Engine::removeTunLocked() { return tun_.Stop(); }

}  // namespace zarvo::coreadapter
