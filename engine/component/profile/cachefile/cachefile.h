// The engine's persistent cache, cache.db in the home directory: selected
// group members, fake-IP mappings, ETags of downloads and subscription
// information, each kind in a bucket of its own (an LMDB named database).
//
// Writes are write-behind: they land at once in an in-memory overlay that
// every read consults first, and a writer thread commits them in groups (one
// transaction and one flush for everything queued meanwhile). A read that
// starts after a write returned sees it; callers never wait for the disk,
// except FlushFakeIP, whose outcome is reported.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"
#include "engine/common/utils/utils.h"
#include "engine/component/fakeip/store.h"

namespace zarvo::cachefile {

inline constexpr std::string_view kBucketSelected = "selected";
inline constexpr std::string_view kBucketFakeip = "fakeip";
inline constexpr std::string_view kBucketFakeip6 = "fakeip6";
inline constexpr std::string_view kBucketETag = "etag";
inline constexpr std::string_view kBucketSubscriptionInfo = "subscriptioninfo";
// The pool's position, kept under reserved host keys of its bucket.
inline constexpr std::string_view kKeyOffset = "key-offset-fake-ip";
inline constexpr std::string_view kKeyCycle = "key-cycle-fake-ip";

struct EtagWithHash {
  utils::HashType Hash;
  std::string ETag;
  text::Time Time;
};

// The stored form: a MessagePack map {"Hash": bin 16, "ETag": str, "Time":
// timestamp ext -1 (32-, 64- or 96-bit form)}, entries in that order.
std::string EncodeEtagWithHash(const EtagWithHash& e);
// Reads the stored form into out, field by field; on a fault the fields read
// so far stay and the error says what was wrong. Nesting of unknown members
// is bounded.
Result<void> DecodeEtagWithHash(std::string_view data, EtagWithHash& out);

struct Options {
  // The first map size; the map doubles whenever it fills.
  size_t initial_map_size = 16u << 20;
  std::chrono::milliseconds lock_wait{1000};
};

class CacheFile : public std::enable_shared_from_this<CacheFile> {
 public:
  // Runs the opening procedure for path: lock (waiting lock_wait), check,
  // replace an invalid file, open. On failure the cache has no database and
  // every operation is a silent no-op.
  static std::shared_ptr<CacheFile> Open(const std::string& path, Options opt = {});
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  bool HasDB() const;
  const std::string& Path() const;

  // None when profile::StoreSelected is off or there is no database.
  std::optional<std::map<std::string, std::string>> SelectedMap();
  void SetETagWithHash(std::string_view url, const utils::HashType& hash, std::string_view etag,
                       const text::Time& time);
  EtagWithHash GetETagWithHash(std::string_view url);
  void SetSubscriptionInfo(std::string_view name, std::string_view info);
  std::string GetSubscriptionInfo(std::string_view name);

  // A view of one fake-IP bucket ("fakeip" or "fakeip6").
  fakeip::FakeIpStorePtr FakeIpStore(std::string_view bucket);

  // Raw bucket access (the views above, tests and benchmarks).
  std::optional<std::string> Get(std::string_view bucket, std::string_view key);
  void Put(std::string_view bucket, std::string_view key, std::string_view value);
  void Delete(std::string_view bucket, std::string_view key);
  // Empties a bucket; waits for the commit and reports it.
  Result<void> DropBucket(std::string_view bucket);
  // Waits until everything written so far is committed; the outcome of the
  // last commit.
  Result<void> Sync();
  // One write transaction for this one put, on the calling thread (what the
  // grouped path is measured against).
  Result<void> PutOneTransaction(std::string_view bucket, std::string_view key, std::string_view value);

  // Commits what is queued, stops the writer and closes the database; later
  // operations are no-ops.
  Result<void> Close();

  struct Impl;

 private:
  CacheFile();
  std::unique_ptr<Impl> impl_;
};

// The process-wide instance, opened at home/cache.db on first use and kept
// for the life of the process.
std::shared_ptr<CacheFile> Cache();

// Makes persistent fake-IP pools keep their buckets in Cache().
void InstallFakeIpStore();

}  // namespace zarvo::cachefile
