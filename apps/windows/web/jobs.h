// One bridge request carried from an invoke worker to the UI thread and
// answered there. The worker only posts its job to the main window and
// waits; every view, record and current-editor or portal reference lives
// on the UI thread. The waits are parameters, so tests run them short.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

namespace zarvo::webwindows {

struct Job {
  Job(std::string_view m, std::string_view p) : method(m), params(p), future(reply.get_future()) {}
  std::string method;
  std::string params;  // released once the UI thread has parsed it
  std::promise<std::string> reply;
  std::future<std::string> future;  // taken by the waiting worker
  std::atomic<bool> answered{false};

  // Fulfils the reply unless another party answered first; true when this
  // call answered.
  bool Deliver(std::string text);
};

// The main window messages of the two windows (WM_APP + n).
inline constexpr uint32_t kEditorJobMessage = 0x805B;
inline constexpr uint32_t kEditorJobTimeoutMessage = 0x806D;
inline constexpr uint32_t kPortalJobMessage = 0x8065;
inline constexpr uint32_t kPortalNavigateMessage = 0x8067;

// The main window as a worker sees it: whether it exists, and a post that
// reaches the UI thread in order (false when it could not be posted).
class MainWindowPost {
 public:
  virtual ~MainWindowPost() = default;
  virtual bool WindowExists() = 0;
  virtual bool Post(uint32_t message, std::shared_ptr<Job> job) = 0;
};

inline constexpr std::chrono::milliseconds kEditorWait{25'000};
inline constexpr std::chrono::milliseconds kPortalWait{10'000};

// Worker side. The editor's time-out answers through `answered` (an answer
// that won stands) and posts the clean-up message; the portal's sets
// `answered` and answers itself, posting nothing.
std::string InvokeEditorJob(MainWindowPost& window, std::string_view method, std::string_view params,
                            std::chrono::milliseconds wait = kEditorWait);
std::string InvokePortalJob(MainWindowPost& window, std::string_view method, std::string_view params,
                            std::chrono::milliseconds wait = kPortalWait);

// UI side of a portal job: runs `execute` unless the worker gave up, and
// fulfils the reply with its text (PORTAL_INVALID for any failure).
void RunPortalJob(Job& job, const std::function<std::string(std::string_view method, std::string params)>& execute);
// UI side of an editor job: runs `execute` unless already answered; a
// failure answers with the editor's parameter text.
void RunEditorJob(Job& job, const std::function<void(Job&)>& execute);

namespace text {
inline constexpr std::string_view kEditorNoWindow = "主窗口尚未就绪";
inline constexpr std::string_view kEditorPostFailed = "未能向编辑器提交请求";
inline constexpr std::string_view kEditorTimeout = "编辑器未在限时内响应，请重试";
inline constexpr std::string_view kEditorInvalid = "编辑器参数、安装资源或窗口状态无效";
inline constexpr std::string_view kPortalNoWindow = "程序窗口尚未就绪。";
inline constexpr std::string_view kPortalUnsupported = "不支持此用户中心操作。";
inline constexpr std::string_view kPortalPostFailed = "无法向用户中心发送请求。";
inline constexpr std::string_view kPortalTimeout = "用户中心未响应，请稍后重试。";
inline constexpr std::string_view kPortalInvalid = "用户中心地址、会话或显示区域无效，请重新打开该订阅。";
}  // namespace text

}  // namespace zarvo::webwindows
