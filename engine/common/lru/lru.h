// A bounded key-value cache that keeps its entries in recency order, evicts
// the least recently used entry past a size limit and can give every entry an
// expiry in whole Unix seconds. Expiry is enforced lazily (on lookups and after
// stores); there is no background task.
//
// Two expiry regimes, chosen by the options:
//   - enforcing: WithAge above 0 and WithStale off. Expired entries are
//     dropped when a lookup meets them and swept from the oldest end after
//     every store and after every lookup that met an expired entry;
//   - non-enforcing: no age, or WithStale(true). Nothing is dropped for age;
//     GetWithExpire reports the stored expiry and the caller decides (the DNS
//     answer cache serves stale answers this way).
//
// Every public call holds the cache's one mutex for its whole duration, so
// each call is atomic. Functions handed to the cache (Compute's function,
// GetOrStore's constructor, the eviction callback) run under that lock and
// must not call the same cache.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zarvo::lru {

using TimePoint = std::chrono::system_clock::time_point;
// The clock the cache reads "now" from; injectable so tests need no sleeps.
using Clock = std::function<TimePoint()>;

// Options, applied in order by the constructor.
struct WithAge {
  explicit WithAge(int64_t seconds) : seconds(seconds) {}
  int64_t seconds;
};
struct WithSize {
  explicit WithSize(int64_t size) : size(size) {}
  int64_t size;
};
struct WithUpdateAgeOnGet {};
struct WithStale {
  explicit WithStale(bool stale) : stale(stale) {}
  bool stale;
};
struct WithClock {
  explicit WithClock(Clock clock) : clock(std::move(clock)) {}
  Clock clock;
};
// Called with the key and value of every entry removed by size eviction,
// expiry, Delete or Compute's delete (not by Clear or CloneTo), under the lock.
template <class F>
struct WithEvict {
  explicit WithEvict(F f) : fn(std::move(f)) {}
  F fn;
};

namespace detail {
inline int64_t ToUnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline TimePoint FromUnixSeconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }
}  // namespace detail

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  using EvictCallback = std::function<void(const K&, const V&)>;

  template <class... Opts>
  explicit LruCache(Opts&&... opts) {
    Reset();
    (Apply(std::forward<Opts>(opts)), ...);
  }

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Drops every entry; the options stay. No eviction callback is called.
  void Clear() {
    List old_list;
    Index old_index;
    {
      std::lock_guard lk(mu_);
      lru_.swap(old_list);
      cache_.swap(old_index);
    }
    // The old entries are destroyed outside the lock.
  }

  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mu_);
    auto it = GetLocked(key);
    if (!it) return std::nullopt;
    return (*it)->value;
  }

  // The value and its expiry at that whole second (the Unix epoch for an
  // entry stored by Set while aging is off).
  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lk(mu_);
    auto it = GetLocked(key);
    if (!it) return std::nullopt;
    return std::pair<V, TimePoint>((*it)->value, detail::FromUnixSeconds((*it)->expires));
  }

  // The present value and true, or the constructor's result (stored) and false.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& constructor) {
    std::lock_guard lk(mu_);
    if (auto it = GetLocked(key)) return {(*it)->value, true};
    V v = std::forward<F>(constructor)();
    SetLocked(key, v);
    return {std::move(v), false};
  }

  // Presence in the index only: no expiry check, no recency change, no sweep.
  bool Exist(const K& key) {
    std::lock_guard lk(mu_);
    return cache_.contains(key);
  }

  void Set(const K& key, V value) {
    std::lock_guard lk(mu_);
    SetLocked(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lk(mu_);
    SetWithExpireLocked(key, std::move(value), detail::ToUnixSeconds(expires));
  }

  // Replaces the target's contents by this cache's entries in the same order,
  // with their expiry times. Nothing is evicted or swept, even past the
  // target's size limit. Locks this cache first, then the target.
  void CloneTo(LruCache& target) {
    if (&target == this) return;  // both locks would be the same mutex
    std::lock_guard lk(mu_);
    List old_list;
    Index old_index;
    {
      std::lock_guard tlk(target.mu_);
      target.lru_.swap(old_list);
      target.cache_.swap(old_index);
      for (const Entry& e : lru_) {
        target.lru_.push_back(e);
        target.cache_.emplace(e.key, std::prev(target.lru_.end()));
      }
    }
  }

  void Delete(const K& key) {
    std::lock_guard lk(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end()) DeleteElement(it->second);
  }

  // Read-modify-write as one step. fn(old value, loaded) returns (new value,
  // delete). Returns (new value, true) when a value was kept, else
  // (zero value, false).
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lk(mu_);
    auto found = GetLocked(key);
    std::pair<V, bool> r =
        found ? std::forward<F>(fn)(std::as_const((*found)->value), true) : std::forward<F>(fn)(V{}, false);
    if (r.second) {
      if (found) DeleteElement(*found);
      return {V{}, false};
    }
    SetLocked(key, r.first);
    return {std::move(r.first), true};
  }

  // Number of entries, expired ones included (they leave lazily).
  size_t Len() {
    std::lock_guard lk(mu_);
    return lru_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    int64_t expires;  // whole Unix seconds; 0 when stored by Set without aging
  };
  using List = std::list<Entry>;  // front = least recently used
  using Index = std::unordered_map<K, typename List::iterator, Hash, Eq>;

  void Reset() {
    lru_ = List();
    cache_ = Index();
  }

  void Apply(const WithAge& o) { max_age_ = o.seconds; }
  void Apply(const WithSize& o) { max_size_ = o.size; }
  void Apply(const WithUpdateAgeOnGet&) { update_age_on_get_ = true; }
  void Apply(const WithStale& o) { stale_return_ = o.stale; }
  void Apply(WithClock o) { clock_ = std::move(o.clock); }
  template <class F>
  void Apply(WithEvict<F> o) {
    on_evict_ = std::move(o.fn);
  }

  bool Enforcing() const { return max_age_ > 0 && !stale_return_; }
  int64_t Now() const { return detail::ToUnixSeconds(clock_ ? clock_() : std::chrono::system_clock::now()); }

  std::optional<typename List::iterator> GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    auto el = it->second;
    if (Enforcing() && Now() >= el->expires) {
      DeleteElement(el);
      MaybeDeleteOldest();
      return std::nullopt;
    }
    lru_.splice(lru_.end(), lru_, el);
    if (max_age_ > 0 && update_age_on_get_) el->expires = Now() + max_age_;
    return el;
  }

  void SetLocked(const K& key, V value) {
    int64_t expires = max_age_ > 0 ? Now() + max_age_ : 0;
    SetWithExpireLocked(key, std::move(value), expires);
  }

  void SetWithExpireLocked(const K& key, V value, int64_t expires) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      auto el = it->second;
      lru_.splice(lru_.end(), lru_, el);
      el->value = std::move(value);
      el->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      cache_.emplace(key, std::prev(lru_.end()));
      // One eviction per new key, never the entry just added.
      if (max_size_ > 0 && static_cast<int64_t>(lru_.size()) > max_size_) DeleteElement(lru_.begin());
    }
    MaybeDeleteOldest();
  }

  // Sweeps expired entries from the oldest end; stops at the first live one.
  void MaybeDeleteOldest() {
    if (!Enforcing()) return;
    int64_t now = Now();
    while (!lru_.empty() && now >= lru_.front().expires) DeleteElement(lru_.begin());
  }

  void DeleteElement(typename List::iterator el) {
    cache_.erase(el->key);
    if (on_evict_) {
      Entry e = std::move(*el);
      lru_.erase(el);
      on_evict_(e.key, e.value);
    } else {
      lru_.erase(el);
    }
  }

  int64_t max_age_ = 0;
  int64_t max_size_ = 0;
  std::mutex mu_;
  Index cache_;
  List lru_;
  bool update_age_on_get_ = false;
  bool stale_return_ = false;
  EvictCallback on_evict_;
  Clock clock_;
};

// Go-style constructor: New<K, V>(WithSize(128), WithAge(600)).
template <class K, class V, class... Opts>
std::unique_ptr<LruCache<K, V>> New(Opts&&... opts) {
  return std::make_unique<LruCache<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace zarvo::lru
