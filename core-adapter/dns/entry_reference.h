// Entry references: the real addresses of a node entry whose answer was
// mapped, looked up again through encrypted upstreams that verify
// certificates.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core-adapter/dns/dns_record.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_reference_servers.h"
#include "engine/common/async/wait.h"
#include "engine/common/once/latch.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::config {
struct Config;
}

namespace zarvo::coreadapter::coredns {

// A reference row lives this long when nothing usable was found.
inline constexpr std::chrono::seconds kEntryReferenceRetry{15};
// and at most this long with an answer.
inline constexpr std::chrono::seconds kEntryReferenceMaxLife{300};

struct EntryReferenceValues {
  std::optional<EntryDNSReference> reference;
  std::chrono::seconds lifetime = kEntryReferenceRetry;
};

// The usable addresses of a NOERROR reply to query (same single question),
// on the question's CNAME chain, of the question's family, never
// unspecified and, unless keepMapped, never mapped; with the lifetime the
// chain's and the addresses' TTLs allow (at most 300 s).
EntryReferenceValues entryReferenceAnswerValues(const dnsmsg::Msg& query, const dnsmsg::Msg* reply,
                                                const EntryMapper* mapper, bool keepMapped,
                                                std::chrono::system_clock::time_point now);

// a's addresses then b's, b's upstream labels over a's, the later check time.
std::optional<EntryDNSReference> mergeEntryReference(const std::optional<EntryDNSReference>& a,
                                                     const std::optional<EntryDNSReference>& b);

// The key of a reference row and of the entry resolver's cache.
struct entryReferenceKey {
  std::string host;   // entry key
  uint16_t kind = 0;  // 1 or 28
  friend auto operator<=>(const entryReferenceKey&, const entryReferenceKey&) = default;
};

// One reference lookup. `result` and `expires` are written under the
// state's lock before `done` is released; readers wait for `done` (or test
// it) and then read `result` without the lock.
struct entryReferenceLookup {
  once::Latch done;
  bool started = false;
  std::optional<EntryDNSReference> result;
  std::chrono::steady_clock::time_point expires{};
};
using entryReferenceLookupPtr = std::shared_ptr<entryReferenceLookup>;

// The finished result of a lookup, without waiting; nothing while it runs.
std::optional<EntryDNSReference> finishedReference(const entryReferenceLookupPtr& row);

// A fixed number of tokens; a waiter whose context ends takes none.
class entryTokenSlots {
 public:
  explicit entryTokenSlots(size_t n) : free_(n) {}
  async::Task<Result<void>> Acquire(async::Context ctx);
  void Release();

 private:
  bool tryTake();
  async::Task<Result<void>> waitLoop();

  std::mutex mu_;
  size_t free_;
  std::list<async::Wake> waiters_;
};

// The base settings of a configuration's servers (default nameservers, the
// IPv6 switch of the DNS section and the general one, its IPv6 time-out).
entryBaseSettings entryBaseSettingsOf(const config::Config& cfg);

class entryReferenceState : public std::enable_shared_from_this<entryReferenceState> {
 public:
  static constexpr size_t kMaxRows = 128;
  static constexpr size_t kMaxRunning = 4;
  static constexpr std::chrono::seconds kQueryTimeout{3};
  using Clock = std::chrono::steady_clock;

  entryReferenceState(EntryMapperPtr mapper, entryReferenceServersPtr upstreams,
                      std::function<Clock::time_point()> now = Clock::now);
  ~entryReferenceState();

  // A row for a node record with mapped families of type A, AAAA or IP.
  entryReferenceLookupPtr scheduleEntryReference(const DNSRecord& record);
  entryReferenceLookupPtr observeKey(const std::string& host, uint16_t kind, bool start);
  // The merged references of the types' rows that end before ctx does.
  async::Task<std::optional<EntryDNSReference>> addDiagnosisFamilies(async::Context ctx, std::string host,
                                                                     std::vector<uint16_t> types);
  // Ends the state: waiting lookups stop, running ones fail soon, the
  // servers' connections are reset.
  void retire();

  const EntryMapperPtr& mapper() const { return mapper_; }
  const entryReferenceServersPtr& upstreams() const { return upstreams_; }
  size_t rowCount() const;

 private:
  entryReferenceState(EntryMapperPtr mapper, entryReferenceServersPtr upstreams,
                      std::function<Clock::time_point()> now,
                      std::pair<async::Context, async::CancelFunc> life);
  static async::Task<void> lookup(std::shared_ptr<entryReferenceState> self, entryReferenceKey key,
                                  entryReferenceLookupPtr row);

  EntryMapperPtr mapper_;
  async::Context ctx_;
  async::CancelFunc cancel_;
  entryReferenceServersPtr upstreams_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<entryReferenceKey, entryReferenceLookupPtr> rows_;
  entryTokenSlots slots_{kMaxRunning};
};
using entryReferenceStatePtr = std::shared_ptr<entryReferenceState>;

// A state over the configuration's reference servers; none without DNS,
// with only a fallback list, or without a reference server.
entryReferenceStatePtr newEntryReferenceState(const config::Config* cfg, EntryMapperPtr mapper,
                                              entryUpstreamFactory factory);

}  // namespace zarvo::coreadapter::coredns
