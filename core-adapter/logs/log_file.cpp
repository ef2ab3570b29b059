/*
 * Appends records to core.log and moves the full file to core.log.1, keeping in disk_ what it last
 * knew of core.log. Each operation takes the lock file first and then examines the paths again,
 * because another process may have rotated, compacted or emptied the files since. A write compares
 * the fresh examination with disk_, recounts on a difference, and then either appends through
 * current_ or rotates. initialize() must have succeeded once in the folder, since only it creates
 * the lock file and the first core.log.
 */
#include "core-adapter/logs/log_file.h"

#include <utility>

namespace zarvo::coreadapter::logs {

namespace {

using platform::FileKind;
using platform::RegularFile;

Error Message(std::string_view text) { return Error(std::string(text)); }

// The file check: the entry itself (never a link's target) is a regular file.
Result<platform::FileInfo> ExamineFile(const std::string& path) {
  auto st = platform::Lstat(path);
  if (!st) return Fail(st.error());
  if (st->kind != FileKind::kRegular) return Fail(Message(kLogFileNotRegular));
  return st;
}

// Opens a log file; a non-regular file met while opening reads as the file
// check's refusal.
Result<RegularFile> OpenLog(const std::string& path, RegularFile::Access access, bool create) {
  auto f = RegularFile::Open(path, access, create, 0600);
  if (!f && Is(f.error(), platform::NotRegularFile())) return Fail(Message(kLogFileNotRegular));
  return f;
}

}  // namespace

// Holds the cross-process lock for one operation.
class LogFiles::Locked {
 public:
  // Takes over a lock that is already held: build it only after lock() has succeeded, or the
  // destructor would release what was never taken.
  explicit Locked(LogFiles& files) : files_(files) {}
  ~Locked() { files_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  LogFiles& files_;
};

LogFiles::LogFiles(std::string dataDir) : dataDir_(std::move(dataDir)) {}

Result<void> LogFiles::lock(bool create) {
  // The kept descriptor is locked, then checked to still have a name: a
  // lock file removed or replaced behind us (its link count drops to 0) is
  // opened again by name, and without `create` its absence fails the
  // operation, so two processes never lock different files.
  for (int attempt = 0; attempt < 4; attempt++) {
    if (!lockFile_.IsOpen()) {
      auto f = RegularFile::Open(lockPath(), RegularFile::Access::kReadWrite, create, 0600);
      if (!f) return Fail(f.error());
      lockFile_ = std::move(*f);
    }
    if (auto r = lockFile_.Lock(); !r) {
      lockFile_.Close();
      return r;
    }
    auto now = lockFile_.Stat();
    if (now && now->links > 0) return {};
    lockFile_.Close();  // releases the lock
  }
  return Fail(Errorf("lock {}: the lock file keeps changing", lockPath()));
}

// When unlocking fails, closing the descriptor gives the lock up instead, and the next lock()
// opens the file again by name.
void LogFiles::unlock() {
  if (lockFile_.IsOpen() && !lockFile_.Unlock()) lockFile_.Close();
}

// Lstat looks at the entry itself, so a link to a folder is refused like a missing one.
Result<void> LogFiles::checkFolder() const {
  auto st = platform::Lstat(logsDir());
  if (!st || st->kind != FileKind::kDirectory) return Fail(Message(kLogDirNotPlain));
  return {};
}

Result<void> LogFiles::openCurrent(const platform::FileInfo& expect) {
  // The kept handle serves as long as the path still names the file it was opened on. After a
  // rotation or compaction by another process the identity differs, and appending through the old
  // handle would miss core.log.
  if (current_.IsOpen() && currentInfo_.SameFile(expect)) return {};
  current_.Close();
  auto f = OpenLog(currentPath(), RegularFile::Access::kAppend, false);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  // Replaced between the check and the open (by something that does not
  // take the lock): write nothing into a file that was not examined.
  if (!st->SameFile(expect)) return Fail(Errorf("open {}: the file changed", currentPath()));
  current_ = std::move(*f);
  currentInfo_ = *st;
  return {};
}

Result<void> LogFiles::initialize() {
  if (auto r = lock(true); !r) return r;
  Locked locked(*this);
  if (auto r = platform::MkdirAll(logsDir(), 0700); !r) {
    auto st = platform::Lstat(logsDir());
    if (st && st->kind != FileKind::kDirectory) return Fail(Message(kLogDirNotPlain));
    return r;
  }
  if (auto r = checkFolder(); !r) return r;
  if (auto st = platform::Lstat(currentPath()); !st) {
    if (!platform::IsNotExist(st.error())) return Fail(st.error());
  } else if (st->kind != FileKind::kRegular) {
    return Fail(Message(kLogFileNotRegular));
  }
  // The counting below may replace core.log by a compacted copy, so no handle on the present file
  // is kept.
  current_.Close();
  auto made = OpenLog(currentPath(), RegularFile::Access::kAppend, true);
  if (!made) return Fail(made.error());
  made->Close();

  disk_ = {};
  // Both files are compacted, but only the counts of core.log are kept, as nothing is appended to
  // core.log.1. A missing core.log.1 is normal; a missing core.log is an error, having just been
  // made.
  for (const std::string& path : {previousPath(), currentPath()}) {
    auto st = platform::Lstat(path);
    if (!st) {
      if (path == previousPath() && platform::IsNotExist(st.error())) continue;
      return Fail(st.error());
    }
    auto counts = readLogFileCounts(path, *st);
    if (!counts) return Fail(counts.error());
    if (path == currentPath()) disk_ = std::move(*counts);
  }
  return {};
}

Result<void> LogFiles::rotate() {
  if (auto old = platform::Lstat(previousPath()); old) {
    if (old->kind != FileKind::kRegular) return Fail(Message(kOldLogFileNotRegular));
    if (auto r = platform::RemoveFile(previousPath()); !r && !platform::IsNotExist(r.error()))
      return r;
  } else if (!platform::IsNotExist(old.error())) {
    return Fail(old.error());
  }
  current_.Close();
  if (auto r = platform::Rename(currentPath(), previousPath()); !r) return r;
  // Forgotten as soon as the name has moved: if opening the new file fails, the old counts cannot
  // be taken for its own.
  disk_ = {};
  auto f = OpenLog(currentPath(), RegularFile::Access::kAppend, true);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  current_ = std::move(*f);
  currentInfo_ = *st;
  disk_.info = *st;
  return {};
}

Result<void> LogFiles::write(const LogRecord& record) {
  if (dataDir_.empty()) return {};
  if (auto r = checkFolder(); !r) return r;
  // Built before the lock is taken, so other processes wait only for the file work.
  std::string line = LogRecordJSON(record);
  line += '\n';
  if (auto r = lock(false); !r) return r;
  Locked locked(*this);

  auto st = ExamineFile(currentPath());
  if (!st) return Fail(st.error());
  if (disk_.matches(*st)) {
    disk_.info = *st;
    disk_.mtime_pending = false;
  } else {
    auto counts = readLogFileCounts(currentPath(), *st);
    if (!counts) return Fail(counts.error());
    disk_ = std::move(*counts);
  }
  const size_t bucket = logBucket(record.Level);
  // Either limit moves the whole file away. A file of 1,048,500 bytes still takes a line of 76
  // bytes, which fills it exactly, but not one of 77; and the 491st "info" record rotates even a
  // small file, the limit of that bucket being (1000 - 20) / 2 = 490.
  if (disk_.info->size + line.size() <= kLogFileMax &&
      disk_.levels[bucket] < kLogFileLevelLimit[bucket]) {
    if (auto r = openCurrent(*disk_.info); !r) return r;
  } else if (auto r = rotate(); !r) {
    return r;
  }
  // disk_ is left as it was. If part of the line reached the file, its size no longer matches, so
  // the next write recounts and drops the unfinished line.
  if (auto w = current_.Write(line); !w) {
    current_.Close();
    return w;
  }
  disk_.levels[bucket]++;
  disk_.info->size += line.size();
  disk_.mtime_pending = true;
  return {};
}

Result<void> LogFiles::clear() {
  if (dataDir_.empty()) return {};
  if (auto r = lock(false); !r) return r;
  Locked locked(*this);
  if (auto r = checkFolder(); !r) return r;
  // Dropped before the files are touched, so that a failure halfway leaves the counts unknown and
  // the next write reads the file.
  disk_ = {};
  for (const std::string& path : {currentPath(), previousPath()}) {
    auto st = platform::Lstat(path);
    if (!st) {
      if (platform::IsNotExist(st.error())) continue;
      return Fail(st.error());
    }
    if (st->kind != FileKind::kRegular) return Fail(Message(kLogFileNotRegular));
    if (path == currentPath()) {
      // core.log is emptied in place and not removed, because write() fails when the name is
      // missing.
      auto f = OpenLog(path, RegularFile::Access::kWrite, false);
      if (!f) return Fail(f.error());
      if (auto r = f->Truncate(0); !r) return r;
    } else if (auto r = platform::RemoveFile(path); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace zarvo::coreadapter::logs
