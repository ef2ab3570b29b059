#include "engine/component/fakeip/store.h"

#include <functional>

namespace zarvo::fakeip {

std::optional<netip::Addr> MemoryFakeIpStore::GetByHost(std::string_view host) {
  std::lock_guard lk(mu_);
  auto it = by_host_.find(host);
  if (it == by_host_.end()) return std::nullopt;
  return it->second;
}

void MemoryFakeIpStore::PutByHost(std::string_view host, const netip::Addr& ip) {
  std::lock_guard lk(mu_);
  by_host_.insert_or_assign(std::string(host), ip.Unmap());
}

std::optional<std::string> MemoryFakeIpStore::GetByIP(const netip::Addr& ip) {
  std::lock_guard lk(mu_);
  auto it = by_ip_.find(ip.Unmap());
  if (it == by_ip_.end()) return std::nullopt;
  return it->second;
}

void MemoryFakeIpStore::PutByIP(const netip::Addr& ip, std::string_view host) {
  std::lock_guard lk(mu_);
  by_ip_.insert_or_assign(ip.Unmap(), std::string(host));
}

void MemoryFakeIpStore::DelByIP(const netip::Addr& ip) {
  std::lock_guard lk(mu_);
  auto it = by_ip_.find(ip.Unmap());
  if (it == by_ip_.end()) return;
  by_host_.erase(it->second);
  by_ip_.erase(it);
}

Result<void> MemoryFakeIpStore::FlushFakeIP() {
  std::lock_guard lk(mu_);
  by_host_.clear();
  by_ip_.clear();
  state_.reset();
  return {};
}

std::optional<PoolState> MemoryFakeIpStore::GetPoolState() {
  std::lock_guard lk(mu_);
  return state_;
}

void MemoryFakeIpStore::PutPoolState(const PoolState& state) {
  std::lock_guard lk(mu_);
  state_ = state;
}

namespace {

struct Opener {
  std::mutex mu;
  FakeIpStoreOpener opener;
  std::map<std::string, FakeIpStorePtr, std::less<>> buckets;  // the stand-in's
};

Opener& GlobalOpener() {
  static Opener* o = new Opener;  // lives for the process, like the cache file
  return *o;
}

}  // namespace

void SetFakeIpStoreOpener(FakeIpStoreOpener opener) {
  Opener& o = GlobalOpener();
  std::lock_guard lk(o.mu);
  o.opener = std::move(opener);
}

FakeIpStorePtr OpenFakeIpStore(std::string_view bucket) {
  Opener& o = GlobalOpener();
  std::unique_lock lk(o.mu);
  if (o.opener) {
    FakeIpStoreOpener f = o.opener;
    lk.unlock();
    return f(bucket);
  }
  auto it = o.buckets.find(bucket);
  if (it == o.buckets.end()) it = o.buckets.emplace(std::string(bucket), std::make_shared<MemoryFakeIpStore>()).first;
  return it->second;
}

MemoryStore::MemoryStore(int64_t size) : cache_ip_(lru::WithSize(size)), cache_host_(lru::WithSize(size)) {}

void MemoryStore::CloneTo(Store& other) {
  auto* m = dynamic_cast<MemoryStore*>(&other);
  if (m == nullptr || m == this) return;
  cache_ip_.CloneTo(m->cache_ip_);
  cache_host_.CloneTo(m->cache_host_);
}

void MemoryStore::DelByIP(const netip::Addr& ip) {
  if (auto host = cache_host_.Get(ip)) cache_ip_.Delete(*host);
  cache_host_.Delete(ip);
}

bool MemoryStore::Exist(const netip::Addr& ip) { return cache_host_.Exist(ip); }

Result<void> MemoryStore::FlushFakeIP() {
  cache_ip_.Clear();
  cache_host_.Clear();
  return {};
}

std::optional<netip::Addr> MemoryStore::GetByHost(std::string_view host) {
  auto ip = cache_ip_.Get(std::string(host));
  if (ip) (void)cache_host_.Get(*ip);  // keeps the reverse entry as fresh
  return ip;
}

std::optional<std::string> MemoryStore::GetByIP(const netip::Addr& ip) {
  auto host = cache_host_.Get(ip);
  if (host) (void)cache_ip_.Get(*host);
  return host;
}

void MemoryStore::PutByHost(std::string_view host, const netip::Addr& ip) { cache_ip_.Set(std::string(host), ip); }

void MemoryStore::PutByIP(const netip::Addr& ip, std::string_view host) { cache_host_.Set(ip, std::string(host)); }

}  // namespace zarvo::fakeip
