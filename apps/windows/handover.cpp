/*
 * Moves the connection from the running core to an elevated one that can open the virtual network
 * adapter, and back if that fails. ElevateTun exports the state, starts the elevated process,
 * waits for its ready event and then confirms through the pipe that this process is the one
 * answering. If the process is still alive but unconfirmed, the exported state is kept in
 * pending_, and later calls to ResolvePendingElevation settle it. Failed attempts whose process
 * has ended go through RestoreAfterFailedElevation.
 */
#include "apps/windows/handover.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "apps/windows/envelope.h"
#include "apps/windows/store.h"
#include "platform/namedevent.h"

namespace zarvo::desktop {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Turns any failure into an error envelope, so callers can parse the result and test ReplyOk
// without handling exceptions.
std::string ElevatedHandover::ProbeSnapshot() {
  try {
    return client_.CoreRequest("core.snapshot", "{}", false, true);
  } catch (...) {
    return ErrorReply("CORE_UNAVAILABLE", text::kCoreNotReady);
  }
}

// Probes first, so a proxy that is still running is not restored over. Even a successful restore
// returns an error envelope, because the adapter the user asked for is not on.
std::string ElevatedHandover::RestoreAfterFailedElevation(const std::string& handoff) {
  if (SnapshotIsRunning(ProbeSnapshot()))
    return ErrorReply("ELEVATION_FAILED", "虚拟网卡未能开启，原有代理仍在运行。");
  try {
    auto j = nlohmann::json::parse(client_.CoreRequest("host.restoreState", handoff, true, true));
    if (ReplyOk(j)) return ErrorReply("TUN_START_FAILED", "虚拟网卡未能开启，已恢复原代理连接。");
  } catch (...) {
  }
  return ErrorReply("ELEVATION_RECOVERY_FAILED", "虚拟网卡启动失败，原配置恢复也未成功，请重新连接。");
}

std::string ElevatedHandover::ElevateTun(std::string_view, bool& pending) {
  // Exported before anything is started; if that fails, the core's own reply goes back unchanged
  // and the connection is untouched.
  std::string exported = client_.CoreRequest("host.exportState", "{}", true, true);
  auto ej = nlohmann::json::parse(exported);
  if (!ReplyOk(ej)) return exported;
  const std::string handoff = ej.contains("data") ? ej["data"].dump() : "null";

  const std::string sid = sys_.UserSid();
  const std::string ready_name = "Local\\zarvo-uac-" + sid + "-" + UniqueSuffix();
  // Both events exist before the process starts, so it can open them by name at once. The unique
  // suffix keeps a late process from an earlier attempt from signalling this one.
  auto ready = platform::NamedEvent::Create(ready_name);
  if (!ready) return ErrorReply("ELEVATION_FAILED", "无法准备管理员授权，当前连接保持原状。");
  // This name is not among the arguments, so the started process has to derive it from the ready
  // name with the same suffix.
  auto abort = platform::NamedEvent::Create(ready_name + "-abort");
  if (!abort) return ErrorReply("ELEVATION_FAILED", "无法准备授权取消握手，当前连接保持原状。");

  auto exe = client_.CoreExecutablePath();
  auto started = starter_.Start(exe, {"--enable-tun", "--owner-sid", sid, "--ready-event", ready_name, "--data-dir",
                                      client_.CoreDataDirectory().string()});
  switch (started.outcome) {
    case ElevatedStarter::Outcome::kCancelled:
      return ErrorReply("ELEVATION_CANCELLED", "已取消管理员授权，原有连接继续运行。");
    case ElevatedStarter::Outcome::kFailed:
      return ErrorReply("ELEVATION_FAILED", text::kElevationRequestFailed);
    case ElevatedStarter::Outcome::kNoProcess:
      (void)(*abort)->Set();
      // There is no process to watch or wait for, so the abort event is the only way to tell one
      // that may still come up to stop.
      return ErrorReply("ELEVATION_FAILED", "未取得授权进程，已取消交接请求。");
    case ElevatedStarter::Outcome::kStarted:
      break;
  }
  if (!started.process) {
    (void)(*abort)->Set();
    return ErrorReply("ELEVATION_FAILED", "未取得授权进程，已取消交接请求。");
  }
  auto& process = *started.process;

  // Ready, or the process gone, whichever comes first.
  bool is_ready = false;
  for (auto until = Clock::now() + options_.ready_wait; Clock::now() < until;) {
    // Short waits let the loop notice an early process exit within about 50 ms instead of sitting
    // out the whole ready_wait.
    auto r = (*ready)->Wait(milliseconds(50));
    if (r && *r) {
      is_ready = true;
      break;
    }
    if (!r || process.Exited()) break;
  }
  const uint32_t pid = process.Pid();
  if (!is_ready) {
    // A prompt the user declined ends the process before it could start a
    // core (Linux reports it only by its exit status).
    if (process.Exited() && process.Declined())
      return ErrorReply("ELEVATION_CANCELLED", "已取消管理员授权，原有连接继续运行。");
    if (!process.Exited()) {
      (void)(*abort)->Set();
      // The wait is bounded. A process that outlives it still goes through the confirmation loop
      // and may end up pending.
      process.WaitExit(options_.abort_wait);
    }
  }

  const auto window_end = Clock::now() + options_.confirm_window;
  for (int attempt = 0; attempt < options_.confirm_attempts && Clock::now() < window_end && !process.Exited();
       ++attempt) {
    // The pid comparison keeps an answer from the old core from passing as the elevated one's.
    if (client_.PipeServerProcessId() == pid) {
      std::string probe = ProbeSnapshot();
      auto pj = nlohmann::json::parse(probe);
      if (ReplyOk(pj)) {
        const auto& data = pj["data"];
        bool running = data.is_object() && data.value("state", std::string()) == "running";
        if (!running) return RestoreAfterFailedElevation(handoff);
        // Success: the elevated core's own snapshot is the reply.
        if (data.value("tun", false)) return probe;
        std::string last = data.contains("lastError") && data["lastError"].is_string()
                               ? data["lastError"].get<std::string>()
                               : std::string("虚拟网卡未能启动，已恢复原代理连接。");
        return ErrorReply("TUN_START_FAILED", last);
      }
    }
    std::this_thread::sleep_for(options_.confirm_pause);
  }
  if (!process.Exited()) {
    // Restoring now could collide with a core that is still starting or stopping, so the state is
    // held until the process exits or answers.
    pending_ = std::make_unique<Pending>(Pending{started.process, pid, handoff});
    pending = true;
    return ErrorReply("ELEVATION_PENDING", "管理员核心仍在退出或恢复，请稍后重试；原配置仍保存在内存中。");
  }
  return RestoreAfterFailedElevation(handoff);
}

// An empty result means nothing stands in the way; any other text is the reply to give. With
// stopping set, the old connection is not restored.
std::string ElevatedHandover::ResolvePendingElevation(bool stopping, bool& pending) {
  if (!pending_) {
    pending = false;
    return {};
  }
  if (pending_->process->Exited()) {
    // The state is moved out before reset destroys its holder.
    std::string handoff = std::move(pending_->handoff);
    pending_.reset();
    pending = false;
    return stopping ? std::string() : RestoreAfterFailedElevation(handoff);
  }
  if (client_.PipeServerProcessId() == pending_->pid) {
    auto pj = nlohmann::json::parse(ProbeSnapshot());
    if (ReplyOk(pj)) {
      std::string handoff = std::move(pending_->handoff);
      const auto& data = pj["data"];
      bool running = data.is_object() && data.value("state", std::string()) == "running";
      pending_.reset();
      pending = false;
      // A running elevated core has taken over, so the saved state is simply dropped.
      return running || stopping ? std::string() : RestoreAfterFailedElevation(handoff);
    }
  }
  return ErrorReply("ELEVATION_PENDING", "管理员核心仍在退出或恢复，请稍后重试；当前不会启动其他核心。");
}

}  // namespace zarvo::desktop
