/*
 * Masks credentials in UI messages and writes single lines to startup.log. OnUiLog redacts before
 * it calls Write, while text given directly to Write or Warning is written unmasked. Write holds
 * the mutex for the whole line and swallows exceptions; its counters decide when the file is
 * truncated and change only after a successful write.
 */
#include "apps/windows/host/startup_log.h"

#include <fstream>
#include <stdexcept>

#include "apps/windows/host/utf.h"

namespace zarvo::desktophost {

namespace {

regex::Regexp CompileRedaction(std::string_view pattern) {
  auto re = regex::Regexp::Compile(pattern, {.ignore_case = true});
  // The patterns are constants, so one that does not compile is a programming error.
  if (!re) throw std::logic_error("redaction pattern: " + re.error().Text());
  return *std::move(re);
}

std::string ReplaceOrKeep(const regex::Regexp& re, const std::string& in, std::string_view with) {
  auto out = re.Replace(in, with);
  // A match stopped by a bound: the text is given up rather than logged
  // half-redacted.
  return out ? *std::move(out) : std::string("***");
}

}  // namespace

// The core's log masks user ids and client keys too, so the credential
// keys here include them, and a bare UUID (a VMess/VLESS user id) is masked.
Redactor::Redactor()
    : credential_(CompileRedaction(R"re((token|password|authorization|secret|uuid|client-key|private-key)["']?\s*[:=])re")),
      userinfo_(CompileRedaction(R"re((https?://)[^/@\s<>]+@)re")),
      subscription_(CompileRedaction(R"re((https?://[^\s<>"'?#]+?/(?:subscription|subscribe|sub|s)/)[^\s<>"']+)re")),
      bearer_(CompileRedaction(R"re(Bearer\s+[^\s,]+)re")),
      uuid_(CompileRedaction(R"re(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)re")) {}

std::string Redactor::Redact(std::string_view text) const {
  std::string s(CutUtf8(text, kLogTextLimit));
  // A key followed by ":" or "=" gives up the whole message, with no search for where its value
  // ends.
  if (credential_.MatchString(s)) return "诊断事件包含认证信息";
  s = ReplaceOrKeep(userinfo_, s, "$1");
  s = ReplaceOrKeep(subscription_, s, "$1");
  s = ReplaceOrKeep(bearer_, s, "Bearer ***");
  return ReplaceOrKeep(uuid_, s, "***");
}

std::string FormatLogLine(std::string_view text, LogLevel level) {
  // Indexed by LogLevel, so the order must match its values.
  static constexpr std::string_view kPrefix[] = {"[info] ", "[warning] ", "[error] "};
  std::string line(kPrefix[static_cast<int>(level)]);
  for (char c : CutUtf8(text, kLogTextLimit)) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  return line;
}

void StartupLogFile::Write(std::string_view text, LogLevel level, bool restart) {
  std::lock_guard lock(mu_);
  try {
    std::filesystem::path file = log_dir_() / "startup.log";
    std::string line = FormatLogLine(text, level);
    auto index = static_cast<size_t>(level);
    // Tested before writing: after 20 info lines, the next one truncates the file.
    bool fresh = restart || !opened_ || lines_[index] >= kLogLineLimits[index] || bytes_ + line.size() > kLogByteLimit;
    std::ofstream out(file, std::ios::binary | (fresh ? std::ios::trunc : std::ios::app));
    if (!out) return;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.close();
    if (out.fail()) {
      // What reached the disk is unknown, so the next line starts the file anew.
      opened_ = false;
      return;
    }
    if (fresh) {
      // The counters of all levels restart together, and the line just written is then counted as
      // the first.
      lines_ = {};
      bytes_ = 0;
    }
    opened_ = true;
    ++lines_[index];
    bytes_ += line.size();
  } catch (...) {
  }
}

void StartupLogFile::OnUiLog(UiLevel level, std::string_view utf8) {
  if (level == UiLevel::kTrace || level == UiLevel::kInfo) return;
  try {
    // Errors and fatal messages share the error level and its line limit.
    Write(redactor_.Redact(utf8), level == UiLevel::kWarning ? LogLevel::kWarning : LogLevel::kError);
  } catch (...) {
  }
}

}  // namespace zarvo::desktophost
