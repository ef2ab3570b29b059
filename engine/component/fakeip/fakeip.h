// The fake-IP pool: in fake-IP mode the DNS server answers with addresses
// from a configured prefix, and the tunnel later turns such a destination
// back into its host name. Addresses are handed out in ascending order and
// reused from the start of the range once it is used up, each reuse evicting
// the previous owner (no search for a free address).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/component/fakeip/store.h"
#include "engine/constant/rule.h"
#include "engine/constant/types.h"

namespace zarvo::fakeip {

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

// "ipnet don't have valid ip": the prefix leaves no address to hand out.
const Error& ErrInvalidIPNet();

// A pool on prefix; a memory store of `size` entries, or with useCacheFile
// the persistent bucket of the prefix's family ("fakeip" / "fakeip6").
Result<PoolPtr> New(const netip::Prefix& prefix, int64_t size, bool useCacheFile);
// A pool on a given persistent bucket (the saved state is restored from it).
Result<PoolPtr> New(const netip::Prefix& prefix, FakeIpStorePtr persistent);

// "fakeip" for an IPv4 (or invalid) prefix, "fakeip6" for an IPv6 one.
std::string_view BucketName(const netip::Prefix& prefix);

class Pool {
 public:
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The fake address of host (lower-cased), allocated when it has none.
  netip::Addr Lookup(std::string_view host);
  // The host an address was handed out for.
  std::optional<std::string> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);
  // Takes over the previous pool's mappings (memory stores only) and, when
  // the range is the same, its allocation position. Locks this pool, then
  // the previous one.
  void CloneFrom(Pool& previous);
  // Empties the store and restarts allocation at the first address.
  Result<void> FlushFakeIP();
  // Saves the allocation position in the persistent bucket (nothing for a
  // memory store); called at shutdown.
  void StoreState();

  // The network address plus one; never handed out.
  const netip::Addr& Gateway() const { return gateway_; }
  // The network address plus four; the first address handed out.
  const netip::Addr& First() const { return first_; }
  // The last address of the prefix; never handed out.
  const netip::Addr& Last() const { return last_; }
  // The prefix as configured (host bits kept).
  const netip::Prefix& IPNet() const { return ipnet_; }

  // Test view of the allocation position.
  PoolState State();

 private:
  Pool() = default;
  friend Result<PoolPtr> NewPool(const netip::Prefix&, std::unique_ptr<Store>);
  netip::Addr Allocate(const std::string& host);
  void Restore();

  netip::Addr gateway_;
  netip::Addr first_;
  netip::Addr last_;
  netip::Addr offset_;
  bool cycle_ = false;
  std::mutex mux_;
  netip::Prefix ipnet_;
  std::unique_ptr<Store> store_;
};

// Decides which names get their real address instead of a fake one.
struct Skipper {
  std::vector<constant::RulePtr> Rules;         // the rule filter mode
  std::vector<constant::DomainMatcherPtr> Host;  // the other modes
  constant::FilterMode Mode = constant::FilterMode::BlackList;

  // True: answer host with its real address.
  bool ShouldSkipped(std::string_view host) const;
};

}  // namespace zarvo::fakeip
