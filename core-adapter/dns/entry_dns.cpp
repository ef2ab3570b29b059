/*
 * Provides the DNS steps that entry lookups are built from: reading addresses and TTLs out of a
 * reply, following a CNAME chain over several exchanges, and joining the A and AAAA lookups of a
 * name. The functions keep no state of their own apart from constant errors; the network is
 * reached through a function or resolver the caller passes in. Names are compared in canonical
 * form throughout. Failures travel as Result values, and a context ends the longer waits.
 */
#include "core-adapter/dns/entry_dns.h"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/dns/handoff.h"

namespace zarvo::coreadapter::coredns {

using dnsmsg::Msg;
using dnsmsg::RR;

namespace {

// The address of an A or AAAA record as the entry helpers read it: a
// 16-byte IPv4-mapped value is IPv4.
std::optional<netip::Addr> recordAddress(const RR& rr) {
  if (const auto* a = rr.As<dnsmsg::A>()) {
    if (a->addr.Is4()) return a->addr;
    if (a->addr.Is4In6()) return a->addr.Unmap();
    return std::nullopt;
  }
  if (const auto* a = rr.As<dnsmsg::AAAA>()) {
    // The AAAA value is returned as it is, even if IPv4-mapped; entryResponseTTLs unmaps it when
    // it builds the key.
    if (a->addr.IsValid()) return a->addr;
  }
  return std::nullopt;
}

using AddrList = std::vector<netip::Addr>;

// Takes the lookup and the handoff by value, so the task can finish after lookupNodeFamilies has
// returned.
async::Task<void> lookupAAAA(EntryFamilyLookup lookup, std::shared_ptr<dns::Handoff<AddrList>> out) {
  auto op = lookup(dnsmsg::TypeAAAA);
  auto r = co_await std::move(op);
  out->Set(std::move(r));
}

}  // namespace

// This error and the two below are built on first use and live for the whole run, so the returned
// references stay valid.
const Error& errEntryNoQuestion() {
  static const Error e("缺少入口 DNS 问题");
  return e;
}
const Error& errEntryMismatchedReply() {
  static const Error e("入口 DNS 未返回完整且匹配的应答");
  return e;
}
const Error& errEntryCNAMEChain() {
  static const Error e("入口 DNS 返回循环或过长的 CNAME 链");
  return e;
}

Msg entryReplyHeader(const Msg& query) {
  Msg m;
  dnsmsg::SetReply(m, query);
  return m;
}

// With a CNAME b (300), b CNAME c (60) and an address for c with TTL 600, the chain holds a
// without limit, b with 300 and c with 60, so the address gets 60. The record pointers refer into
// reply, which outlives them.
std::map<std::string, uint32_t> entryResponseTTLs(const Msg& query, const Msg& reply) {
  std::map<std::string, uint32_t> out;
  if (query.question.empty()) return out;
  const auto& q = query.question.front();
  std::map<std::string, const RR*> cnames;
  for (const auto& rr : reply.answer) {
    if (rr.As<dnsmsg::CNAME>()) cnames.emplace(dnsmsg::CanonicalName(rr.name), &rr);
  }
  // Each name on the chain with the smallest CNAME TTL that led to it.
  std::map<std::string, std::optional<uint32_t>> chain;
  std::string name = dnsmsg::CanonicalName(q.name);
  std::optional<uint32_t> limit;
  // emplace fails on a name already visited, which ends the walk on a CNAME loop.
  while (chain.emplace(name, limit).second) {
    auto it = cnames.find(name);
    if (it == cnames.end()) break;
    limit = limit ? std::min(*limit, it->second->ttl) : it->second->ttl;
    name = dnsmsg::CanonicalName(it->second->As<dnsmsg::CNAME>()->target);
  }
  for (const auto& rr : reply.answer) {
    if (rr.type != q.qtype || (rr.type != dnsmsg::TypeA && rr.type != dnsmsg::TypeAAAA)) continue;
    auto owner = chain.find(dnsmsg::CanonicalName(rr.name));
    // Addresses whose owner is not on the chain are ignored, even if the type fits.
    if (owner == chain.end()) continue;
    auto addr = recordAddress(rr);
    if (!addr) continue;
    uint32_t ttl = owner->second ? std::min(rr.ttl, *owner->second) : rr.ttl;
    // Both forms of an IPv4 address share one key; a repeated address keeps its smallest TTL.
    auto [it, added] = out.emplace(addr->Unmap().ToString(), ttl);
    if (!added) it->second = std::min(it->second, ttl);
  }
  return out;
}

std::vector<netip::Addr> entryMessageAddresses(const Msg* msg) {
  std::vector<netip::Addr> out;
  // A null message and an error reply both give an empty list. Repeated addresses are kept.
  if (!msg || msg->rcode != dnsmsg::RcodeSuccess) return out;
  for (const auto& rr : msg->answer) {
    if (const auto* a = rr.As<dnsmsg::A>()) {
      if (a->addr.Is4())
        out.push_back(a->addr);
      else if (a->addr.Is4In6())
        out.push_back(a->addr.Unmap());
    } else if (const auto* a6 = rr.As<dnsmsg::AAAA>()) {
      if (a6->addr.Is6()) out.push_back(a6->addr);
    }
  }
  return out;
}

// Each round sends one question, walks the CNAMEs in the reply as far as they go, and asks again
// only if the walk moved to a new name without finding data there. The chain and the visited names
// carry over between rounds, so a loop or an overlong chain spread over several replies is caught
// too.
async::Task<Result<Msg>> exchangeEntryRRSet(async::Context ctx, Msg query, EntryExchangeFunc exchange) {
  if (query.question.size() != 1) co_return Fail(errEntryNoQuestion());
  const uint16_t qtype = query.question.front().qtype;
  const uint16_t qclass = query.question.front().qclass;
  std::string current = dnsmsg::CanonicalName(query.question.front().name);
  std::set<std::string> visited{current};
  std::vector<RR> chain;
  Msg round = query;
  for (;;) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    std::string asked = current;
    auto op = exchange(ctx, round);
    auto r = co_await std::move(op);
    if (!r) co_return Fail(r.error());
    const Msg& reply = *r;
    // The reply must be complete and repeat this round's question, which after the first round
    // names the chain's current end and not the original name.
    if (reply.truncated || reply.question.size() != 1 ||
        dnsmsg::CanonicalName(reply.question.front().name) != current ||
        reply.question.front().qtype != qtype || reply.question.front().qclass != qclass) {
      co_return Fail(errEntryMismatchedReply());
    }
    std::map<std::string, const RR*> cnames;
    for (const auto& rr : reply.answer) {
      if (rr.cls == qclass && rr.As<dnsmsg::CNAME>()) cnames.emplace(dnsmsg::CanonicalName(rr.name), &rr);
    }
    for (auto it = cnames.find(current); it != cnames.end(); it = cnames.find(current)) {
      std::string target = dnsmsg::CanonicalName(it->second->As<dnsmsg::CNAME>()->target);
      // The visited set starts with the asked name, so a chain leading back to it fails. Sixteen
      // records pass; the seventeenth fails.
      if (visited.contains(target) || chain.size() + 1 > kMaxEntryCNAMEs)
        co_return Fail(errEntryCNAMEChain());
      visited.insert(target);
      // Copied, because the pointers in cnames refer to a reply that is gone after this round.
      chain.push_back(*it->second);
      current = std::move(target);
    }
    // Built from the original query, so the caller sees its own id and question whichever round
    // produced the data.
    Msg result = entryReplyHeader(query);
    result.rcode = reply.rcode;
    result.answer = chain;
    bool data = false;
    for (const auto& rr : reply.answer) {
      if (rr.type == qtype && rr.cls == qclass && dnsmsg::CanonicalName(rr.name) == current) {
        result.answer.push_back(rr);
        data = true;
      }
    }
    // A further round is needed only when the reply succeeded, held no data and moved the name on.
    // If current equals asked, the same question would just be repeated.
    if (!data && reply.rcode == dnsmsg::RcodeSuccess && current != asked) {
      bool soa =
          std::any_of(reply.ns.begin(), reply.ns.end(), [](const RR& rr) { return rr.As<dnsmsg::SOA>(); });
      // An SOA in the authority section marks a negative answer, so the chain alone is the result.
      if (soa) co_return result;
      round = Msg{};
      dnsmsg::SetQuestion(round, current, qtype);
      round.question.front().qclass = qclass;
      continue;
    }
    co_return result;
  }
}

// AAAA is started before A is awaited, so both run side by side. The handoff is shared, which lets
// a slow AAAA task store its result after this function has stopped waiting.
async::Task<Result<std::vector<netip::Addr>>> lookupNodeFamilies(async::Context ctx,
                                                                 std::chrono::milliseconds wait,
                                                                 EntryFamilyLookup lookup) {
  auto aaaa = std::make_shared<dns::Handoff<AddrList>>();
  auto ex = co_await boost::asio::this_coro::executor;
  async::Spawn(ex, lookupAAAA(lookup, aaaa));
  auto opA = lookup(dnsmsg::TypeA);
  auto a = co_await std::move(opA);

  const bool haveA = a && !a->empty();
  if (haveA) {
    if (wait <= std::chrono::milliseconds::zero()) wait = std::chrono::milliseconds(100);
    // The shorter context limits only the wait; the AAAA task itself is not cancelled by it.
    auto [wctx, cancel] = async::WithTimeout(ctx, wait);
    auto w = dns::Handoff<AddrList>::WaitContext(wctx, aaaa);
    auto got = co_await std::move(w);
    (void)got;
    cancel();
  } else {
    auto w = dns::Handoff<AddrList>::WaitContext(ctx, aaaa);
    auto got = co_await std::move(w);
    (void)got;
  }
  // The wait ended by the AAAA result or by time: a missing AAAA half is
  // empty beside IPv4 addresses and the context's end without them.
  Result<AddrList> six = AddrList{};
  // The handoff and not the wait's result decides, so an answer that arrived just as time ran out
  // still counts.
  if (auto ready = aaaa->TryGet()) {
    six = std::move(*ready);
  } else if (!haveA) {
    co_return Fail(ctx.Err().value_or(errs::Canceled()));
  }

  AddrList out;
  if (a) out = *a;
  if (six) out.insert(out.end(), six->begin(), six->end());
  // Two successful but empty lookups are no error: the empty list is returned.
  if (out.empty()) {
    if (!a) co_return Fail(a.error());
    if (!six) co_return Fail(six.error());
  }
  co_return out;
}

// r must not be null. An error in packing, exchanging or unpacking ends the call and is passed on
// as it came.
async::Task<Result<dnsmsg::Msg>> resolverExchange(resolver::ResolverPtr r, async::Context ctx,
                                                  dnsmsg::Msg query) {
  auto packed = dnsmsg::Pack(query);
  if (!packed) co_return Fail(std::move(packed.error()));
  auto op = r->ExchangeContext(std::move(ctx), std::move(*packed));
  auto raw = co_await std::move(op);
  if (!raw) co_return Fail(std::move(raw.error()));
  auto msg = dnsmsg::Unpack(*raw);
  if (!msg) co_return Fail(std::move(msg.error()));
  co_return std::move(*msg);
}

}  // namespace zarvo::coreadapter::coredns
