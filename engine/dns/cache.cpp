/*
 * Keeps DNS answers packed in wire form under the text of their question, and turns messages into
 * addresses, log text and empty replies. PutMsgToCache strips OPT records, derives a lifetime from
 * the TTLs and stores through the Cache interface; GetMsgFromCache unpacks a fresh Msg and hands
 * its expiry on unchecked, so a hit may be stale. NewCache picks between an adapter over the ARC
 * cache and a compact LRU, which guards its hash table and recency list with one mutex. Lifetimes
 * start from Now(), which a test clock can replace.
 */
#include "engine/dns/cache.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/common/arc/arc.h"
#include "engine/component/ech/echparser/echparser.h"
#include "engine/log/log.h"

namespace zarvo::dns {

namespace {

std::mutex clock_mu;
std::function<TimePoint()>& ClockFn() {
  static std::function<TimePoint()> fn;
  return fn;
}
// Lets Now() skip clock_mu while no replacement is set. It is only a hint: the function itself is
// read and tested under clock_mu.
std::atomic<bool> clock_set{false};

// Entries are held packed: a single-address answer costs a few dozen bytes
// instead of a tree of strings, and every read is a private copy anyway.
using Blob = std::vector<uint8_t>;

std::optional<Blob> PackForCache(const Msg& msg) {
  auto wire = dnsmsg::PackWith(msg, true);
  if (!wire) return std::nullopt;
  // The blob may stay cached for long, so spare capacity left from packing is given back.
  wire->shrink_to_fit();
  return std::move(*wire);
}

// Adapts a cache of byte vectors to Cache, packing on the way in and unpacking on the way out. It
// adds no lock of its own, so concurrent calls rest on Impl's.
template <class Impl>
class BlobCache final : public Cache {
 public:
  template <class... Opts>
  explicit BlobCache(Opts&&... opts) : c_(std::forward<Opts>(opts)...) {}

  void Clear() override { c_.Clear(); }

  std::optional<std::pair<Msg, TimePoint>> GetWithExpire(const std::string& key) override {
    auto hit = c_.GetWithExpire(key);
    if (!hit) return std::nullopt;
    auto msg = dnsmsg::Unpack(hit->first);
    if (!msg) return std::nullopt;
    return std::pair<Msg, TimePoint>(std::move(*msg), hit->second);
  }

  void SetWithExpire(const std::string& key, const Msg& msg, TimePoint expiry) override {
    auto blob = PackForCache(msg);
    // A message that cannot be packed is not stored, and an entry already under key stays.
    if (!blob) return;
    c_.SetWithExpire(key, std::move(*blob), expiry);
  }

  size_t Len() override { return static_cast<size_t>(c_.Len()); }

  std::optional<std::pair<size_t, TimePoint>> CopyPacked(std::string_view key,
                                                         std::span<uint8_t> out) override {
    auto hit = c_.GetWithExpire(std::string(key));
    if (!hit || hit->first.size() > out.size()) return std::nullopt;
    std::copy(hit->first.begin(), hit->first.end(), out.begin());
    return std::pair<size_t, TimePoint>(hit->first.size(), hit->second);
  }

 private:
  Impl c_;
};

// The LRU kind: one allocation per entry holding links, key and packed
// answer together, and an open hash table of pointers. A cached
// single-address answer costs well under 200 bytes this way (a general
// LRU keeps the key twice and three allocations per entry). Expired
// entries stay until capacity evicts them.
class CompactLru final : public Cache {
 public:
  // capacity 0: unbounded.
  explicit CompactLru(size_t capacity) : cap_(capacity ? capacity : SIZE_MAX) {
    // Bucket() masks with size - 1, so the size must stay a power of two: 16 here, then doubled by
    // Insert through Rehash.
    buckets_.assign(16, nullptr);
    // head_ is the sentinel of a circular list: head_.next is the least recently used entry,
    // head_.prev the most recent. Linked to itself it is an empty list, so Unlink and PushBack
    // need no null checks.
    head_.prev = head_.next = &head_;
  }
  ~CompactLru() override { FreeAll(); }

  void Clear() override {
    std::lock_guard lk(mu_);
    FreeAll();
  }

  std::optional<std::pair<Msg, TimePoint>> GetWithExpire(const std::string& key) override {
    Blob blob;
    int64_t expires = 0;
    {
      std::lock_guard lk(mu_);
      Node* n = Find(key, std::hash<std::string_view>()(key));
      if (!n) return std::nullopt;
      // Moving to the back marks the entry used; its hash chain and len_ are untouched.
      Unlink(n);
      PushBack(n);
      blob.assign(n->Value(), n->Value() + n->vlen);
      expires = n->expires;
    }
    // Unpacking works on the private copy after the lock is released, so parsing does not hold up
    // other threads.
    auto msg = dnsmsg::Unpack(blob);
    if (!msg) return std::nullopt;
    return std::pair<Msg, TimePoint>(std::move(*msg), TimePoint(std::chrono::seconds(expires)));
  }

  void SetWithExpire(const std::string& key, const Msg& msg, TimePoint expiry) override {
    auto blob = dnsmsg::PackWith(msg, true);
    // Node keeps both lengths in 16 bits, so a longer key or answer would be cut short. Returning
    // here leaves an older entry for key in place.
    if (!blob || blob->size() > 0xffff || key.size() > 0xffff) return;
    const size_t h = std::hash<std::string_view>()(key);
    // The expiry is rounded down to whole seconds, so an entry never claims to live longer than
    // asked: 100.9 s is kept as 100. The node is built before locking to keep allocation out of
    // the critical section.
    Node* fresh = Node::Make(key, *blob, h, std::chrono::floor<std::chrono::seconds>(expiry.time_since_epoch()).count());
    // Nodes taken out under the lock are freed after it. Replacing a key leaves len_ as it was, so
    // one call fills at most one of the two slots.
    Node* drop[2] = {nullptr, nullptr};
    {
      std::lock_guard lk(mu_);
      if (Node* old = Find(key, h)) {
        Remove(old);
        drop[0] = old;
      }
      Insert(fresh);
      // One insertion can exceed the limit by one at most, so a single eviction is enough. With
      // cap_ 2, a third key makes len_ 3 and the front entry goes; the new one is at the back and
      // cap_ is at least 1, so it is never the one evicted.
      if (len_ > cap_) {
        Node* lru = head_.next;
        Remove(lru);
        drop[1] = lru;
      }
    }
    for (Node* n : drop) Node::Free(n);
  }

  size_t Len() override {
    std::lock_guard lk(mu_);
    return len_;
  }

  // No allocation: the cache-hit answer path copies straight into its
  // reply buffer.
  std::optional<std::pair<size_t, TimePoint>> CopyPacked(std::string_view key,
                                                         std::span<uint8_t> out) override {
    // Held through the copy, since another thread's SetWithExpire or Clear could otherwise free
    // the node while it is read.
    std::lock_guard lk(mu_);
    Node* n = Find(key, std::hash<std::string_view>()(key));
    if (!n) return std::nullopt;
    Unlink(n);
    PushBack(n);
    // Tested after the move to the back, so an answer too large for out still counts as used.
    if (n->vlen > out.size()) return std::nullopt;
    std::memcpy(out.data(), n->Value(), n->vlen);
    return std::pair<size_t, TimePoint>(n->vlen, TimePoint(std::chrono::seconds(n->expires)));
  }

 private:
  // Header of a single block: the key bytes follow it directly, then the packed answer. With a
  // 48-byte header, a 20-byte key and a 60-byte answer take 128 bytes. The key has no terminator,
  // so klen must go with it.
  struct Node {
    Node* prev = nullptr;
    Node* next = nullptr;
    Node* chain = nullptr;
    size_t hash = 0;
    int64_t expires = 0;
    uint16_t klen = 0, vlen = 0;

    const char* Key() const { return reinterpret_cast<const char*>(this + 1); }
    const uint8_t* Value() const { return reinterpret_cast<const uint8_t*>(Key() + klen); }

    static Node* Make(std::string_view key, const Blob& value, size_t hash, int64_t expires) {
      void* mem = ::operator new(sizeof(Node) + key.size() + value.size());
      Node* n = new (mem) Node;
      n->hash = hash;
      n->expires = expires;
      n->klen = static_cast<uint16_t>(key.size());
      n->vlen = static_cast<uint16_t>(value.size());
      char* p = reinterpret_cast<char*>(n + 1);
      std::memcpy(p, key.data(), key.size());
      if (!value.empty()) std::memcpy(p + key.size(), value.data(), value.size());
      return n;
    }
    // Mirrors Make: placement new over raw storage needs an explicit destructor call, then the
    // matching operator delete. Null is accepted because SetWithExpire passes unfilled slots.
    static void Free(Node* n) {
      if (!n) return;
      n->~Node();
      ::operator delete(n);
    }
  };

  Node*& Bucket(size_t h) { return buckets_[h & (buckets_.size() - 1)]; }

  // Needs mu_ held, and h from the same std::hash<std::string_view> that filled Node::hash.
  // Comparing hashes first spares most key comparisons within a chain.
  Node* Find(std::string_view key, size_t h) {
    for (Node* n = Bucket(h); n; n = n->chain)
      if (n->hash == h && std::string_view(n->Key(), n->klen) == key) return n;
    return nullptr;
  }
  void Unlink(Node* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
  }
  void PushBack(Node* n) {  // most recently used at the back
    n->prev = head_.prev;
    n->next = &head_;
    head_.prev->next = n;
    head_.prev = n;
  }
  void Insert(Node* n) {
    // Keeps the average chain at one entry or less: the 17th insertion grows 16 buckets to 32. It
    // must come before Bucket(), as Rehash replaces the vector the reference would point into.
    if (len_ >= buckets_.size()) Rehash(buckets_.size() * 2);
    Node*& b = Bucket(n->hash);
    n->chain = b;
    b = n;
    PushBack(n);
    ++len_;
  }
  // Takes the node out of its chain and the list without freeing it; the caller then owns it.
  // Walking pointers to links treats the first node of a chain like any other.
  void Remove(Node* n) {
    for (Node** p = &Bucket(n->hash); *p; p = &(*p)->chain) {
      if (*p == n) {
        *p = n->chain;
        break;
      }
    }
    Unlink(n);
    --len_;
  }
  void Rehash(size_t n) {
    std::vector<Node*> old(n, nullptr);
    // After the swap Bucket() addresses the new table while old still holds the chains to move.
    // The stored hash places each node: 0x35 sits in bucket 5 of 16 and in bucket 21 of 32.
    old.swap(buckets_);
    for (Node* head : old) {
      while (head) {
        Node* next = head->chain;
        Node*& b = Bucket(head->hash);
        head->chain = b;
        b = head;
        head = next;
      }
    }
  }
  // Walks the recency list, which holds every entry, then resets list, table and count together so
  // the cache is usable again. Clear calls it under mu_; the destructor has no other users to
  // exclude.
  void FreeAll() {
    for (Node* n = head_.next; n != &head_;) {
      Node* next = n->next;
      Node::Free(n);
      n = next;
    }
    head_.prev = head_.next = &head_;
    std::fill(buckets_.begin(), buckets_.end(), nullptr);
    len_ = 0;
  }

  const size_t cap_;
  std::mutex mu_;
  std::vector<Node*> buckets_;
  Node head_;
  size_t len_ = 0;
};

}  // namespace

std::optional<std::pair<size_t, TimePoint>> Cache::CopyPacked(std::string_view, std::span<uint8_t>) {
  return std::nullopt;
}

TimePoint Now() {
  if (clock_set.load(std::memory_order_acquire)) {
    std::lock_guard lk(clock_mu);
    // Tested again because the clock may have been removed since the flag was read. It runs under
    // clock_mu, so a replacement clock must not call Now() or SetClockForTesting itself.
    if (ClockFn()) return ClockFn()();
  }
  return std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<TimePoint()> clock) {
  std::lock_guard lk(clock_mu);
  clock_set.store(static_cast<bool>(clock), std::memory_order_release);
  ClockFn() = std::move(clock);
}

CachePtr NewCache(std::string_view algorithm, int64_t size) {
  if (size == 0) size = 4096;
  if (algorithm == "arc") return std::make_shared<BlobCache<arc::ARC<std::string, Blob>>>(arc::WithSize(size));
  return std::make_shared<CompactLru>(size < 0 ? 0 : static_cast<size_t>(size));  // negative: unbounded
}

std::string QuestionKey(const dnsmsg::Question& q) { return q.String(); }

std::optional<CachedMsg> GetMsgFromCache(Cache& c, const dnsmsg::Question& q) {
  auto hit = c.GetWithExpire(QuestionKey(q));
  if (!hit) return std::nullopt;
  return CachedMsg{std::move(hit->first), hit->second};
}

void PutMsgToCache(Cache& c, const dnsmsg::Question& q, const Msg& msg) {
  if (q.qtype == dnsmsg::TypeTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  Msg copy = msg;
  // Must precede the TTL scan: an OPT record uses its TTL field for flags and the extended code,
  // which would spoil the minimum.
  dnsmsg::StripOPT(copy);
  uint32_t ttl = 0;
  if (copy.rcode == dnsmsg::RcodeServerFailure) {
    ttl = 5;
  } else {
    // Separates "no record seen" from a real TTL of 0; without it the minimum would stay at the
    // initial 0. TTLs of 300, 60 and 120 give 60.
    bool any = false;
    for (const auto* sec : {&copy.answer, &copy.ns, &copy.extra}) {
      for (const auto& rr : *sec) {
        ttl = any ? std::min(ttl, rr.ttl) : rr.ttl;
        any = true;
      }
    }
  }
  // Also reached by an answer without any records, which therefore is not cached unless it is a
  // SERVFAIL.
  if (ttl == 0) return;
  c.SetWithExpire(QuestionKey(q), copy, Now() + std::chrono::seconds(ttl));
}

bool IsIPRequest(const dnsmsg::Question& q) {
  return q.qclass == dnsmsg::ClassINET &&
         (q.qtype == dnsmsg::TypeA || q.qtype == dnsmsg::TypeAAAA || q.qtype == dnsmsg::TypeCNAME);
}

std::vector<netip::Addr> MsgToIP(const Msg& msg) {
  std::vector<netip::Addr> out;
  for (const auto& rr : msg.answer) {
    if (const auto* a = rr.As<dnsmsg::A>()) {
      if (a->addr.IsValid()) out.push_back(a->addr.Unmap());
    } else if (const auto* a6 = rr.As<dnsmsg::AAAA>()) {
      if (a6->addr.IsValid()) out.push_back(a6->addr.Unmap());
    }
  }
  return out;
}

std::string MsgToHTTPSRRInfo(const Msg& msg) {
  // The first non-empty ALPN list and the first ECH list that parses to at least one config win,
  // across all HTTPS records. For the hints only their presence is kept, not the addresses.
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> publicName;
  bool v4 = false, v6 = false;
  for (const auto& rr : msg.answer) {
    const auto* h = rr.As<dnsmsg::HTTPS>();
    if (!h) continue;
    for (const auto& kv : h->value) {
      if (const auto* a = std::get_if<dnsmsg::SvcbAlpn>(&kv)) {
        if (!alpn && !a->alpn.empty()) alpn = a->alpn;
      } else if (const auto* e = std::get_if<dnsmsg::SvcbECHConfig>(&kv)) {
        if (publicName) continue;
        auto list = echparser::ParseECHConfigList(e->ech);
        if (list && !list->empty())
          publicName = std::string((*list)[0].PublicName.begin(), (*list)[0].PublicName.end());
      } else if (const auto* h4 = std::get_if<dnsmsg::SvcbIPv4Hint>(&kv)) {
        v4 = v4 || !h4->hint.empty();
      } else if (const auto* h6 = std::get_if<dnsmsg::SvcbIPv6Hint>(&kv)) {
        v6 = v6 || !h6->hint.empty();
      }
    }
  }
  std::vector<std::string> parts;
  if (alpn) {
    std::string s = "alpn:";
    for (size_t i = 0; i < alpn->size(); ++i) s += (i ? "," : "") + (*alpn)[i];
    parts.push_back(std::move(s));
  }
  if (publicName) parts.push_back("pn:" + *publicName);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string MsgToLogString(const Msg& msg) {
  std::string type;
  uint16_t qtype = dnsmsg::TypeNone;
  if (!msg.question.empty()) {
    qtype = msg.question[0].qtype;
    type = dnsmsg::TypeToString(qtype);
  }
  std::string out = "[";
  if (qtype == dnsmsg::TypeHTTPS) {
    out.append(MsgToHTTPSRRInfo(msg));
  } else {
    bool first = true;
    for (const auto& ip : MsgToIP(msg)) {
      if (!first) out.push_back(' ');
      out.append(ip.ToString());
      first = false;
    }
  }
  out.append("] ");
  out.append(type);
  return out;
}

Msg HandleMsgWithEmptyAnswer(const Msg& request) {
  Msg m;
  m.id = request.id;
  m.response = true;
  m.opcode = request.opcode;
  // The RD and CD bits are echoed for standard queries only; for other opcodes they keep their
  // defaults.
  if (request.opcode == dnsmsg::OpcodeQuery) {
    m.recursion_desired = request.recursion_desired;
    m.checking_disabled = request.checking_disabled;
  }
  m.rcode = dnsmsg::RcodeSuccess;
  if (!request.question.empty()) m.question.push_back(request.question[0]);
  m.authoritative = true;
  m.recursion_available = true;
  return m;
}

// The result points into the caller's storage and must not outlive it. "example.com.." gives
// "example.com", and "." gives an empty view.
std::string_view TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace zarvo::dns
