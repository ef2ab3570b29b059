// The preview's lookup over the profile's servers: one task per family and
// endpoint, the replies collected as they come.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/dns/entry_reference.h"
#include "core-adapter/preview/dns.h"
#include "core-adapter/preview/standalone.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/name.h"
#include "lib/dnsmsg/types.h"

namespace zarvo::coreadapter::preview {

// Loops until a token is free or ctx ends. A wake-up promises nothing, since another waiter may
// have taken the token first, so each round checks again under the lock.
async::Task<Result<std::function<void()>>> previewDNSBudget::acquire(async::Context ctx) {
  for (;;) {
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      // Checked before the count, so an ended context gets no token even when one is free.
      if (auto err = ctx.Err()) co_return Fail(*err);
      if (held_ < tokens_) {
        ++held_;
        // Copies of the returned function share this flag, so together they give back one token.
        auto once = std::make_shared<std::once_flag>();
        // The budget outlives its tokens: every lookup holding one holds
        // the context that carries the budget.
        co_return std::function<void()>([this, once] {
          std::call_once(*once, [this] {
            {
              std::lock_guard lk2(mu_);
              --held_;
            }
            freed_.Notify();
          });
        });
      }
      // Read under the same lock as the count: a release that comes after the check moves the
      // generation on, and the Wait below does not miss it.
      gen = freed_.Generation();
    }
    auto n = freed_;
    // The end of ctx wakes the waiters as well; this one then finds the error at the top of the
    // loop.
    auto reg = ctx.OnDone([n] { n.Notify(); });
    if (!co_await freed_.Wait(gen)) co_return Fail(ctx.Err().value_or(errs::Canceled()));
  }
}

size_t previewDNSBudget::held() const {
  std::lock_guard lk(mu_);
  return held_;
}

async::Task<Result<std::function<void()>>> acquirePreviewDNS(async::Context ctx) {
  const auto* budget = ctx.Value(previewDNSBudgetKey);
  if (!budget || !*budget) co_return std::function<void()>([] {});
  // Copied before ctx is moved away below, because the pointer refers to a value the context
  // holds.
  auto b = *budget;
  auto got = co_await b->acquire(std::move(ctx));
  if (!got) co_return Fail(std::move(got.error()));
  // The token's release keeps the budget alive.
  co_return std::function<void()>([b, release = std::move(*got)] { release(); });
}

namespace {

// The index is the family number used throughout: 0 for A, 1 for AAAA. It also selects the entry
// of f in runLookup.
constexpr std::array<uint16_t, 2> kFamilyTypes = {dnsmsg::TypeA, dnsmsg::TypeAAAA};

// What the calls and tasks of one lookup function share. It is const, so tasks read it without a
// lock; only the budget behind its pointer changes.
struct lookupState {
  std::vector<previewDNSEndpoint> endpoints;
  bool primary = true;
  std::optional<previewLookup> bootstrap;
  previewDNSTransport transport;
  previewDNSBudgetPtr budget;
};
using lookupStatePtr = std::shared_ptr<const lookupState>;

// What one task reports for one family and endpoint. Both ips and err may be empty: the server
// answered, but with no usable address. ttl stays empty for the system resolver.
struct reply {
  int family = 0;
  std::vector<netip::Addr> ips;
  std::optional<Error> err;
  size_t endpoint = 0;
  std::map<std::string, uint32_t> ttl;
};

// Where the tasks put their replies; never full, so no task blocks.
struct inbox {
  std::mutex mu;
  std::vector<reply> replies;
  async::Notifier changed;
  void put(reply r) {
    {
      std::lock_guard lk(mu);
      replies.push_back(std::move(r));
    }
    changed.Notify();
  }
  // Empties the list in one step, so each reply is handed out once.
  std::vector<reply> take() {
    std::lock_guard lk(mu);
    return std::exchange(replies, {});
  }
};

// Asks one endpoint for one family and puts exactly one reply in the box, on failure too;
// runLookup counts replies to know when a family is complete. The arguments are taken by value
// because the task may outlive the lookup that spawned it.
async::Task<void> askEndpoint(lookupStatePtr st, async::Context ctx, int family, size_t index, std::string host,
                              std::shared_ptr<inbox> box) {
  reply r{.family = family, .ips = {}, .err = std::nullopt, .endpoint = index, .ttl = {}};
  const previewDNSEndpoint& e = st->endpoints[index];
  if (e.network == "system") {
    // The system resolver does not pass through exchangePreviewDNS, where the other endpoints get
    // their token, so it takes one here.
    auto token = co_await acquirePreviewDNS(ctx);
    if (!token) {
      r.err = std::move(token.error());
    } else {
      auto op = st->transport.system(ctx, family ? "ip6" : "ip4", host);
      auto ips = co_await std::move(op);
      (*token)();
      if (ips)
        r.ips = std::move(*ips);
      else
        r.err = std::move(ips.error());
    }
  } else {
    dnsmsg::Msg query;
    dnsmsg::SetQuestion(query, dnsmsg::Fqdn(host), kFamilyTypes[family]);
    coredns::EntryExchangeFunc exchange = [st, e](async::Context c, dnsmsg::Msg m) {
      return st->transport.exchange(std::move(c), e, st->bootstrap, std::move(m));
    };
    auto op = coredns::exchangeEntryRRSet(ctx, query, std::move(exchange));
    auto got = co_await std::move(op);
    if (!got) {
      // Another rcode, such as NXDOMAIN, leaves the reply empty and without an error, so it counts
      // as an answer but does not set the lookup's last error.
      r.err = std::move(got.error());
    } else if (got->rcode == dnsmsg::RcodeSuccess) {
      // The primary's answers in the fake-IP range are the engine's own
      // mappings, never an entry; a bootstrap's are taken as they are.
      auto values = coredns::entryReferenceAnswerValues(query, &*got, nullptr, !st->primary,
                                                        std::chrono::system_clock::now());
      if (values.reference)
        for (const auto& a : values.reference->Addresses)
          if (auto ip = netip::ParseAddr(a)) r.ips.push_back(*ip);
      r.ttl = coredns::entryResponseTTLs(query, *got);
    }
  }
  box->put(std::move(r));
}

struct familyRun {
  bool asked = false;
  bool finished = false;
  size_t replies = 0;
  std::vector<netip::Addr> ips;
  async::CancelFunc cancel;
};

async::Task<Result<std::vector<netip::Addr>>> runLookup(lookupStatePtr st, async::Context ctx, std::string network,
                                                        std::string host) {
  // A budget already in the context wins, so a bootstrap lookup nested in a primary one shares the
  // outer tokens; this lookup's own budget serves only the outermost call.
  if (!ctx.Value(previewDNSBudgetKey)) ctx = async::WithValue(ctx, previewDNSBudgetKey, st->budget);
  // A stand-alone diagnosis hears every answer for its entry and waits for
  // AAAA as long as the lookup may.
  previewDNSDiagnosticPtr diagnostic;
  if (const auto* d = ctx.Value(previewDNSDiagnosticKey);
      st->primary && d && *d && (*d)->host() == coredns::entryDomainKey(host))
    diagnostic = *d;
  std::vector<async::CancelFunc> ends;
  if (st->primary) {
    // With 10 s left the limit is min(3 s, 5 s) = 3 s, with 4 s left it is 2 s, and past the
    // deadline it is zero. A bootstrap lookup adds no limit of its own and runs within the
    // caller's.
    async::Clock::duration limit = st->transport.primaryLimit;
    if (auto deadline = ctx.Deadline())
      limit = std::max(async::Clock::duration::zero(), std::min(limit, (*deadline - async::Clock::now()) / 2));
    auto [bounded, cancel] = async::WithTimeout(ctx, limit);
    ctx = std::move(bounded);
    ends.push_back(std::move(cancel));
  }
  // Shared with the tasks, so one that finishes after this lookup has returned still has a place
  // to put its reply.
  auto box = std::make_shared<inbox>();
  auto wake = [n = box->changed] { n.Notify(); };
  auto ctxDone = ctx.OnDone(wake);

  std::array<familyRun, 2> f;
  const size_t n = st->endpoints.size();
  auto ex = co_await boost::asio::this_coro::executor;
  for (int k = 0; k < 2; ++k) {
    if ((k == 0 && network == "ip6") || (k == 1 && network == "ip4")) continue;
    // Each family has its own cancel, so finishing A stops the remaining A tasks and leaves AAAA
    // running.
    auto [sub, cancel] = async::WithCancel(ctx);
    f[k].asked = true;
    f[k].cancel = cancel;
    ends.push_back(std::move(cancel));
    for (size_t i = 0; i < n; ++i) async::Spawn(ex, askEndpoint(st, sub, k, i, host, box));
  }
  std::optional<async::Context> grace;
  async::Context::Registration graceDone;
  std::optional<Error> last;
  // A finished family's cancel is called a second time here, so these functions must bear repeated
  // calls.
  auto endAll = [&] {
    for (auto& e : ends) e();
  };
  auto all = [&] {
    std::vector<netip::Addr> out = f[0].ips;
    out.insert(out.end(), f[1].ips.begin(), f[1].ips.end());
    return out;
  };

  for (;;) {
    // Read before take: a reply put in after that moves the generation on, and the Wait at the end
    // of the round returns instead of sleeping over it.
    const uint64_t gen = box->changed.Generation();
    for (auto& r : box->take()) {
      familyRun& fam = f[r.family];
      // Replies after the finish are dropped, so a bootstrap family keeps only the addresses of
      // its first useful reply.
      if (fam.finished) continue;
      ++fam.replies;
      // Servers often agree, so an address is kept once, in the order first seen.
      for (const auto& ip : r.ips)
        if (std::find(fam.ips.begin(), fam.ips.end(), ip) == fam.ips.end()) fam.ips.push_back(ip);
      if (diagnostic)
        diagnostic->answer(host, r.family ? "AAAA" : "A", r.endpoint, r.ips, st->endpoints[r.endpoint], r.ttl);
      if (r.err) last = std::move(r.err);
      // With three primary servers a family needs three replies, errors included. A bootstrap
      // family ends at the first reply with addresses, or after all have failed or come back
      // empty.
      if (fam.replies == n || (!st->primary && !r.ips.empty())) {
        fam.finished = true;
        fam.cancel();
      }
      // Starts once, and only for A finished with addresses while AAAA is pending: if A completes
      // at 40 ms, AAAA has until about 140 ms. The reverse has no grace, so a finished AAAA still
      // waits for A.
      if (!diagnostic && !grace && f[0].asked && f[0].finished && !f[0].ips.empty() && f[1].asked && !f[1].finished) {
        auto [g, cancel] = async::WithTimeout(ctx, st->transport.aaaaGrace);
        grace = g;
        ends.push_back(std::move(cancel));
        graceDone = g.OnDone(wake);
      }
    }
    const bool finished = (!f[0].asked || f[0].finished) && (!f[1].asked || f[1].finished);
    if (finished) break;
    // The grace context derives from ctx and ends with it, hence the second test. AAAA addresses
    // from servers that did answer are included even though the family is incomplete.
    if (grace && grace->Done() && !ctx.Done()) {
      endAll();
      co_return all();
    }
    // On a time-out, addresses already collected count as success; the context's error is returned
    // only when there are none.
    if (ctx.Done()) {
      endAll();
      auto u = all();
      if (!u.empty()) co_return u;
      co_return Fail(ctx.Err().value_or(errs::Canceled()));
    }
    if (!co_await box->changed.Wait(gen)) {
      endAll();
      co_return Fail(ctx.Err().value_or(errs::Canceled()));
    }
  }
  endAll();
  auto u = all();
  if (!u.empty()) co_return u;
  // An endpoint's error matters only when no address was found at all, and the latest one received
  // is reported with itself as the cause.
  if (last) co_return Fail(resolver::NewDNSError(last->Text(), host, false, {*last}));
  co_return Fail(resolver::NewDNSError("独立入口 DNS 没有返回有效地址", host, true));
}

// The operating system's resolver for one family.
async::Task<Result<std::vector<netip::Addr>>> systemLookup(async::Context ctx, std::string network, std::string host) {
  // Without a system resolver the lookup fails like one that found no address.
  auto r = resolver::SystemDnsResolver().Load();
  if (!r) co_return Fail(resolver::NewDNSError("独立入口 DNS 没有返回有效地址", host, true));
  if (network == "ip6") {
    auto op = resolver::LookupIPv6WithResolver(std::move(ctx), std::move(host), std::move(r));
    auto got = co_await std::move(op);
    co_return got;
  }
  auto op = resolver::LookupIPv4WithResolver(std::move(ctx), std::move(host), std::move(r));
  auto got = co_await std::move(op);
  co_return got;
}

}  // namespace

previewDNSTransport defaultPreviewDNSTransport() {
  return previewDNSTransport{.exchange = exchangePreviewDNS, .system = systemLookup,
                             .primaryLimit = std::chrono::milliseconds(3000),
                             .aaaaGrace = std::chrono::milliseconds(100)};
}

previewLookup newPreviewDNSLookup(std::vector<previewDNSEndpoint> endpoints, bool primary,
                                  std::optional<previewLookup> bootstrap, previewDNSTransport transport) {
  // The budget is made once here, so copies of the returned function and its concurrent calls
  // share the same tokens unless their context brings another budget.
  auto st = std::make_shared<const lookupState>(lookupState{.endpoints = std::move(endpoints),
                                                            .primary = primary,
                                                            .bootstrap = std::move(bootstrap),
                                                            .transport = std::move(transport),
                                                            .budget = std::make_shared<previewDNSBudget>()});
  return [st](async::Context ctx, std::string network, std::string host) {
    return runLookup(st, std::move(ctx), std::move(network), std::move(host));
  };
}

}  // namespace zarvo::coreadapter::preview
