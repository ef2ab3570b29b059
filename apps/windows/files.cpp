/*
 * Carries out the UI's requests that touch user files, the clipboard, the browser and the log
 * folder. Each handler checks its parameters, asks DesktopShell or HostSystem to act, and wraps
 * the outcome with OkReply or ErrorReply. Expected refusals come back as error envelopes, while
 * malformed parameters raise ModelError and PickFile raises on file errors. Sizes are checked
 * before a file is read, which bounds the memory a chosen file can take.
 */
#include "apps/windows/files.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "apps/windows/envelope.h"
#include "apps/windows/legacy.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupSize = "配置备份必须是大小不超过 16 MiB 的 UTF-8 文本。";
constexpr std::string_view kBackupSaveFolder = "无法保存配置备份，请检查目标文件夹权限。";

// A text member, `fallback` when absent; another type is the model's
// failure.
std::string TextMember(const nlohmann::json& params, const char* key, std::optional<std::string> fallback) {
  // Params that are not an object also end up here as "absent", because find then returns end().
  auto it = params.find(key);
  if (it == params.end()) {
    if (!fallback) throw ModelError();
    return *fallback;
  }
  if (!it->is_string()) throw ModelError();
  return it->get<std::string>();
}

// Draws four 32-bit values and writes each as eight hex digits, lowest digit first, giving 32
// digits. A value of 0x1a2b becomes "b2a10000".
std::string TempBackupName() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int k = 0; k < 8; ++k) hex.push_back(kHex[(v >> (4 * k)) & 15]);
  }
  return ".zarvo-background-" + hex + ".png.tmp";
}

}  // namespace

// Counts without decoding, so it relies on valid UTF-8. "é" (C3 A9) gives 1, since A9 is a
// continuation byte; an emoji such as F0 9F 98 80 gives 2, both from its first byte.
size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xc0) != 0x80) ++n;  // a lead byte or ASCII
    if (c >= 0xf0) ++n;           // four bytes: a surrogate pair
  }
  return n;
}

std::string PickFile(DesktopShell& shell, bool script) {
  auto chosen = shell.ChooseFile(script ? DesktopShell::Dialog::kPickScript : DesktopShell::Dialog::kPickSubscription);
  if (!chosen) return ErrorReply("CANCELLED", "已取消选择文件。");
  auto size = fs::file_size(*chosen);  // raises
  if (size > (script ? kScriptFileLimit : kSubscriptionFileLimit))
    return ErrorReply("FILE_TOO_LARGE", script ? "分流脚本不能超过 128 KiB。" : "订阅文件不能超过 10 MiB。");
  std::ifstream in(*chosen, std::ios::binary);
  if (!in) throw std::runtime_error("open " + chosen->string());
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after file_size was taken gives a short read and is raised, so partial
  // content is never returned.
  if (static_cast<uintmax_t>(in.gcount()) != size) throw std::runtime_error("read " + chosen->string());
  nlohmann::json data = nlohmann::json::object();
  data["name"] = chosen->filename().string();
  // Bad bytes are tolerated here, whereas BackupFile refuses a backup that is not UTF-8.
  data["content"] = ReplaceInvalidUtf8(bytes);
  return OkReply(data);
}

std::string BackupFile(HostSystem& sys, DesktopShell& shell, std::string_view method, const nlohmann::json& params) {
  const bool exporting = method == "configBackup.exportFile";
  std::string content;
  if (exporting) {
    // Checked before the dialog opens, so empty or oversized content never prompts the user. The
    // limit counts bytes, and exactly 16777216 is accepted.
    content = TextMember(params, "content", std::string());
    if (content.empty() || content.size() > kBackupLimit) return ErrorReply("BACKUP_SIZE", kBackupSize);
  }
  auto chosen = shell.ChooseFile(exporting ? DesktopShell::Dialog::kExportBackup : DesktopShell::Dialog::kImportBackup);
  nlohmann::json data = nlohmann::json::object();
  if (!chosen) {
    // Cancelling is a successful reply here, unlike in PickFile, which answers with the error code
    // CANCELLED.
    data["cancelled"] = true;
    return OkReply(data);
  }
  if (exporting) {
    // The target is replaced only by a whole, flushed file; a failure
    // leaves it as it was and removes what it wrote.
    fs::path temp = chosen->parent_path() / TempBackupName();
    // The temporary file sits in the target's own folder, so the later rename stays on one volume
    // and needs no copy.
    auto made = sys.CreateNewFile(temp, content);
    std::error_code ec;
    // On kExists the file with that name was not made by this call, so it is left alone; only the
    // kFailed branch removes anything.
    if (made == HostSystem::Created::kExists) return ErrorReply("BACKUP_FILE_ERROR", kBackupSaveFolder);
    if (made == HostSystem::Created::kFailed) {
      // Look before removing: whether the temporary file exists tells a failed write from a folder
      // that refused the file, and that picks the message.
      bool opened = fs::exists(fs::symlink_status(temp, ec));
      fs::remove(temp, ec);
      return ErrorReply("BACKUP_FILE_ERROR", opened ? "无法写入配置备份。" : kBackupSaveFolder);
    }
    // rename replaces an existing target, so exporting over an older backup works without deleting
    // it first.
    fs::rename(temp, *chosen, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return ErrorReply("BACKUP_FILE_ERROR", kBackupSaveFolder);
    }
    data["saved"] = true;
    return OkReply(data);
  }
  std::error_code ec;
  // symlink_status does not follow links, so a link is refused even when it points to a regular
  // file.
  auto st = fs::symlink_status(*chosen, ec);
  if (ec || st.type() != fs::file_type::regular)
    return ErrorReply("BACKUP_FILE_ERROR", "请选择可读取的普通配置备份文件。");
  auto size = fs::file_size(*chosen, ec);
  if (ec) return ErrorReply("BACKUP_FILE_ERROR", "请选择可读取的普通配置备份文件。");
  if (size < 1 || size > kBackupLimit) return ErrorReply("BACKUP_SIZE", kBackupSize);
  std::ifstream in(*chosen, std::ios::binary);
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Also covers a failed open: the stream is then already in a failed state and gcount is 0.
  if (!in || static_cast<uintmax_t>(in.gcount()) != size)
    return ErrorReply("BACKUP_FILE_ERROR", "无法读取选中的配置备份文件。");
  if (!ValidUtf8(bytes)) return ErrorReply("BACKUP_ENCODING", "配置备份必须使用 UTF-8 编码。");
  data["content"] = std::move(bytes);
  return OkReply(data);
}

std::string CopyText(DesktopShell& shell, const nlohmann::json& params) {
  // A missing text becomes empty and gets COPY_INVALID; a text of another type raises.
  std::string text = TextMember(params, "text", std::string());
  // The limit is in UTF-16 units, not bytes: 32768 emoji make 65536 and still pass. A NUL is
  // refused because Windows clipboard text ends at the first one.
  if (text.empty() || Utf16Length(text) > 65536 || text.find('\0') != std::string::npos)
    return ErrorReply("COPY_INVALID", "复制内容无效或过长。");
  switch (shell.CopyText(text)) {
    case DesktopShell::Copy::kCopied: {
      nlohmann::json data = nlohmann::json::object();
      data["copied"] = true;
      return OkReply(data);
    }
    case DesktopShell::Copy::kNoWindow:
      return ErrorReply("COPY_FAILED", "无法取得 Zarvo 窗口，未能写入剪贴板。");
    case DesktopShell::Copy::kNotPrepared:
      return ErrorReply("COPY_FAILED", "无法准备剪贴板内容。");
    case DesktopShell::Copy::kBusy:
      break;
  }
  return ErrorReply("COPY_FAILED", "无法写入系统剪贴板，请重试。");
}

std::string OpenUrl(DesktopShell& shell, const nlohmann::json& params) {
  std::string url = TextMember(params, "url", std::nullopt);
  // An absolute URI: a scheme (a letter, then letters, digits, "+", "-",
  // "."), a colon and something after it.
  size_t colon = url.find(':');
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Something must follow the colon, so "https:" alone raises.
  if (colon == std::string::npos || colon == 0 || colon + 1 == url.size() || !alpha(url[0])) throw ModelError();
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') throw ModelError();
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) throw ModelError();
  // A well-formed URL with another scheme, such as "file:", gets a reply the user can read; only
  // malformed ones raise.
  if (scheme != "https" && scheme != "http") return ErrorReply("URL_INVALID", "只允许打开 HTTP(S) 网页。");
  if (!shell.OpenUrl(scheme + url.substr(colon))) return ErrorReply("OPEN_URL_FAILED", "无法打开系统浏览器。");
  return OkReply(nullptr);
}

std::string OpenLogsFolder(DesktopShell& shell, const fs::path& logs) {
  if (!shell.OpenFolder(logs)) return ErrorReply("OPEN_LOGS_FAILED", "无法打开本机日志文件夹。");
  nlohmann::json data = nlohmann::json::object();
  data["opened"] = true;
  return OkReply(data);
}

}  // namespace zarvo::desktop
