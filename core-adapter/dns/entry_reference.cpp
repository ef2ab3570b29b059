/*
 * Looks up the unmapped addresses of node entries and keeps the outcome in a bounded table of rows
 * keyed by host and record type. A request enters through scheduleEntryReference or
 * addDiagnosisFamilies and reaches observeKey, which finds or creates the row under the state's
 * lock and spawns one lookup for it. The lookup takes a token, queries the upstreams, filters the
 * reply, stores result and expiry, then releases the row's latch. Readers wait on that latch or
 * test it. After retire the state hands out no more rows.
 */
#include "core-adapter/dns/entry_reference.h"

#include <algorithm>
#include <set>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/config/config.h"

namespace zarvo::coreadapter::coredns {

// Walks the CNAME chain first, then gathers addresses owned by a name on it. A missing, failed or
// mismatched reply gives no reference and the default 15 s lifetime.
EntryReferenceValues entryReferenceAnswerValues(const dnsmsg::Msg& query, const dnsmsg::Msg* reply,
                                                const EntryMapper* mapper, bool keepMapped,
                                                std::chrono::system_clock::time_point now) {
  EntryReferenceValues none;
  if (!reply || reply->rcode != dnsmsg::RcodeSuccess || query.question.size() != 1 ||
      reply->question.size() != 1) {
    return none;
  }
  const auto& q = query.question.front();
  const auto& rq = reply->question.front();
  if (dnsmsg::CanonicalName(q.name) != dnsmsg::CanonicalName(rq.name) || q.qtype != rq.qtype) return none;

  uint32_t lifetime = static_cast<uint32_t>(kEntryReferenceMaxLife.count());
  std::set<std::string> chain;
  std::string name = dnsmsg::CanonicalName(q.name);
  // Inserting a name twice ends the walk, so a CNAME loop terminates. The answer section is
  // rescanned for every hop, so the records may come in any order.
  while (chain.insert(name).second) {
    const dnsmsg::RR* next = nullptr;
    for (const auto& rr : reply->answer) {
      if (rr.As<dnsmsg::CNAME>() && dnsmsg::CanonicalName(rr.name) == name) {
        next = &rr;
        break;
      }
    }
    if (!next) break;
    // The lifetime starts at 300 s and is only ever lowered: a CNAME TTL of 120 and an address TTL
    // of 30 give 30 s, while TTLs of 3600 stay at 300 s.
    lifetime = std::min(lifetime, next->ttl);
    name = dnsmsg::CanonicalName(next->As<dnsmsg::CNAME>()->target);
  }

  EntryDNSReference ref;
  std::set<netip::Addr> seen;
  for (const auto& rr : reply->answer) {
    if (rr.type != q.qtype || !chain.contains(dnsmsg::CanonicalName(rr.name))) continue;
    netip::Addr addr;
    if (const auto* a = rr.As<dnsmsg::A>()) {
      addr = a->addr;
    } else if (const auto* a6 = rr.As<dnsmsg::AAAA>()) {
      addr = a6->addr;
    } else {
      continue;
    }
    if (addr.Is4In6()) addr = addr.Unmap();
    const bool fits = q.qtype == dnsmsg::TypeA ? addr.Is4() : addr.Is6();
    if (!fits || addr.IsUnspecified()) continue;
    if (!keepMapped && entryMapped(addr, mapper)) continue;
    lifetime = std::min(lifetime, rr.ttl);
    // Duplicates are listed once, in reply order, though a repeated record's TTL has already
    // counted towards the lifetime.
    if (seen.insert(addr).second) ref.Addresses.push_back(addr.ToString());
  }
  if (ref.Addresses.empty()) return none;
  ref.CheckedAt = dnsRecordTime(now);
  return {std::move(ref), std::chrono::seconds(lifetime)};
}

// With one side absent the other is returned unchanged. Addresses are joined without removing
// duplicates.
std::optional<EntryDNSReference> mergeEntryReference(const std::optional<EntryDNSReference>& a,
                                                     const std::optional<EntryDNSReference>& b) {
  if (!a) return b;
  if (!b) return a;
  EntryDNSReference m;
  m.Addresses = a->Addresses;
  m.Addresses.insert(m.Addresses.end(), b->Addresses.begin(), b->Addresses.end());
  m.Upstreams = a->Upstreams;
  for (const auto& [k, v] : b->Upstreams) m.Upstreams[k] = v;
  m.CheckedAt = std::max(a->CheckedAt, b->CheckedAt);
  return m;
}

std::optional<EntryDNSReference> finishedReference(const entryReferenceLookupPtr& row) {
  if (!row || !row->done.Released()) return std::nullopt;
  return row->result;
}

namespace {

// Takes the row by value so that the coroutine frame keeps the latch alive while it is suspended.
async::Task<Result<void>> waitRowDone(entryReferenceLookupPtr row) {
  co_await row->done.AsyncWait();
  co_return Result<void>{};
}

}  // namespace

// ---- tokens ------------------------------------------------------------------

bool entryTokenSlots::tryTake() {
  std::lock_guard lk(mu_);
  if (free_ == 0) return false;
  --free_;
  return true;
}

// Being woken grants nothing: the loop has to win tryTake again, and otherwise registers anew.
async::Task<Result<void>> entryTokenSlots::waitLoop() {
  for (;;) {
    if (tryTake()) co_return Result<void>{};
    async::Arm arm = [this](async::Wake wake) -> async::Unregister {
      std::unique_lock lk(mu_);
      // Checked again under the lock that Release takes, so a token returned between the failed
      // tryTake and this registration is not missed.
      if (free_ > 0) {
        // Unlocked before waking, because the resumed waiter calls tryTake, which locks the same
        // mutex.
        lk.unlock();
        wake();
        return {};
      }
      auto it = waiters_.insert(waiters_.end(), std::move(wake));
      // List iterators survive other insertions and erasures, so the waiter can later remove
      // exactly its own entry.
      return [this, it] {
        std::lock_guard lk(mu_);
        waiters_.erase(it);
      };
    };
    auto wait = async::WaitFor(std::move(arm));
    if (!co_await std::move(wait)) co_return Fail(errs::Canceled());
  }
}

async::Task<Result<void>> entryTokenSlots::Acquire(async::Context ctx) {
  auto wait = waitLoop();
  auto bound = async::Bind<void>(std::move(ctx), std::move(wait));
  co_return co_await std::move(bound);
}

void entryTokenSlots::Release() {
  std::list<async::Wake> wake;
  {
    std::lock_guard lk(mu_);
    ++free_;
    // Every waiter tries again: one that was cancelled meanwhile cannot
    // swallow the token.
    for (auto& w : waiters_) wake.push_back(w);
  }
  for (auto& w : wake) w();
}

// ---- the state ------------------------------------------------------------------

entryBaseSettings entryBaseSettingsOf(const config::Config& cfg) {
  entryBaseSettings base;
  if (cfg.DNS) {
    base.Default = cfg.DNS->DefaultNameserver;
    // IPv6 needs both switches on; a missing general section counts as off.
    base.IPv6 = cfg.DNS->IPv6 && cfg.General && cfg.General->IPv6;
    base.IPv6Timeout = cfg.DNS->IPv6Timeout;
  }
  base.CacheSize = 64;
  return base;
}

// Delegates so that the context and its cancel function, which come from a single WithCancel call,
// can initialise two separate members.
entryReferenceState::entryReferenceState(EntryMapperPtr mapper, entryReferenceServersPtr upstreams,
                                         std::function<Clock::time_point()> now)
    : entryReferenceState(std::move(mapper), std::move(upstreams), std::move(now),
                          async::WithCancel(async::Context::Background())) {}

entryReferenceState::entryReferenceState(EntryMapperPtr mapper, entryReferenceServersPtr upstreams,
                                         std::function<Clock::time_point()> now,
                                         std::pair<async::Context, async::CancelFunc> life)
    : mapper_(std::move(mapper)),
      ctx_(std::move(life.first)),
      cancel_(std::move(life.second)),
      upstreams_(std::move(upstreams)),
      now_(std::move(now)) {}

// A running lookup holds a shared pointer to the state, so this cannot run before that lookup
// ends; retire is the way to stop one early.
entryReferenceState::~entryReferenceState() { cancel_(); }

void entryReferenceState::retire() {
  cancel_();
  if (!upstreams_) return;
  for (const auto& s : upstreams_->all) {
    if (s->resolver) s->resolver->ResetConnection();
  }
}

size_t entryReferenceState::rowCount() const {
  std::lock_guard lk(mu_);
  return rows_.size();
}

entryReferenceLookupPtr entryReferenceState::scheduleEntryReference(const DNSRecord& record) {
  if (record.Category != "node") return nullptr;
  std::vector<uint16_t> families = record.entryMappedFamilies;
  // Falls back to deriving the families from the answers when the record carries none.
  if (families.empty()) families = visibleEntryAnswers(record.Answers, mapper_.get()).mappedFamilies;
  if (families.empty()) return nullptr;
  if (record.Type != "A" && record.Type != "AAAA" && record.Type != "IP") return nullptr;
  std::string host = entryDomainKey(record.Domain);
  if (host.empty() || netip::ParseAddr(host)) return nullptr;
  // Only the first mapped family is looked up here, even if the record has two.
  return observeKey(host, families.front(), true);
}

entryReferenceLookupPtr entryReferenceState::observeKey(const std::string& host, uint16_t kind, bool start) {
  entryReferenceLookupPtr row;
  {
    std::lock_guard lk(mu_);
    if (ctx_.Done()) return nullptr;
    const entryReferenceKey key{host, kind};
    const auto now = now_();
    auto it = rows_.find(key);
    // A zero expiry marks a row whose lookup has not stored a result yet, so it is shared instead
    // of replaced. A row expiring exactly now counts as expired.
    const bool reusable =
        it != rows_.end() && (it->second->expires == Clock::time_point{} || it->second->expires > now);
    if (!reusable) {
      if (it == rows_.end() && rows_.size() >= kMaxRows) {
        // A full table gives up an idle or finished row, the first in key order. If all 128 are
        // still running, the caller gets null.
        auto victim = std::find_if(rows_.begin(), rows_.end(), [](const auto& kv) {
          return !kv.second->started || kv.second->done.Released();
        });
        if (victim == rows_.end()) return nullptr;
        rows_.erase(victim);
      }
      // An expired row is replaced by a new object, not reset, so holders of the old pointer keep
      // its result.
      rows_[key] = std::make_shared<entryReferenceLookup>();
      it = rows_.find(key);
    }
    row = it->second;
    if (!start || row->started) return row;
    // Set under the lock, so concurrent callers start one lookup per row.
    row->started = true;
  }
  async::Spawn(async::Runtime::Default().NextExecutor(), lookup(shared_from_this(), {host, kind}, row));
  return row;
}

async::Task<void> entryReferenceState::lookup(std::shared_ptr<entryReferenceState> self,
                                              entryReferenceKey key, entryReferenceLookupPtr row) {
  auto take = self->slots_.Acquire(self->ctx_);
  auto taken = co_await std::move(take);
  // The latch is released even without a token; otherwise waiters on this row would hang.
  if (!taken) {
    row->done.Release();
    co_return;
  }
  dnsmsg::Msg query;
  dnsmsg::SetQuestion(query, dnsmsg::Fqdn(key.host), key.kind);
  auto [qctx, qcancel] = async::WithTimeout(self->ctx_, kQueryTimeout);
  auto run = self->upstreams_->exchange(qctx, key.host, query);
  auto first = dns::Handoff<entryReferenceReply>::WaitContext(qctx, run.first);
  auto reply = co_await std::move(first);

  EntryReferenceValues values;
  // A reply that arrives once the 3 s context has ended is discarded, leaving an empty result that
  // is retried after 15 s.
  if (reply && !qctx.Err()) {
    values = entryReferenceAnswerValues(query, &reply->msg, self->mapper_.get(), false,
                                        std::chrono::system_clock::now());
    if (values.reference) {
      for (const auto& a : values.reference->Addresses) values.reference->Upstreams[a] = reply->upstream;
    }
  }
  {
    std::lock_guard lk(self->mu_);
    row->result = std::move(values.reference);
    row->expires = self->now_() + values.lifetime;
  }
  // Must follow the writes above, because readers take result without the lock once the latch is
  // open.
  row->done.Release();

  // Readers are already served, but the token is held until the whole exchange is done, so its
  // slower remainder still counts towards the limit of four.
  co_await run.done->AsyncWait();
  qcancel();
  self->slots_.Release();
}

async::Task<std::optional<EntryDNSReference>> entryReferenceState::addDiagnosisFamilies(
    async::Context ctx, std::string host, std::vector<uint16_t> types) {
  std::optional<EntryDNSReference> merged;
  if (types.empty()) co_return merged;
  host = entryDomainKey(host);
  if (host.empty() || netip::ParseAddr(host)) co_return merged;
  std::vector<entryReferenceLookupPtr> rows;
  // Starts the lookups before waiting on any, so two families run side by side. Types that yield
  // no row are skipped.
  for (uint16_t t : types) {
    if (auto row = observeKey(host, t, true)) rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    if (!row->done.Released()) {
      // Whichever ends first; a row still running when ctx ends is left out.
      auto wait = waitRowDone(row);
      auto either = async::Bind<void>(ctx, std::move(wait));
      auto ended = co_await std::move(either);
      (void)ended;
    }
    // Rows merge in the order of types, so the addresses follow that order, not the order of
    // completion.
    if (row->done.Released()) merged = mergeEntryReference(merged, row->result);
  }
  co_return merged;
}

entryReferenceStatePtr newEntryReferenceState(const config::Config* cfg, EntryMapperPtr mapper,
                                              entryUpstreamFactory factory) {
  if (!cfg || !cfg->DNS || !cfg->DNS->Enable) return nullptr;
  const auto& d = *cfg->DNS;
  entryReferenceServersPtr servers;
  if (!d.ProxyServerNameserver.empty()) {
    servers = newEntryServers(d.ProxyServerNameserver, d.ProxyServerPolicy, entryServerMode::kReference,
                              entryBaseSettingsOf(*cfg), std::move(factory));
  } else if (!d.Fallback.empty()) {
    // Without proxy-server nameservers, a fallback list rules out a state even when NameServer is
    // filled.
    return nullptr;
  } else {
    servers = newEntryServers(d.NameServer, d.NameServerPolicy, entryServerMode::kReference,
                              entryBaseSettingsOf(*cfg), std::move(factory));
  }
  if (servers->all.empty()) return nullptr;
  return std::make_shared<entryReferenceState>(std::move(mapper), std::move(servers));
}

}  // namespace zarvo::coreadapter::coredns
