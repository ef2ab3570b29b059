#include "apps/windows/host/background.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "apps/windows/envelope.h"
#include "apps/windows/files.h"
#include "apps/windows/host/utf.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/unicode.h"
#include "platform/safefile.h"

namespace zarvo::desktophost {

namespace fs = std::filesystem;
using desktop::ErrorReply;
using desktop::OkReply;

namespace {

constexpr std::string_view kGeneratedPrefix = "background-";
constexpr std::string_view kGeneratedSuffix = ".png";

[[noreturn]] void Fail(const char* code) { throw std::runtime_error(code); }

bool KeptInUri(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_' || c == '~';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "." and ".." resolved over "/"-separated segments, above the root dropped.
std::string NormaliseSlashPath(std::string_view p) {
  size_t root = 0;
  if (p.starts_with("/")) root = 1;
  else if (p.size() >= 3 && p[1] == ':' && p[2] == '/') root = 3;
  std::vector<std::string_view> parts;
  for (size_t i = root; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out(p.substr(0, root));
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// The path with "/" separators. Only Windows paths separate with "\\"; on
// POSIX it is a character of a name.
std::string GenericForm(const fs::path& path, PathStyle style) {
  std::string g = path.generic_string();
  if (style == PathStyle::kWindows) std::replace(g.begin(), g.end(), '\\', '/');
  return g;
}

std::string GenericFolder(const fs::path& folder, PathStyle style) { return NormaliseSlashPath(GenericForm(folder, style)); }

bool SameFolder(std::string_view a, std::string_view b, PathStyle style) {
  return style == PathStyle::kPosix ? a == b : text::EqualFold(a, b);
}

std::string ParentOf(std::string_view generic) {
  size_t slash = generic.rfind('/');
  return slash == std::string_view::npos ? std::string() : NormaliseSlashPath(generic.substr(0, slash + 1));
}

std::string NameOf(std::string_view generic) {
  size_t slash = generic.rfind('/');
  return std::string(slash == std::string_view::npos ? generic : generic.substr(slash + 1));
}

// Removes the import's temporary file unless the import completed.
struct TemporaryFile {
  fs::path path;
  bool keep = false;
  ~TemporaryFile() {
    std::error_code ec;
    if (!keep && !path.empty()) fs::remove(path, ec);
  }
};

const nlohmann::json& Member(const nlohmann::json& p, const char* name) {
  auto it = p.find(name);
  if (it == p.end() || !it->is_string()) throw desktop::ModelError();
  return *it;
}

}  // namespace

bool IsGeneratedName(std::string_view name) {
  if (name.size() != 47 || !name.starts_with(kGeneratedPrefix) || !name.ends_with(kGeneratedSuffix)) return false;
  std::string_view hex = name.substr(kGeneratedPrefix.size(), 32);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string GeneratedName(const std::array<uint8_t, 16>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kGeneratedPrefix);
  for (uint8_t b : id) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  name += kGeneratedSuffix;
  return name;
}

std::string FileUri(const fs::path& path, PathStyle style) {
  std::string generic = GenericForm(path, style);
  // POSIX paths begin with their own "/".
  std::string uri = style == PathStyle::kPosix ? "file://" : "file:///";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : generic) {
    if (KeptInUri(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

fs::path PathFromUri(std::string_view uri, PathStyle style) {
  if (!uri.starts_with("file:///") || desktop::Utf16Length(uri) > kMaxBackgroundUriUnits)
    Fail("BACKGROUND_URI_INVALID");
  std::string_view rest = uri.substr(style == PathStyle::kPosix ? 7 : 8);
  std::string bytes;
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '%') {
      if (i + 2 >= rest.size()) Fail("BACKGROUND_URI_INVALID");
      int hi = HexValue(rest[i + 1]), lo = HexValue(rest[i + 2]);
      if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) Fail("BACKGROUND_URI_INVALID");
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '#' || c == '?' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
      Fail("BACKGROUND_URI_INVALID");
    } else {
      bytes += c;
    }
  }
  if (!text::ValidUTF8(bytes)) Fail("BACKGROUND_URI_INVALID");
  if (style == PathStyle::kPosix) {
    if (!bytes.starts_with('/')) Fail("BACKGROUND_URI_INVALID");
  } else {
    unsigned char d = bytes.empty() ? 0 : static_cast<unsigned char>(bytes[0]);
    bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
    if (bytes.size() < 4 || !letter || bytes[1] != ':' || bytes[2] != '/') Fail("BACKGROUND_URI_INVALID");
  }
  fs::path p(NormaliseSlashPath(bytes));
  if (style == PathStyle::kWindows) p.make_preferred();
  return p;
}

fs::path ResolveBackgroundPath(const fs::path& folder, std::string_view uri, PathStyle style) {
  fs::path path = PathFromUri(uri, style);
  std::string generic = GenericForm(path, style);
  if (!IsGeneratedName(NameOf(generic)) || !SameFolder(ParentOf(generic), GenericFolder(folder, style), style))
    Fail("BACKGROUND_URI_INVALID");
  return path;
}

ImageSize StoredSize(ImageSize s) {
  uint64_t m = std::max(s.width, s.height);
  if (m <= kMaxStoredSide) return s;
  auto scale = [&](uint32_t v) { return static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{v} * kMaxStoredSide / m)); };
  return {scale(s.width), scale(s.height)};
}

void CheckPixels(ImageSize s) {
  if (s.width == 0 || s.height == 0 || uint64_t{s.width} * s.height > kMaxImagePixels)
    Fail("BACKGROUND_PIXELS_TOO_LARGE");
}

void BackgroundStore::EnsureDirectory(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw fs::filesystem_error("create_directories", folder, ec);
  auto st = fs::symlink_status(folder, ec);
  if (ec || st.type() != fs::file_type::directory) Fail("BACKGROUND_DIRECTORY_INVALID");
}

std::string BackgroundStore::ReadLimited(const fs::path& path, uintmax_t limit, bool no_follow) {
  if (no_follow) {
    auto file = platform::RegularFile::Open(path.string(), platform::RegularFile::Access::kRead, false);
    if (!file) {
      auto info = platform::Lstat(path.string());
      Fail(info && info->kind != platform::FileKind::kRegular ? "BACKGROUND_URI_INVALID" : "BACKGROUND_READ_FAILED");
    }
    auto info = file->Stat();
    if (!info || info->kind != platform::FileKind::kRegular) Fail("BACKGROUND_URI_INVALID");
    if (info->size == 0 || info->size > limit) Fail("BACKGROUND_TOO_LARGE");
    std::string bytes(static_cast<size_t>(info->size), '\0');
    auto n = file->ReadAt(bytes.data(), bytes.size(), 0);
    if (!n || *n != bytes.size()) Fail("BACKGROUND_READ_FAILED");
    return bytes;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("BACKGROUND_READ_FAILED");
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec || size == 0 || size > limit) Fail("BACKGROUND_TOO_LARGE");
  std::string bytes(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<uintmax_t>(in.gcount()) != size) Fail("BACKGROUND_READ_FAILED");
  return bytes;
}

Background BackgroundStore::ImportBytes(std::string_view bytes, std::string name, bool allow_webp) {
  ImageSize stored;
  // The pixel limit is applied once the header is read, before any pixel is
  // decoded and before the folder is touched.
  std::string png = o_.codec->EncodePng(bytes, allow_webp, [&](ImageSize source) {
    CheckPixels(source);
    return stored = StoredSize(source);
  });
  fs::path folder = o_.folder();
  EnsureDirectory(folder);
  fs::path target = folder / GeneratedName(o_.random_id());
  TemporaryFile tmp{fs::path(target.string() + ".tmp")};
  {
    auto out = platform::RegularFile::Open(tmp.path.string(), platform::RegularFile::Access::kWrite, true, 0600);
    if (!out) throw std::system_error(out.error().Code(), "open " + tmp.path.string());
    if (auto w = out->Write(png); !w) throw std::system_error(w.error().Code(), "write " + tmp.path.string());
    if (auto s = out->Sync(); !s) throw std::system_error(s.error().Code(), "sync " + tmp.path.string());
  }
  // The final name is taken only by a whole file, never replacing another.
  std::error_code ec;
  fs::create_hard_link(tmp.path, target, ec);
  if (ec) Fail("BACKGROUND_SAVE_FAILED");
  return {target, std::move(name), stored};
}

size_t BackgroundStore::PruneGenerated(std::string_view uri) {
  fs::path folder = o_.folder();
  std::optional<fs::path> keep;
  if (!uri.empty()) {
    keep = ResolveBackgroundPath(folder, uri, o_.style);
  } else {
    std::error_code ec;
    auto st = fs::symlink_status(folder, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw fs::filesystem_error("status", folder, ec);
    if (!fs::exists(st)) return 0;
  }
  EnsureDirectory(folder);
  if (keep) {
    std::error_code ec;
    auto st = fs::symlink_status(*keep, ec);
    if (ec || !fs::exists(st) || st.type() == fs::file_type::directory || st.type() == fs::file_type::symlink)
      Fail("BACKGROUND_URI_INVALID");
  }
  std::string keep_generic = keep ? NormaliseSlashPath(keep->generic_string()) : "";
  size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (!IsGeneratedName(name)) continue;
    if (keep && SameFolder(NormaliseSlashPath(entry.path().generic_string()), keep_generic, o_.style)) continue;
    std::error_code ec;
    auto st = entry.symlink_status(ec);
    if (ec || st.type() == fs::file_type::directory || st.type() == fs::file_type::symlink) continue;
    if (fs::remove(entry.path(), ec) && !ec) ++removed;
  }
  return removed;
}

std::string BackgroundStore::Invoke(std::string_view method, std::string_view params) {
  if (method == "appearance.background.pick") return Pick();
  if (method == "configBackup.readBackground") return ReadBackup(params);
  if (method == "configBackup.writeBackground") return WriteBackup(params);
  if (method == "appearance.background.prune") return Prune(params);
  return ErrorReply("UNSUPPORTED_METHOD", "不支持此背景操作。");
}

std::string BackgroundStore::Pick() {
  auto chosen = o_.choose_image();  // a failure of the dialog is the invoke worker's
  if (!chosen) return OkReply({{"cancelled", true}});
  try {
    std::string bytes = ReadLimited(*chosen, kPickedImageLimit, false);
    Background b = ImportBytes(bytes, chosen->filename().string(), false);
    return OkReply({{"uri", FileUri(b.path, o_.style)},
                    {"name", b.name},
                    {"width", b.size.width},
                    {"height", b.size.height}});
  } catch (const ImageCodecError&) {
    return ErrorReply("BACKGROUND_IMAGE_INVALID", "图片无法解码或转换，请选择有效的 PNG 或 JPEG 图片。");
  } catch (const std::runtime_error& e) {
    std::string_view what = e.what();
    if (what == "BACKGROUND_TOO_LARGE") return ErrorReply("BACKGROUND_TOO_LARGE", "背景图片不能超过 20 MiB。");
    if (what == "BACKGROUND_PIXELS_TOO_LARGE")
      return ErrorReply("BACKGROUND_PIXELS_TOO_LARGE", "背景图片不能超过 4000 万像素。");
    if (what == "BACKGROUND_FORMAT_INVALID")
      return ErrorReply("BACKGROUND_FORMAT_INVALID", "请选择有效的 PNG 或 JPEG 图片。");
    return ErrorReply("BACKGROUND_SAVE_FAILED", "无法读取或保存背景图片，请检查文件和应用配置目录的操作权限。");
  }
}

namespace {

std::string BackupFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()) == "BACKGROUND_TOO_LARGE")
      return ErrorReply("BACKGROUND_TOO_LARGE", "备份里的背景图片不能超过 10 MiB。");
  } catch (...) {
  }
  return ErrorReply("BACKGROUND_INVALID", "无法读写备份里的背景图片，请检查图片格式和本机配置目录权限。");
}

constexpr std::string_view kBackupInputInvalid = "配置备份中的背景图片无效或超过大小限制。";

}  // namespace

std::string BackgroundStore::ReadBackup(std::string_view params) {
  try {
    auto p = nlohmann::json::parse(params);
    fs::path path = PathFromUri(Member(p, "uri").get<std::string>(), o_.style);
    fs::path folder = o_.folder();
    EnsureDirectory(folder);
    std::string generic = GenericForm(path, o_.style);
    if (!IsGeneratedName(NameOf(generic)) || !SameFolder(ParentOf(generic), GenericFolder(folder, o_.style), o_.style))
      return ErrorReply("BACKGROUND_URI_INVALID", "仅允许读取 Zarvo 管理的背景图片。");
    std::string bytes = ReadLimited(path, kBackupImageLimit, true);
    return OkReply({{"base64", text::StdEncoding.EncodeToString(bytes)}, {"extension", "png"}});
  } catch (...) {
    return BackupFailure(std::current_exception());
  }
}

std::string BackgroundStore::WriteBackup(std::string_view params) {
  try {
    auto p = nlohmann::json::parse(params);
    const std::string& base64 = Member(p, "base64").get_ref<const std::string&>();
    const std::string& extension = Member(p, "extension").get_ref<const std::string&>();
    if (base64.empty() || base64.size() > kBackupBase64Limit ||
        (extension != "png" && extension != "jpg" && extension != "webp"))
      return ErrorReply("BACKGROUND_INVALID", kBackupInputInvalid);
    // Strict: no line breaks, padding and unused bits as written.
    if (base64.find_first_of("\r\n") != std::string::npos) throw desktop::ModelError();
    auto bytes = text::StdEncoding.Strict().DecodeString(base64);
    if (!bytes) throw desktop::ModelError();
    if (bytes->empty() || bytes->size() > kBackupImageLimit) return ErrorReply("BACKGROUND_INVALID", kBackupInputInvalid);
    std::string name = "背景图片";
    if (auto it = p.find("name"); it != p.end()) {
      if (!it->is_string()) throw desktop::ModelError();
      auto units = Utf8ToUtf16(it->get_ref<const std::string&>()).value_or(u"");
      if (units.size() > 200) units.resize(200);
      if (!units.empty() && units.back() >= 0xD800 && units.back() < 0xDC00) units.pop_back();
      name = Utf16ToUtf8(units).value_or("");
    }
    Background b = ImportBytes(*bytes, std::move(name), extension == "webp");
    return OkReply({{"uri", FileUri(b.path, o_.style)}, {"name", b.name}});
  } catch (...) {
    return BackupFailure(std::current_exception());
  }
}

std::string BackgroundStore::Prune(std::string_view params) {
  try {
    auto p = nlohmann::json::parse(params);
    size_t removed = PruneGenerated(Member(p, "uri").get_ref<const std::string&>());
    return OkReply({{"removed", removed}});
  } catch (...) {
    return ErrorReply("BACKGROUND_URI_INVALID", "仅允许清理本账户应用目录中自动生成的旧背景文件。");
  }
}

}  // namespace zarvo::desktophost
