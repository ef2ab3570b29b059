// Where the fake-IP pool keeps its host <-> address mappings: a bounded
// in-memory store, or a persistent bucket (FakeIpStore) so that mappings and
// the allocation position survive restarts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/common/errors/errors.h"
#include "engine/common/lru/lru.h"
#include "engine/common/netip/netip.h"

namespace zarvo::fakeip {

// Where a persistent pool stopped: the address handed out last and whether
// allocation has wrapped back to the start of the range.
struct PoolState {
  netip::Addr offset;
  bool cycle = false;
  friend bool operator==(const PoolState&, const PoolState&) = default;
};

// One persistent bucket of fake-IP mappings ("fakeip" for IPv4 pools,
// "fakeip6" for IPv6 ones). The pool's own state lives beside the host keys,
// never among them: a host name, whatever it is, can neither read nor
// overwrite it. FlushFakeIP empties the whole bucket, the state included.
// Write failures are the store's to log; callers see none but the flush's.
class FakeIpStore {
 public:
  virtual ~FakeIpStore() = default;
  virtual std::optional<netip::Addr> GetByHost(std::string_view host) = 0;
  virtual void PutByHost(std::string_view host, const netip::Addr& ip) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, std::string_view host) = 0;
  // Removes the address and the host key it points to.
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual std::optional<PoolState> GetPoolState() = 0;
  virtual void PutPoolState(const PoolState& state) = 0;
};
using FakeIpStorePtr = std::shared_ptr<FakeIpStore>;

// A FakeIpStore held in memory, unbounded like a cache-file bucket. It
// serves where no cache file is open, and in tests as one.
class MemoryFakeIpStore final : public FakeIpStore {
 public:
  std::optional<netip::Addr> GetByHost(std::string_view host) override;
  void PutByHost(std::string_view host, const netip::Addr& ip) override;
  std::optional<std::string> GetByIP(const netip::Addr& ip) override;
  void PutByIP(const netip::Addr& ip, std::string_view host) override;
  void DelByIP(const netip::Addr& ip) override;
  Result<void> FlushFakeIP() override;
  std::optional<PoolState> GetPoolState() override;
  void PutPoolState(const PoolState& state) override;

 private:
  std::mutex mu_;
  std::map<std::string, netip::Addr, std::less<>> by_host_;
  std::unordered_map<netip::Addr, std::string> by_ip_;
  std::optional<PoolState> state_;
};

// Opens the persistent bucket of that name. The engine's cache file installs
// its own opener; until then (and in tests) each bucket is a process-wide
// MemoryFakeIpStore.
using FakeIpStoreOpener = std::function<FakeIpStorePtr(std::string_view bucket)>;
void SetFakeIpStoreOpener(FakeIpStoreOpener opener);
FakeIpStorePtr OpenFakeIpStore(std::string_view bucket);

// The pool's view of its mappings.
class Store {
 public:
  virtual ~Store() = default;
  // Copies this store's mappings into another store of the same kind; any
  // other target is left alone.
  virtual void CloneTo(Store& other) = 0;
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual bool Exist(const netip::Addr& ip) = 0;
  virtual Result<void> FlushFakeIP() = 0;
  virtual std::optional<netip::Addr> GetByHost(std::string_view host) = 0;
  virtual std::optional<std::string> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(std::string_view host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, std::string_view host) = 0;
  // The persistent bucket behind this store; none for the memory store,
  // which saves no state.
  virtual FakeIpStore* Persistent() { return nullptr; }
};

// Two LRU caches of the same size, evicting independently.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(int64_t size);
  void CloneTo(Store& other) override;
  void DelByIP(const netip::Addr& ip) override;
  bool Exist(const netip::Addr& ip) override;
  Result<void> FlushFakeIP() override;
  std::optional<netip::Addr> GetByHost(std::string_view host) override;
  std::optional<std::string> GetByIP(const netip::Addr& ip) override;
  void PutByHost(std::string_view host, const netip::Addr& ip) override;
  void PutByIP(const netip::Addr& ip, std::string_view host) override;

 private:
  lru::LruCache<std::string, netip::Addr> cache_ip_;    // host -> address
  lru::LruCache<netip::Addr, std::string> cache_host_;  // address -> host
};

// Forwards to a persistent bucket.
class CacheFileStore final : public Store {
 public:
  explicit CacheFileStore(FakeIpStorePtr cache) : cache_(std::move(cache)) {}
  void CloneTo(Store&) override {}
  void DelByIP(const netip::Addr& ip) override { cache_->DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return cache_->GetByIP(ip).has_value(); }
  Result<void> FlushFakeIP() override { return cache_->FlushFakeIP(); }
  std::optional<netip::Addr> GetByHost(std::string_view host) override { return cache_->GetByHost(host); }
  std::optional<std::string> GetByIP(const netip::Addr& ip) override { return cache_->GetByIP(ip); }
  void PutByHost(std::string_view host, const netip::Addr& ip) override { cache_->PutByHost(host, ip); }
  void PutByIP(const netip::Addr& ip, std::string_view host) override { cache_->PutByIP(ip, host); }
  FakeIpStore* Persistent() override { return cache_.get(); }

 private:
  FakeIpStorePtr cache_;
};

}  // namespace zarvo::fakeip
