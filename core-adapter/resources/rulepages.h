// Rule-set content pages: a rule set's cache file read with bounds, turned
// into entry lines with the download's own checks (rulecontent.h), and one
// page of at most 100 of them with the whole set's count. The cache reader
// and the text-entry reader serve the built-in preset rule sets too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/protocol/line_protocol_json.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::resources {

inline constexpr size_t kRulePageEntries = 100;

// One cache file's bytes and its modification time.
struct ruleCacheFile {
  std::string content;
  int64_t mtimeNs = 0;  // nanoseconds since 1970
};

// The cache file at path: a regular file itself (a link, a folder, a pipe
// or a device is missing) of 1 byte to 16 MiB, never waited on.
Result<ruleCacheFile> readBoundedRuleCache(const std::string& path);

// The entries of a text or YAML cache, checked and converted to behavior.
Result<std::vector<std::string>> ruleSetTextEntries(std::string_view content, std::string_view behavior,
                                                    std::string_view format);

// modification time as updatedAt: RFC 3339 in UTC, up to nine fraction
// digits, trailing zeros dropped.
std::string ruleCacheTime(int64_t mtimeNs);

// The reply of resources.ruleContents.
struct ruleSetContentPage {
  std::string name, behavior, format;
  std::string source;  // "cache" or "bundle"
  std::vector<std::string> entries;
  int64_t count = 0;
  int64_t offset = 0;
  std::string updatedAt;  // omitted when empty

  ruleSetContentPage() { entries.reserve(kRulePageEntries); }

  // Count, offset and entries from a cache file's content under the page's
  // behavior and format; HRS sets must pass the preview limits.
  Result<void> fillCache(std::string_view content);
  // From the built-in entries of a preset.
  void fillBundle(const std::vector<std::string>& fallback);
  // The JSON object, keys in their order.
  std::string JSON() const;
};

// The page's end of the engine's HRS listing: the listing writes one rule
// line after another; every line counts, and the page keeps those from its
// offset on while it holds fewer than 100. Never fails.
class ruleSetHRSWriter final : public std::streambuf {
 public:
  explicit ruleSetHRSWriter(ruleSetContentPage& page) : page_(page) {}

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  bool keeping() const {
    return page_.count >= page_.offset && page_.entries.size() < kRulePageEntries;
  }
  ruleSetContentPage& page_;
  std::string line_;
};

// resources.ruleContents: one page of a remote or built-in rule set's cache
// file, a built-in set's own entries when its cache cannot be paged.
// dataDir reads the data folder under the engine's lock; nothing else of
// the engine is touched.
Result<protocol::RawJSON> readRemoteRuleContents(std::string_view payload,
                                                 const std::function<std::string()>& dataDir);

}  // namespace zarvo::coreadapter::resources
