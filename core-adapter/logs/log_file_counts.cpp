/*
 * Reads the tail of a log file, decides line by line what stays, and returns counts that agree
 * with the file as it is left on disk. RecordLevel judges whether a line is a record, and
 * logBucket picks the limit it counts against, just as it does when a record is written. The file
 * is rewritten only if something was dropped. The caller holds the cross-process lock, without
 * which a line appended between the read and the rewrite would be lost.
 */
#include "core-adapter/logs/log_file_counts.h"

#include <string_view>
#include <vector>

#include "engine/common/value/json.h"
#include "engine/common/value/value.h"
#include "platform/fileio.h"

namespace zarvo::coreadapter::logs {

namespace {

// A whole record: a JSON object whose "level" (key matched without regard
// to case, the last one winning) is a text. The level when it is one.
std::optional<std::string> RecordLevel(std::string_view line) {
  // Only an object can hold a level: anything else is refused unread.
  const size_t start = line.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || line[start] != '{') return std::nullopt;
  auto v = value::ParseJSON(line);
  if (!v || !v->IsMapping()) return std::nullopt;
  const value::Value* level = nullptr;
  for (const auto& e : v->AsMapping()) {
    if (!e.key.IsString()) continue;
    const std::string& k = e.key.AsString();
    // The length test also keeps the index into "level" within its five letters.
    if (k.size() != 5) continue;
    bool same = true;
    for (size_t i = 0; i < 5 && same; i++) {
      char c = k[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == "level"[i];
    }
    // No early exit, so a later key replaces an earlier one: {"level":"info","LEVEL":3} ends with
    // a number and is no record.
    if (same) level = &e.value;
  }
  if (level == nullptr || !level->IsString()) return std::nullopt;
  return level->AsString();
}

}  // namespace

bool LogFileCounts::matches(const platform::FileInfo& fi) const {
  return info && info->SameFile(fi) && info->size == fi.size &&
         (mtime_pending || info->mtime_ns == fi.mtime_ns);
}

Result<LogFileCounts> readLogFileCounts(const std::string& path, const platform::FileInfo& fi) {
  if (fi.kind != platform::FileKind::kRegular) return Fail(Error(std::string(kLogFileNotRegular)));
  auto file = platform::RegularFile::Open(path, platform::RegularFile::Access::kRead, false);
  if (!file) {
    if (Is(file.error(), platform::NotRegularFile()))
      return Fail(Error(std::string(kLogFileNotRegular)));
    return Fail(file.error());
  }
  auto st = file->Stat();
  if (!st) return Fail(st.error());
  const uint64_t size = st->size;
  // A file of 1,048,676 bytes is read from offset 100.
  const uint64_t from = size > kLogFileMax ? size - kLogFileMax : 0;
  std::string data(static_cast<size_t>(size - from), '\0');
  auto got = file->ReadAt(data.data(), data.size(), from);
  if (!got) return Fail(got.error());
  data.resize(*got);
  file->Close();

  // Lines with their line feeds; what follows the last one is a line too.
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < data.size();) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl + 1;
    lines.push_back(std::string_view(data).substr(pos, end - pos));
    pos = end;
  }

  LogFileCounts counts;
  bool rewrite = from > 0;
  std::vector<bool> keep(lines.size(), false);
  // Newest first, so that the limits fall on the oldest: of 600 "info" records the last 490 are
  // kept and the first 110 dropped.
  for (size_t i = lines.size(); i-- > 0;) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    // A line without its line feed is an unfinished append. The first line is refused when reading
    // began inside the file, since its start may be cut off.
    bool valid = line.back() == '\n' && !(i == 0 && from > 0);
    std::optional<std::string> level;
    if (valid) level = RecordLevel(line);
    if (!level) {
      rewrite = true;
      continue;
    }
    size_t b = logBucket(*level);
    if (counts.levels[b] < kLogFileLevelLimit[b]) {
      counts.levels[b]++;
      keep[i] = true;
    } else {
      rewrite = true;
    }
  }

  counts.info = *st;
  if (rewrite) {
    std::string kept;
    kept.reserve(data.size());
    for (size_t i = 0; i < lines.size(); i++)
      if (keep[i]) kept.append(lines[i]);
    if (auto w = platform::WriteFileAtomic(path, kept, 0600); !w) return Fail(w.error());
    // The replacement is another file under the same name, so the earlier examination would not
    // match at the next write and would force a needless recount.
    auto again = platform::Lstat(path);
    if (!again) return Fail(again.error());
    counts.info = *again;
  }
  return counts;
}

}  // namespace zarvo::coreadapter::logs
