#include "core-adapter/system/startup.h"

#include <filesystem>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/file_util.h"
#include "core-adapter/system/registry.h"
#include "engine/common/text/unicode.h"
#include "platform/child.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::system {

namespace {

using protocol::NewAPIError;

constexpr std::string_view kEntryName = "zarvo.desktop";
constexpr size_t kMaxEntryBytes = 64 * 1024;

struct Command {
  std::string command, launcher;
};

Result<Command> startupCommand(const StartupPlatform& p) {
  auto exe = p.executable();
  if (!exe) return Fail(exe.error());
  Command c;
  c.launcher = startupLauncherPath(*exe);
  c.command = QuoteExecArgument(c.launcher);
  return c;
}

std::string EntryPath(const StartupPlatform& p) { return p.autostart_dir() + "/" + std::string(kEntryName); }

// The entry's Exec, "" when the entry or its Exec is missing.
Result<std::string> ReadEntryExec(const std::string& path) {
  auto bytes = ReadSmallFile(path, kMaxEntryBytes);
  if (!bytes) {
    if (platform::IsNotExist(bytes.error())) return std::string();
    return Fail(bytes.error());
  }
  return DesktopEntryExec(*bytes).value_or("");
}

}  // namespace

StartupPlatform LinuxStartupPlatform() {
  StartupPlatform p;
  p.executable = []() -> Result<std::string> {
    auto self = platform::SelfExecutablePath();
    if (!self) return Fail(self.error());
    // The program's own path, links resolved (/proc/self/exe here).
    std::error_code ec;
    auto real = std::filesystem::canonical(*self, ec);
    if (ec) return Fail(Error(ec.message()));
    return real.string();
  };
  p.autostart_dir = [] { return UserConfigDir() + "/autostart"; };
  return p;
}

std::string StartupReplyJSON(const StartupReply& r) {
  return std::string("{\"supported\":") + (r.supported ? "true" : "false") +
         ",\"enabled\":" + (r.enabled ? "true" : "false") + "}";
}

std::string startupLauncherPath(std::string_view executable) {
  auto slash = executable.rfind('/');
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view(".") : executable.substr(0, slash);
  if (dir.empty()) dir = "/";
  auto dslash = dir.rfind('/');
  std::string_view name = dslash == std::string_view::npos ? dir : dir.substr(dslash + 1);
  if (text::AsciiEqualFold(name, "core")) {
    std::string_view parent =
        dslash == std::string_view::npos ? std::string_view(".") : dir.substr(0, dslash);
    if (parent.empty()) parent = "/";
    dir = parent;
  }
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out + "zarvo";
}

std::string QuoteExecArgument(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string EscapeDesktopString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Leading blanks would be lost to the reader's trimming.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

std::string UnescapeDesktopString(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        // Not a string escape (Exec's own quoting uses \" \` \$): kept.
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

std::optional<std::string> DesktopEntryExec(std::string_view file) {
  bool in_entry = false;
  std::optional<std::string> exec;
  while (!file.empty()) {
    auto nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    file = nl == std::string_view::npos ? std::string_view() : file.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::TrimSpace(line.substr(0, eq)) != "Exec") continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!exec) exec = UnescapeDesktopString(value);
  }
  return exec;
}

std::string DesktopEntryText(std::string_view command) {
  return "[Desktop Entry]\nType=Application\nName=Zarvo\nExec=" + EscapeDesktopString(command) +
         "\nTerminal=false\n";
}

Result<StartupReply> startupGet(const StartupPlatform& p) {
  auto cmd = startupCommand(p);
  if (!cmd) return Fail(NewAPIError("STARTUP_FAILED", cmd.error().Text(), true));
  auto dir = platform::Lstat(p.autostart_dir());
  if (!dir) {
    if (platform::IsNotExist(dir.error())) return StartupReply{true, false};
    return Fail(NewAPIError("STARTUP_FAILED", "读取登录启动项失败：" + dir.error().Text(), true));
  }
  auto exec = ReadEntryExec(EntryPath(p));
  if (!exec) return Fail(NewAPIError("STARTUP_FAILED", "读取登录启动项失败：" + exec.error().Text(), true));
  return StartupReply{true, text::TrimSpace(*exec) == cmd->command};
}

Result<StartupReply> startupSet(const StartupPlatform& p, bool enabled) {
  auto cmd = startupCommand(p);
  if (!cmd) return Fail(NewAPIError("STARTUP_FAILED", cmd.error().Text(), true));
  if (enabled) {
    auto st = platform::Lstat(cmd->launcher);
    if (!st || st->kind != platform::FileKind::kRegular)
      return Fail(NewAPIError("STARTUP_FAILED",
                              "安装目录未找到 zarvo.exe 启动器，不能把 corehost 注册为登录启动程序", false));
  }
  const std::string dir = p.autostart_dir();
  if (auto r = platform::MkdirAll(dir, 0700); !r)
    return Fail(NewAPIError("STARTUP_FAILED", "写入登录启动项失败：" + r.error().Text(), true));
  const std::string path = EntryPath(p);
  if (enabled) {
    if (auto r = platform::WriteFileAtomic(path, DesktopEntryText(cmd->command), 0644); !r)
      return Fail(NewAPIError("STARTUP_FAILED", "更新登录启动项失败：" + r.error().Text(), true));
    return StartupReply{true, true};
  }
  auto exec = ReadEntryExec(path);
  if (!exec) return Fail(NewAPIError("STARTUP_FAILED", "更新登录启动项失败：" + exec.error().Text(), true));
  if (!exec->empty() && text::TrimSpace(*exec) == cmd->command) {
    if (auto r = platform::RemoveFile(path); !r && !platform::IsNotExist(r.error()))
      return Fail(NewAPIError("STARTUP_FAILED", "更新登录启动项失败：" + r.error().Text(), true));
  }
  return StartupReply{true, false};
}

}  // namespace zarvo::coreadapter::system
