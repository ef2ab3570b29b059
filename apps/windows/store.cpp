/*
 * Answers get, set and recover for JSON values kept sealed on disk. StorageCall holds one mutex
 * for the whole call, turns the key into a path and passes it to the read, write or recover step.
 * New content goes to a temporary name beside the target first and is then moved onto it. Store
 * and file system failures become error replies, while a bad key or a malformed request leaves as
 * an exception.
 */
#include "apps/windows/store.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "apps/windows/envelope.h"
#include "platform/protect.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

struct StoreCode {
  const char* code;
  const char* message;
  bool retryable;
};
constexpr StoreCode kTooLarge{"STORAGE_TOO_LARGE", "本地配置超过安全存储大小限制。", false};
constexpr StoreCode kReadFailed{"STORAGE_READ_FAILED", "暂时无法读取本地配置，请稍后重试。", true};
constexpr StoreCode kWriteFailed{"STORAGE_WRITE_FAILED", "无法写入加密配置，原配置仍已保留。", true};
constexpr StoreCode kRecoveryFailed{"STORAGE_RECOVERY_FAILED", "无法备份并恢复本地配置，原配置仍已保留。", true};
constexpr StoreCode kDecryptFailed{"STORAGE_DECRYPT_FAILED", "无法解密本地配置。", false};
constexpr StoreCode kCorrupt{"STORAGE_CORRUPT", "本地配置内容已损坏。", false};
constexpr StoreCode kMigrationFailed{"STORAGE_MIGRATION_FAILED", "暂时无法迁移旧配置，请稍后重试。", true};

[[noreturn]] void Raise(const StoreCode& c) { throw CodedError(c.code, c.message, c.retryable); }

// Overwrites a buffer that held plaintext before it is released.
void Wipe(std::string& s) {
  // Volatile keeps the compiler from dropping writes to memory that is about to be freed; clear()
  // alone only resets the length.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// Deletes its file when it goes while `created` is set.
struct TempGuard {
  fs::path path;
  bool created = false;
  ~TempGuard() {
    if (created) {
      std::error_code ec;
      // The error_code form does not throw when the removal fails, which matters while the guard
      // runs during unwinding.
      fs::remove(path, ec);
    }
  }
};

bool Exists(const fs::path& p) {
  std::error_code ec;
  // Looks at the entry itself, so a dangling link counts as present. Errors other than absence are
  // thrown, or an unreadable folder would pass for a missing value.
  auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("exists", p, ec);
  return !ec && fs::exists(st);
}

// Moves `from` to `to` only when nothing is at `to`.
bool MoveNoReplace(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A hard link fails when the name is taken, so the check and the move are one step; fs::rename
  // would replace the file.
  fs::create_hard_link(from, to, ec);
  if (ec) return false;
  fs::remove(from, ec);
  return true;
}

}  // namespace

bool ValidStorageKey(std::string_view key) {
  if (key.empty() || key.size() > 96) return false;
  for (char c : key) {
    // None of these bytes is a path separator, so the key stays one file name; even ".." becomes
    // "...bin" once the suffix is added.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string UniqueSuffix() {
  std::random_device rd;
  unsigned char b[16];
  for (size_t i = 0; i < sizeof b; i += 4) {
    uint32_t v = rd();
    for (size_t k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // Version and variant bits of a random (version 4) GUID: 0x9c becomes 0x4c here, and 0xff
  // becomes 0xbf in the next line.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "{";
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  out.push_back('}');
  return out;
}

fs::path SecureStore::ValuePath(const nlohmann::json& request, bool legacy) {
  const std::string& key = request.at("key").get_ref<const std::string&>();
  if (!ValidStorageKey(key)) throw HostError("INVALID_STORAGE_KEY");
  fs::path folder = legacy ? legacy_() / "secure" : config_() / "secure";
  if (!legacy) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw fs::filesystem_error("create_directories", folder, ec);
  }
  return folder / (key + ".bin");
}

void SecureStore::WriteEncrypted(const fs::path& temp, const nlohmann::json& value) {
  std::string plain = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (plain.size() > kStorePlainLimit) {
    Wipe(plain);
    Raise(kTooLarge);
  }
  auto sealed = platform::ProtectData(plain);
  Wipe(plain);
  if (!sealed) Raise(kWriteFailed);
  if (sys_.CreateNewFile(temp, *sealed) != HostSystem::Created::kCreated) {
    // A half-written file of ours is removed by the caller's guard; one
    // that was there before is not ours to remove.
    Raise(kWriteFailed);
  }
}

nlohmann::json SecureStore::ReadValue(const fs::path& target, const fs::path& source) {
  const fs::path file = Exists(target) ? target : source;
  nlohmann::json out = nlohmann::json::object();
  if (!Exists(file)) {
    out["value"] = nullptr;
    return out;
  }
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec) Raise(kReadFailed);
  // Checked before the buffer is allocated; the sealed file may exceed the plaintext limit by
  // 65536 bytes.
  if (size > kStoreFileLimit) Raise(kTooLarge);
  std::ifstream in(file, std::ios::binary);
  if (!in) Raise(kReadFailed);
  // Asks for one byte more than the size, so growth shows as well as shrinkage: for 100 bytes the
  // buffer is 101, and a count of 101 or 99 is refused.
  std::string bytes(static_cast<size_t>(size) + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad() || static_cast<uintmax_t>(in.gcount()) != size) Raise(kReadFailed);
  bytes.resize(static_cast<size_t>(size));
  auto plain = platform::UnprotectData(bytes);
  if (!plain) Raise(Is(plain.error(), platform::ErrSealedUnreadable()) ? kDecryptFailed : kReadFailed);
  if (plain->size() > kStorePlainLimit) {
    Wipe(*plain);
    Raise(kTooLarge);
  }
  // Parsing without exceptions gives a discarded value on bad JSON, so the plaintext is wiped
  // before the error is raised.
  auto value = nlohmann::json::parse(*plain, nullptr, false);
  Wipe(*plain);
  if (value.is_discarded()) Raise(kCorrupt);
  if (file != target) {
    // Copied as read, still sealed: never re-sealed on the way.
    fs::path migrate = target;
    migrate += ".migrate";
    // Clears what an interrupted migration left under this fixed name; the mutex keeps other calls
    // on this store away from it.
    fs::remove(migrate, ec);
    if (sys_.CreateNewFile(migrate, bytes) != HostSystem::Created::kCreated) Raise(kMigrationFailed);
    if (!MoveNoReplace(migrate, target)) Raise(kMigrationFailed);
  }
  out["value"] = std::move(value);
  return out;
}

// Replaces a value but keeps its old sealed bytes, which are copied without being opened, so a
// file that no longer decrypts can be recovered too. The new value is sealed first, the backup
// made next and the target replaced last; a throw on the way lets the guards remove the new files.
fs::path SecureStore::RecoverValue(const fs::path& target, const fs::path& source, const nlohmann::json& value) {
  const bool existed = Exists(target);
  const std::string suffix = UniqueSuffix();
  TempGuard temp{fs::path(target) += ".new-" + suffix};
  TempGuard recovery{fs::path(target) += ".recovery-" + suffix};
  temp.created = true;
  WriteEncrypted(temp.path, value);
  std::ifstream old(existed ? target : source, std::ios::binary);
  if (!old) Raise(kRecoveryFailed);
  std::string bytes;
  // The last short read fails but still has a count: 70000 bytes arrive as 65536 and then 4464.
  char buf[65536];
  while (old.read(buf, sizeof buf) || old.gcount() > 0) bytes.append(buf, static_cast<size_t>(old.gcount()));
  if (old.bad()) Raise(kRecoveryFailed);
  auto made = sys_.CreateNewFile(recovery.path, bytes);
  if (made == HostSystem::Created::kCreated) recovery.created = true;
  if (made != HostSystem::Created::kCreated) Raise(kRecoveryFailed);
  std::error_code ec;
  if (existed) {
    fs::rename(temp.path, target, ec);
    if (ec) Raise(kRecoveryFailed);
  } else if (!MoveNoReplace(temp.path, target)) {
    Raise(kRecoveryFailed);
  }
  temp.created = false;
  // The backup must outlive the call, since its path goes back to the caller.
  recovery.created = false;
  return recovery.path;
}

std::string SecureStore::StorageCall(std::string_view method, const nlohmann::json& request) {
  std::lock_guard lock(mu_);
  try {
    const fs::path target = ValuePath(request, false);
    if (method == "storage.set") {
      const auto& value = request.at("value");
      TempGuard temp{fs::path(target) += ".new-" + UniqueSuffix()};
      temp.created = true;
      WriteEncrypted(temp.path, value);
      std::error_code ec;
      fs::rename(temp.path, target, ec);
      if (ec) Raise(kWriteFailed);
      temp.created = false;
      return OkReply(nullptr);
    }
    const fs::path source = Exists(target) ? target : ValuePath(request, true);
    if (method == "storage.get") return OkReply(ReadValue(target, source));
    const auto& value = request.at("value");
    nlohmann::json data = nlohmann::json::object();
    data["backupPath"] = RecoverValue(target, source, value).string();
    return OkReply(data);
  } catch (const CodedError& e) {
    return ErrorReply(e.code(), e.what(), e.retryable());
  } catch (const fs::filesystem_error&) {
    // A file system error carries no store code, so the method picks it: a failed existence check
    // during a get reports STORAGE_READ_FAILED.
    const StoreCode& c = method == "storage.get" ? kReadFailed : method == "storage.recover" ? kRecoveryFailed
                                                                                            : kWriteFailed;
    return ErrorReply(c.code, c.message, c.retryable);
  }
}

}  // namespace zarvo::desktop
