// A bounded key-value cache driven by the adaptive replacement cache algorithm
// (ARC): a list of entries requested once (t1) is balanced against a list of
// entries requested repeatedly (t2); keys pushed out of them are remembered as
// ghosts (b1, b2), and a request for a ghost moves the target size p between
// the two lists.
//
// Every entry carries an expiry in whole Unix seconds that the cache stores and
// reports but never enforces: the caller decides what an expired entry is worth.
// Clear, GetWithExpire and SetWithExpire have the same arguments and results as
// those of lru::LruCache, so the DNS answer cache can hold either.
//
// One mutex per cache, held for the whole of every public call. No user
// function runs under it.
//
// Capacity: a negative capacity never evicts (the cache grows without bound);
// a capacity of 0 has room for nothing, so stores into it are dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarvo::arc {

using TimePoint = std::chrono::system_clock::time_point;

struct WithSize {
  explicit WithSize(int64_t size) : size(size) {}
  int64_t size;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ARC {
 public:
  template <class... Opts>
  explicit ARC(Opts&&... opts) {
    ClearLocked();
    (Apply(std::forward<Opts>(opts)), ...);
  }

  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  // Empties all lists and resets p; the capacity stays.
  void Clear() {
    std::lock_guard lk(mutex_);
    ClearLocked();
  }

  std::optional<V> Get(const K& key) {
    std::lock_guard lk(mutex_);
    Entry* e = GetLocked(key);
    if (e == nullptr || e->ghost) return std::nullopt;
    return e->value;
  }

  // The value and its stored expiry, which is not compared with the clock.
  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lk(mutex_);
    Entry* e = GetLocked(key);
    if (e == nullptr || e->ghost) return std::nullopt;
    return std::pair<V, TimePoint>(e->value, TimePoint(std::chrono::seconds(e->expires)));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    int64_t secs = std::chrono::floor<std::chrono::seconds>(expires.time_since_epoch()).count();
    std::lock_guard lk(mutex_);
    SetWithExpireLocked(key, std::move(value), secs);
  }

  // Live entries only; ghosts are not counted.
  int64_t Len() {
    std::lock_guard lk(mutex_);
    return len_;
  }

  // The state of the algorithm, for tests and diagnostics: p and the keys of
  // each list from the most recently placed to the least.
  struct State {
    int64_t p = 0;
    std::vector<K> t1, t2, b1, b2;
  };
  State Inspect() {
    std::lock_guard lk(mutex_);
    State s;
    s.p = p_;
    auto keys = [](const List& l) {
      std::vector<K> out;
      for (const Node* n : l) out.push_back(n->first);
      return out;
    };
    s.t1 = keys(t1_);
    s.t2 = keys(t2_);
    s.b1 = keys(b1_);
    s.b2 = keys(b2_);
    return s;
  }

 private:
  struct Entry;
  using Index = std::unordered_map<K, Entry, Hash, Eq>;
  using Node = typename Index::value_type;  // stable address across rehashes
  using List = std::list<Node*>;            // front = most recently placed

  struct Entry {
    V value{};
    List* ll = nullptr;
    typename List::iterator el{};
    bool ghost = false;
    int64_t expires = 0;
  };

  void Apply(const WithSize& o) { c_ = o.size; }

  void ClearLocked() {
    p_ = 0;
    t1_.clear();
    t2_.clear();
    b1_.clear();
    b2_.clear();
    cache_.clear();
    len_ = 0;
  }

  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Req(&*it);
    return &it->second;
  }

  void SetWithExpireLocked(const K& key, V value, int64_t expires) {
    if (c_ == 0) return;
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      Entry& e = it->second;
      if (e.ghost) ++len_;
      e.value = std::move(value);
      e.ghost = false;
      e.expires = expires;
      Req(&*it);
      return;
    }
    ++len_;
    // Entered in the index first (nodes are stable) so the lists can refer
    // to it; nothing in Req looks the new key up.
    auto [nit, ok] = cache_.try_emplace(key);
    nit->second.value = std::move(value);
    nit->second.expires = expires;
    Req(&*nit);
  }

  static int64_t Size(const List& l) { return static_cast<int64_t>(l.size()); }

  void Req(Node* x) {
    Entry& e = x->second;
    if (e.ll == &t1_ || e.ll == &t2_) {
      SetMRU(x, t2_);
    } else if (e.ll == &b1_) {
      int64_t d = Size(b1_) < Size(b2_) ? Size(b2_) / Size(b1_) : 1;
      p_ = std::min(p_ + d, c_);
      Replace(x);
      SetMRU(x, t2_);
    } else if (e.ll == &b2_) {
      int64_t d = Size(b2_) < Size(b1_) ? Size(b1_) / Size(b2_) : 1;
      p_ = std::max(p_ - d, int64_t{0});
      Replace(x);
      SetMRU(x, t2_);
    } else if (Size(t1_) + Size(b1_) == c_) {
      if (Size(t1_) < c_) {
        DelLRU(b1_);
        Replace(x);
      } else {
        DelLRU(t1_);
      }
      SetMRU(x, t1_);
    } else if (Size(t1_) + Size(b1_) < c_) {
      int64_t total = Size(t1_) + Size(t2_) + Size(b1_) + Size(b2_);
      if (total >= c_) {
        if (total == 2 * c_) DelLRU(b2_);
        Replace(x);
      }
      SetMRU(x, t1_);
    } else {
      SetMRU(x, t1_);  // only with a negative capacity
    }
  }

  // Pushes one entry out of t1 or t2 into its ghost list.
  void Replace(Node* x) {
    List* from;
    List* to;
    if (!t1_.empty() && (Size(t1_) > p_ || (x->second.ll == &b2_ && Size(t1_) == p_))) {
      from = &t1_;
      to = &b1_;
    } else {
      from = &t2_;
      to = &b2_;
    }
    if (from->empty()) return;  // nothing live to push out
    Node* old = from->back();
    Entry& oe = old->second;
    if (!oe.ghost) {
      --len_;
      oe.ghost = true;
    }
    oe.value = V{};
    SetMRU(old, *to);
  }

  // Forgets the entry at the back of the list entirely.
  void DelLRU(List& l) {
    if (l.empty()) return;
    Node* n = l.back();
    l.pop_back();
    if (!n->second.ghost) --len_;
    cache_.erase(n->first);
  }

  void SetMRU(Node* n, List& l) {
    Entry& e = n->second;
    if (e.ll != nullptr) {
      if (e.ll == &l) {
        l.splice(l.begin(), l, e.el);
        return;
      }
      e.ll->erase(e.el);
    }
    l.push_front(n);
    e.ll = &l;
    e.el = l.begin();
  }

  int64_t p_ = 0;
  int64_t c_ = 0;
  List t1_, b1_, t2_, b2_;
  std::mutex mutex_;
  int64_t len_ = 0;
  Index cache_;
};

template <class K, class V, class... Opts>
std::unique_ptr<ARC<K, V>> New(Opts&&... opts) {
  return std::make_unique<ARC<K, V>>(std::forward<Opts>(opts)...);
}

}  // namespace zarvo::arc
