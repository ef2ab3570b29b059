#include "engine/component/fakeip/fakeip.h"

#include <algorithm>


namespace zarvo::fakeip {

const Error& ErrInvalidIPNet() {
  static const Error e("ipnet don't have valid ip");
  return e;
}

std::string_view BucketName(const netip::Prefix& prefix) { return prefix.addr().Is6() ? "fakeip6" : "fakeip"; }

namespace {

// The prefix's last address: every host bit set.
netip::Addr LastOf(const netip::Prefix& masked) {
  std::array<uint8_t, 16> b = masked.addr().As16();
  int width = masked.addr().BitLen();
  int lo = 16 - width / 8;
  for (int bit = masked.bits(); bit < width; ++bit) {
    b[static_cast<size_t>(lo + bit / 8)] |= static_cast<uint8_t>(0x80u >> (bit % 8));
  }
  if (masked.addr().Is4()) return netip::Addr::V4({b[12], b[13], b[14], b[15]});
  return netip::Addr::V6(b);
}

netip::Addr Plus(netip::Addr a, int n) {
  for (int i = 0; i < n && a.IsValid(); ++i) a = a.Next();
  return a;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

}  // namespace

Result<PoolPtr> NewPool(const netip::Prefix& prefix, std::unique_ptr<Store> store) {
  if (!prefix.IsValid()) return Fail(ErrInvalidIPNet());
  netip::Prefix masked = netip::Prefix(prefix.addr().WithoutZone(), prefix.bits()).Masked();
  netip::Addr first = Plus(masked.addr(), 4);
  netip::Addr last = LastOf(masked);
  if (!first.IsValid() || !(first < last)) return Fail(ErrInvalidIPNet());
  PoolPtr p(new Pool());
  p->gateway_ = Plus(masked.addr(), 1);
  p->first_ = first;
  p->last_ = last;
  p->offset_ = first.Prev();
  p->ipnet_ = prefix;
  p->store_ = std::move(store);
  p->Restore();
  return p;
}

Result<PoolPtr> New(const netip::Prefix& prefix, int64_t size, bool useCacheFile) {
  if (useCacheFile) return New(prefix, OpenFakeIpStore(BucketName(prefix)));
  return NewPool(prefix, std::make_unique<MemoryStore>(size));
}

Result<PoolPtr> New(const netip::Prefix& prefix, FakeIpStorePtr persistent) {
  if (!persistent) persistent = std::make_shared<MemoryFakeIpStore>();
  return NewPool(prefix, std::make_unique<CacheFileStore>(std::move(persistent)));
}

// Only a persistent store carries state over; a memory store starts fresh.
void Pool::Restore() {
  FakeIpStore* cache = store_->Persistent();
  if (cache == nullptr) return;
  auto flush = [&] {
    (void)store_->FlushFakeIP();
    cycle_ = false;
  };
  if (auto state = cache->GetPoolState()) {
    cycle_ = state->cycle;
    // A saved position outside the range means the range was changed: the
    // saved mappings belong to the old one.
    if (ipnet_.Contains(state->offset)) {
      offset_ = state->offset;
    } else {
      flush();
    }
    return;
  }
  // Mappings without a saved position: allocation would restart at first and
  // collide with them, so start over.
  if (store_->Exist(first_)) flush();
}

netip::Addr Pool::Lookup(std::string_view host) {
  std::string h = Lower(host);
  std::lock_guard lk(mux_);
  if (auto ip = store_->GetByHost(h)) return *ip;
  netip::Addr ip = Allocate(h);
  store_->PutByHost(h, ip);
  return ip;
}

netip::Addr Pool::Allocate(const std::string& host) {
  offset_ = offset_.Next();
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, host);
  return offset_;
}

std::optional<std::string> Pool::LookBack(const netip::Addr& ip) {
  std::lock_guard lk(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::Addr& ip) {
  std::lock_guard lk(mux_);
  return store_->Exist(ip);
}

void Pool::CloneFrom(Pool& previous) {
  if (&previous == this) return;
  std::lock_guard lk(mux_);
  std::lock_guard plk(previous.mux_);
  previous.store_->CloneTo(*store_);
  if (first_ == previous.first_ && last_ == previous.last_) {
    offset_ = previous.offset_;
    cycle_ = previous.cycle_;
  }
}

Result<void> Pool::FlushFakeIP() {
  auto r = store_->FlushFakeIP();
  if (!r) return r;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

void Pool::StoreState() {
  if (FakeIpStore* cache = store_->Persistent()) cache->PutPoolState(PoolState{offset_, cycle_});
}

PoolState Pool::State() {
  std::lock_guard lk(mux_);
  return PoolState{offset_, cycle_};
}

bool Skipper::ShouldSkipped(std::string_view host) const {
  if (!Rules.empty()) {
    constant::Metadata metadata;
    metadata.Host = std::string(host);
    constant::RuleMatchHelper helper;
    for (const auto& rule : Rules) {
      auto m = rule->Match(metadata, helper);
      if (m.matched) return m.adapter == "real-ip";
    }
    return false;
  }
  bool any = std::any_of(Host.begin(), Host.end(), [&](const constant::DomainMatcherPtr& m) {
    return m->MatchDomain(host);
  });
  if (Mode == constant::FilterMode::WhiteList) return !any;
  return any;
}

}  // namespace zarvo::fakeip
