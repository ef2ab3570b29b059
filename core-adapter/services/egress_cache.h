// The exit-address cache of the core object: per route key (plus the
// uplink's network key in direct mode) the last exit query's result, its
// time and when its metadata was fetched. Guarded by the core's main lock,
// like the busy flag that keeps exit queries one at a time.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core-adapter/services/egress.h"
#include "engine/common/text/time.h"

namespace zarvo::coreadapter::services {

struct EgressCacheEntry {
  EgressResult result;
  text::Time checked;
  text::Time metadataChecked;  // zero when never
};

class EgressCache {
 public:
  static constexpr size_t kMaxEntries = 16;

  const EgressCacheEntry* Find(const std::string& key) const {
    if (!entries_) return nullptr;
    auto it = entries_->find(key);
    return it == entries_->end() ? nullptr : &it->second;
  }
  // A map holding kMaxEntries or more is renewed first, so it never holds
  // more than that.
  void Store(const std::string& key, EgressCacheEntry entry) {
    if (!entries_ || entries_->size() >= kMaxEntries) entries_.emplace();
    (*entries_)[key] = std::move(entry);
  }
  size_t Size() const { return entries_ ? entries_->size() : 0; }

  // Drops every entry (the rules changed, so every route's exit may have).
  void clearEgressCacheLocked() { entries_.reset(); }

  // True while a query does network work.
  bool busy = false;

 private:
  std::optional<std::map<std::string, EgressCacheEntry>> entries_;
};

}  // namespace zarvo::coreadapter::services
