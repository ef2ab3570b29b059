/*
 * Answers name lookups from a cached hosts file. A lookup normalises the name to a lower-case
 * absolute key, takes the lock, lets Refresh decide whether the table is still good, and copies
 * the entry out. Parse builds the table under keys made by the same rule, so the two sides must
 * change together. LookupStaticHost puts one process-wide File over the system path.
 */
#include "engine/component/resolver/hosts/hosts.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "engine/common/netip/netip.h"
#include "platform/platform.h"

namespace zarvo::hosts {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The canonical text of an IPv4 or (zoned) IPv6 literal; none otherwise.
std::optional<std::string> parseLiteralIP(std::string_view s) {
  auto ip = netip::ParseAddr(s);
  if (!ip) return std::nullopt;
  return ip->ToString();
}

struct Stat {
  int64_t mtime = 0;
  int64_t size = 0;
};

// Uses the error_code overloads, so a missing file gives nullopt instead of an exception. Refresh
// compares the values for equality only, so the epoch of the file clock does not matter.
std::optional<Stat> StatFile(const std::string& path) {
  std::error_code ec;
  auto when = std::filesystem::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  return Stat{static_cast<int64_t>(ns), static_cast<int64_t>(size)};
}

}  // namespace

std::string absDomainName(std::string_view name) {
  std::string out(name);
  // Finding a dot also proves the string is not empty, which back() requires.
  if (out.find('.') != std::string::npos && out.back() != '.') out.push_back('.');
  return out;
}

Table Parse(std::string_view content) {
  Table byName;
  size_t pos = 0;
  while (pos < content.size()) {
    std::string_view rest = content.substr(pos);
    // The line feed must lie within the first kLineBuffer bytes, so a line may have at most 65535
    // bytes before it.
    size_t nl = rest.substr(0, kLineBuffer).find('\n');
    std::string_view line;
    if (nl != std::string_view::npos) {
      line = rest.substr(0, nl);
      pos += nl + 1;
    } else if (rest.size() < kLineBuffer) {
      line = rest;  // last line without a line feed
      pos = content.size();
    } else {
      break;  // a line that fills the whole buffer ends the reading
    }
    // The cut comes before the split, so a name after '#' is never seen and a line that is all
    // comment yields no fields.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto f = Fields(line);
    if (f.size() < 2) continue;
    auto addr = parseLiteralIP(f[0]);
    if (!addr) continue;
    std::string canonical = absDomainName(LowerAscii(f[1]));
    for (size_t i = 1; i < f.size(); ++i) {
      std::string key = absDomainName(LowerAscii(f[i]));
      auto [it, fresh] = byName.try_emplace(std::move(key));
      if (fresh) it->second.canonicalName = canonical;
      it->second.addrs.push_back(*addr);
    }
  }
  return byName;
}

File::File(std::string path, Now now) : path_(std::move(path)), now_(std::move(now)) {}

uint64_t File::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

// Caller holds mu_. An empty table is never fresh, so a file that is missing or lists nothing is
// checked again on each lookup.
void File::Refresh() {
  const auto now = now_();
  if (loaded_ && now < expire_ && !byName_.empty()) return;
  // Taken before the read: if the file changes in between, the stored time and size are the older
  // ones, and a later check sees the difference.
  auto st = StatFile(path_);
  if (st && loaded_ && st->mtime == mtime_ && st->size == size_) {
    expire_ = now + kRecheck;
    return;
  }
  std::string content;
  if (std::FILE* f = std::fopen(path_.c_str(), "rb")) {
    char buf[16 * 1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    std::fclose(f);
  } else if (errno != ENOENT && errno != EACCES && errno != EPERM) {
    return;  // keep the old table; the next lookup tries again
  }
  ++reads_;
  byName_ = Parse(content);
  expire_ = now + kRecheck;
  loaded_ = true;
  mtime_ = st ? st->mtime : 0;
  size_ = st ? st->size : 0;
}

Answer File::Lookup(std::string_view name) {
  // The key of a DNS name is built on the stack: the DNS server asks for
  // every name it answers, and most are not in the file.
  char buf[256];
  std::string long_key;
  std::string_view key;
  if (name.size() < sizeof buf) {
    size_t n = 0;
    for (char c : name) buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    // Must give the same key as absDomainName(LowerAscii(name)). The longest name on this path has
    // 255 characters, so the added dot still fits in the 256 bytes.
    if (n > 0 && buf[n - 1] != '.' && name.find('.') != std::string_view::npos) buf[n++] = '.';
    key = std::string_view(buf, n);
  } else {
    long_key = absDomainName(LowerAscii(name));
    key = long_key;
  }
  std::lock_guard lock(mu_);
  Refresh();
  if (byName_.empty()) return {};
  auto it = byName_.find(key);
  if (it == byName_.end()) return {};
  // Copies both parts while the lock is held, as a later Refresh may replace the table.
  return {it->second.addrs, it->second.canonicalName};
}

const std::string& SystemPath() {
  static const std::string path = platform::SystemHostsPath();
  return path;
}

Answer LookupStaticHost(std::string_view name) {
  static File file(SystemPath());
  return file.Lookup(name);
}

}  // namespace zarvo::hosts
