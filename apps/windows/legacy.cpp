/*
 * Validates UTF-8, reads an existing settings file into a JSON reply, and copies a proxy backup
 * from the legacy folder to the current one at most once. The reader reports a missing file as a
 * normal reply and raises a CodedError for one it cannot accept. The migration is governed by a
 * marker file that is written last, so a run that stops earlier is tried again on the next call.
 */
#include "apps/windows/legacy.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "apps/windows/envelope.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAccessText = "无法读取旧版应用设置，请检查文件访问权限";

// Looks at the entry itself without following links, so a dangling link counts as existing. Errors
// other than absence are thrown; otherwise an unreadable folder would pass for an empty one.
bool Exists(const fs::path& p, const char* op) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error(op, p, ec);
  return !ec && fs::exists(st);
}

}  // namespace

// No overlong forms, surrogates or values above U+10FFFF.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len;
  uint32_t cp;
  // Lead bytes 0xc0 and 0xc1 could only begin overlong forms, and those above 0xf4 only values
  // past U+10FFFF, so they fall through to 0. For e4 b8 ad, cp goes 0x4, 0x138, 0x4e2d.
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  // The lead byte alone does not exclude these: e0 80 80 decodes to 0, an overlong form, and ed a0
  // 80 to the surrogate 0xd800.
  if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0;
  return len;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8SequenceAt(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so decoding resumes at the next possible start: e4 b8 41 becomes
      // two replacement characters and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

nlohmann::json ReadCoreSettings(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  if (ec && !missing) throw CodedError("SETTINGS_LEGACY_READ", std::string(kAccessText));
  nlohmann::json reply = nlohmann::json::object();
  reply["present"] = !missing && fs::exists(st);
  // Absence is no error: the reply has "present" false and no "settings".
  if (!reply["present"].get<bool>()) return reply;
  auto size = fs::file_size(file, ec);
  if (ec) throw CodedError("SETTINGS_LEGACY_READ", "无法读取旧版应用设置文件");
  if (size > kLegacySettingsLimit) throw CodedError("SETTINGS_LEGACY_TOO_LARGE", "旧版应用设置超过 256 KiB 限制，未覆盖原文件");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CodedError("SETTINGS_LEGACY_READ", std::string(kAccessText));
  // The file may grow after the size check. Room for one byte beyond the limit makes that visible
  // without reading an unbounded amount.
  std::string buf(kLegacySettingsLimit + 1, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A file shorter than the buffer sets eof and fail, which is expected here; only bad means a
  // read error, and gcount gives the real length.
  if (in.bad()) throw CodedError("SETTINGS_LEGACY_READ", "读取旧版应用设置失败");
  buf.resize(static_cast<size_t>(in.gcount()));
  if (buf.size() > kLegacySettingsLimit) throw CodedError("SETTINGS_LEGACY_TOO_LARGE", "旧版应用设置超过 256 KiB 限制，未覆盖原文件");
  if (buf.empty() || !ValidUtf8(buf)) throw CodedError("SETTINGS_LEGACY_INVALID", "旧版应用设置编码或内容无效，未覆盖原文件");
  auto parsed = nlohmann::json::parse(buf, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw CodedError("SETTINGS_LEGACY_INVALID", "旧版应用设置不是有效的 JSON 对象，未覆盖原文件");
  reply["settings"] = std::move(parsed);
  return reply;
}

// Returns true when nothing is left to do and false when a step failed and the marker was not
// written. File system errors met while checking the paths are thrown instead.
bool MigrateLegacyProxyBackup(HostSystem& sys, StartupLog& log, const fs::path& legacy, const fs::path& current,
                              bool run) {
  if (!run) return true;
  fs::path marker = current / "legacy-proxy-migration-v1.done";
  if (Exists(marker, "exists")) return true;
  fs::path source = legacy / "system-proxy-backup.json";
  fs::path dest = current / "system-proxy-backup.json";
  // A backup already in the current folder is kept and never overwritten by the older one.
  if (Exists(source, "exists") && !Exists(dest, "exists")) {
    std::error_code ec;
    auto size = fs::file_size(source, ec);
    if (ec) throw fs::filesystem_error("file_size", source, ec);
    if (size > kLegacyBackupLimit) {
      // Refusing the start here would keep every core from starting until
      // the user finds and removes the file; the core runs without it.
      log.Warning("legacy system-proxy backup " + source.string() + " is larger than 1 MiB; not copied");
    } else {
      std::ifstream in(source, std::ios::binary);
      std::string bytes(static_cast<size_t>(size) + 1, '\0');
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // The buffer is one byte larger than the measured size, so an unchanged file must hit its
      // end. A file that has grown fills the buffer without eof, and one that could not be opened
      // never sets it; both give up here.
      if (!in.eof() || in.bad()) return false;
      bytes.resize(static_cast<size_t>(in.gcount()));
      if (bytes.size() > kLegacyBackupLimit) return false;
      // A copy that fails halfway must not stand as a newer backup: it is
      // written under a fresh name and linked into place only when whole.
      fs::path temp = current / ("system-proxy-backup.json.tmp-" + std::to_string(sys.ProcessId()));
      // CreateNewFile refuses an existing path, so a leftover with the same process id has to go
      // first.
      fs::remove(temp, ec);
      if (sys.CreateNewFile(temp, bytes) != HostSystem::Created::kCreated) {
        fs::remove(temp, ec);
        return false;
      }
      // A hard link fails when the destination exists, where a rename could replace it. If another
      // process put its backup there in the meantime, that one stands and this run still counts as
      // done.
      fs::create_hard_link(temp, dest, ec);
      bool raced = ec && Exists(dest, "exists");
      // A separate code, so that removing the temporary name does not overwrite the link's result
      // tested below.
      std::error_code ignored;
      fs::remove(temp, ignored);
      if (ec && !raced) return false;
    }
  }
  // Also reached when there was nothing to copy or the backup was too large, so a source that
  // appears later is not picked up. A marker that already exists is as good as a new one.
  switch (sys.CreateNewFile(marker, "v1\n")) {
    case HostSystem::Created::kCreated:
    case HostSystem::Created::kExists:
      return true;
    case HostSystem::Created::kFailed:
      break;
  }
  std::error_code ec;
  // Since the marker counts by its mere existence, a partly written one would stop the next
  // attempt.
  fs::remove(marker, ec);
  return false;
}

}  // namespace zarvo::desktop
