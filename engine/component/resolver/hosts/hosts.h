// The operating system's hosts file: which addresses it lists for a name.
// The file is re-read lazily inside a lookup, at most every 5 s and only when
// its modification time or size changed, so a lookup is otherwise one map
// access under a lock (a stat once per period at most; never a read on an
// unchanged file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zarvo::hosts {

struct ByName {
  std::vector<std::string> addrs;  // address texts in file order, duplicates kept
  std::string canonicalName;       // absolute form of the line's first name
};
// Looked up by a view as well as by a string.
struct TableHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
// Key: the lower-cased absolute form of a name.
using Table = std::unordered_map<std::string, ByName, TableHash, std::equal_to<>>;

// Lines longer than this end the reading (entries before them are kept).
inline constexpr size_t kLineBuffer = 64 * 1024;

// "a.b" -> "a.b."; single labels and names ending in "." stay as they are.
std::string absDomainName(std::string_view name);

// Parses a hosts file's content; malformed lines are skipped.
Table Parse(std::string_view content);

struct Answer {
  std::vector<std::string> addrs;
  std::string canonicalName;
};

// One cached hosts file. The clock is injectable so the refresh rule can be
// tested without waiting.
class File {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr std::chrono::seconds kRecheck{5};

  explicit File(std::string path, Now now = &Clock::now);

  Answer Lookup(std::string_view name);
  // How often the file has been read (for tests of the refresh rule).
  uint64_t Reads() const;

 private:
  void Refresh();

  mutable std::mutex mu_;
  std::string path_;
  Now now_;
  Clock::time_point expire_{};
  bool loaded_ = false;  // the table is from path_
  Table byName_;
  int64_t mtime_ = 0;
  int64_t size_ = 0;
  uint64_t reads_ = 0;
};

// The system's hosts file path: /etc/hosts, or under the Windows system
// directory.
const std::string& SystemPath();

// Lookup in the system hosts file; both parts empty for an unknown name.
Answer LookupStaticHost(std::string_view name);

}  // namespace zarvo::hosts
