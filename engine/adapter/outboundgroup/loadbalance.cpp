#include <libpsl.h>

#include <chrono>

#include "engine/adapter/outboundgroup/groups.h"
#include "engine/common/maphash/maphash.h"

namespace zarvo::outboundgroup {

namespace {

// The public-suffix list: the system's current copy when there is one,
// else the one built into the library.
const psl_ctx_t* Psl() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

uint64_t Seed() {
  static const uint64_t seed = maphash::MakeSeed().s;
  return seed;
}

uint64_t HashOf(std::string_view s) { return maphash::detail::HashBytes(Seed(), s.data(), s.size()); }

// The key of getKey without building a text: host as written when it is an
// IP, its registrable domain, else the destination IP.
struct KeyView {
  std::string_view view;
  std::string own;  // holds an IP text
};

void FillKey(const Metadata* m, KeyView& k) {
  k.view = {};
  if (!m) return;
  if (!m->Host.empty()) {
    // Only a text made of digits, dots, colons and hex letters can be an
    // address; names skip the parse (and its error value).
    bool maybeIP = m->Host.find_first_not_of("0123456789abcdefABCDEF.:%") == std::string::npos;
    if (maybeIP && netip::ParseAddr(m->Host)) {
      k.view = m->Host;
      return;
    }
    if (auto* psl = Psl())
      if (const char* d = psl_registrable_domain(psl, m->Host.c_str())) {
        k.view = d;
        return;
      }
  }
  if (m->DstIP.IsValid()) {
    k.own = m->DstIP.ToString();
    k.view = k.own;
  }
}

using KeyHash = uint64_t (*)(const Metadata*);

uint64_t HashKey(const Metadata* m) {
  KeyView k;
  FillKey(m, k);
  return HashOf(k.view);
}

uint64_t HashKeyWithSrcAndDst(const Metadata* m) { return HashOf(getKeyWithSrcAndDst(m)); }

uint64_t HashUserOr(const Metadata* m, KeyHash inner) {
  if (m && !m->InUser.empty()) return HashOf(m->InUser);
  return inner(m);
}

uint64_t HashKeyInUser(const Metadata* m) { return HashUserOr(m, HashKey); }
uint64_t HashKeyWithSrcAndDstInUser(const Metadata* m) { return HashUserOr(m, HashKeyWithSrcAndDst); }

LoadBalance::Strategy ConsistentHashing(KeyHash key, std::string url) {
  return [key, url](const std::vector<ProxyPtr>& members, const Metadata* m, bool) -> ProxyPtr {
    uint64_t h = key(m);
    auto n = static_cast<int32_t>(members.size());
    for (int i = 0; i < 5; ++i, ++h) {
      auto& p = members[jumpHash(h, n)];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (auto& p : members)
      if (p->AliveForTestUrl(url)) return p;
    return members.front();
  };
}

LoadBalance::Strategy RoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    size_t idx = 0;
  };
  auto st = std::make_shared<State>();
  return [st, url](const std::vector<ProxyPtr>& members, const Metadata*, bool touch) -> ProxyPtr {
    std::lock_guard lk(st->mu);
    size_t n = members.size();
    for (size_t k = 0; k < n; ++k) {
      size_t i = (st->idx + k) % n;
      if (members[i]->AliveForTestUrl(url)) {
        if (touch) st->idx = (st->idx + k + 1) % n;
        return members[i];
      }
    }
    if (touch) st->idx = st->idx % n;
    return members.front();
  };
}

uint64_t NowNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

LoadBalance::Strategy StickySessions(KeyHash key, std::string url) {
  auto cache = std::make_shared<lru::LruCache<uint64_t, int>>(lru::WithSize(1000), lru::WithAge(600));
  return [cache, key, url](const std::vector<ProxyPtr>& members, const Metadata* m, bool) -> ProxyPtr {
    uint64_t h = key(m);
    auto n = static_cast<int32_t>(members.size());
    auto cached = cache->Get(h);
    int idx;
    if (!cached || *cached >= n)
      idx = static_cast<int>(jumpHash(h + NowNanos(), n));
    else
      idx = *cached;
    for (int i = 0; i < 4; ++i) {
      auto& p = members[idx];
      if (p->AliveForTestUrl(url)) {
        if (!cached || *cached != idx) cache->Set(h, idx);
        return p;
      }
      idx = static_cast<int>(jumpHash(h + NowNanos(), n));
    }
    cache->Set(h, 0);
    return members.front();
  };
}

}  // namespace

uint32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = -1, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<uint32_t>(b);
}

std::string getKey(const Metadata* metadata) {
  KeyView k;
  FillKey(metadata, k);
  return std::string(k.view);
}

std::string getKeyWithSrcAndDst(const Metadata* metadata) {
  std::string src = metadata && metadata->SrcIP.IsValid() ? metadata->SrcIP.ToString() : std::string();
  return src + getKey(metadata);
}

const Error& ErrUnsupportedHashKey() {
  static const Error e("unsupported hash-key");
  return e;
}

const Error& ErrUnsupportedStrategy() {
  static const Error e("unsupported strategy");
  return e;
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(std::string strategy, std::string hashKey, ProxyPtr emptyFallback,
                                                    std::vector<ProxyProviderPtr> providers,
                                                    const GroupCommonOption& option) {
  if (!hashKey.empty() && hashKey != "in-user") return Fail(Errorf("{}: {}", ErrUnsupportedHashKey(), hashKey));
  bool inUser = hashKey == "in-user";
  auto opt =
      detail::BaseFrom(option, constant::AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers));
  const std::string& url = opt.TestURL;
  LoadBalance::Strategy fn;
  if (strategy.empty() || strategy == "consistent-hashing") {
    fn = ConsistentHashing(inUser ? HashKeyInUser : HashKey, url);
  } else if (strategy == "round-robin") {
    if (!hashKey.empty()) return Fail(Errorf("{}: round-robin does not hash", ErrUnsupportedHashKey()));
    fn = RoundRobin(url);
  } else if (strategy == "sticky-sessions") {
    fn = StickySessions(inUser ? HashKeyWithSrcAndDstInUser : HashKeyWithSrcAndDst, url);
  } else {
    return Fail(Errorf("{}: {}", ErrUnsupportedStrategy(), strategy));
  }
  auto g = detail::Make<LoadBalance>(opt);
  if (!g) return g;
  (*g)->strategyFn_ = std::move(fn);
  return g;
}

ProxyPtr LoadBalance::pick(const Metadata* metadata, bool touch) const {
  if (!metadata) return nullptr;
  auto members = membersOrFallbackShared(touch);
  return strategyFn_(*members, metadata, touch);
}

void LoadBalance::addJSON(value::Mapping& m) const { addTestJSON(m); }

}  // namespace zarvo::outboundgroup
