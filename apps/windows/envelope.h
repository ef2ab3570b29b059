// The reply envelope of every bridge call: {"ok":true,"data":...} or
// {"ok":false,"error":{"code","message","retryable"}}, and the catalogue of
// the host's own failure texts on the core path.
#pragma once

#include <exception>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvo::desktop {

// A failure raised by the host's own code: its text is an upper-case code
// ("IPC_TIMEOUT", "APP_CONFIG_PERMISSION", ...).
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON value of the wrong type or shape, as the platform's object model
// reports it: a failure without text.
class ModelError : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// A failure that carries its own envelope fields (the stores and readers).
class CodedError : public std::runtime_error {
 public:
  CodedError(std::string code, const std::string& message, bool retryable = false)
      : std::runtime_error(message), code_(std::move(code)), retryable_(retryable) {}
  const std::string& code() const { return code_; }
  bool retryable() const { return retryable_; }

 private:
  std::string code_;
  bool retryable_;
};

std::string OkReply(const nlohmann::json& data);
// Whether a parsed reply says "ok": true.
bool ReplyOk(const nlohmann::json& reply);
// Texts are stored as JSON strings; invalid UTF-8 becomes U+FFFD.
std::string ErrorReply(std::string_view code, std::string_view message, bool retryable = false);

// The envelope of a failure that escaped a handler: the one table every
// edge (invoke worker, exit thread, fuzzers) uses.
std::string EscapedFailureReply(std::exception_ptr failure);

namespace text {
inline constexpr std::string_view kConfigPermission = "无法写入安装目录的 config 文件夹，请重新运行安装程序授权。";
inline constexpr std::string_view kNativeWithText = "本机操作失败或超时，请检查服务状态与访问权限。";
inline constexpr std::string_view kNativeNoText = "本机操作失败，请稍后重试。";
inline constexpr std::string_view kCoreNotStarted = "未找到或无法启动 Zarvo 内核，请检查完整安装包。";
inline constexpr std::string_view kCoreNoConnect = "无法连接 Zarvo 本机服务，请稍后重试。";
inline constexpr std::string_view kCoreNotReady = "核心尚未就绪。";
inline constexpr std::string_view kRequestTooLarge = "请求内容超过安全限制。";
inline constexpr std::string_view kResponseTooLarge = "服务返回内容超过安全限制。";
inline constexpr std::string_view kExitUnconfirmed = "未能确认当前内核已完成退出清理。";
inline constexpr std::string_view kExitLingers = "未能确认旧内核已退出，请稍后重试。";
inline constexpr std::string_view kDesktopExiting = "Zarvo 正在退出，暂不接收内核请求。";
inline constexpr std::string_view kTunAuthorization = "请在首页主动开启虚拟网卡并确认 Windows 授权。";
inline constexpr std::string_view kElevationRequestFailed = "无法请求管理员授权，原有连接继续运行。";
}  // namespace text

}  // namespace zarvo::desktop
