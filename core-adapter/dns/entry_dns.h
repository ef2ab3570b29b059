// Helpers every entry lookup shares: the TTL map and the address list of an
// answer, the two-family lookup and the chain-following exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::coreadapter::coredns {

inline constexpr size_t kMaxEntryCNAMEs = 16;

// "缺少入口 DNS 问题"
const Error& errEntryNoQuestion();
// "入口 DNS 未返回完整且匹配的应答"
const Error& errEntryMismatchedReply();
// "入口 DNS 返回循环或过长的 CNAME 链"
const Error& errEntryCNAMEChain();

// A reply header for query: its id and opcode, QR set, for a standard query
// its RD and CD flags, and its question.
dnsmsg::Msg entryReplyHeader(const dnsmsg::Msg& query);

// Address text to TTL for the A/AAAA answers on the CNAME chain of the
// query's question, each limited by the CNAME records that led to it. The
// query holds one question.
std::map<std::string, uint32_t> entryResponseTTLs(const dnsmsg::Msg& query, const dnsmsg::Msg& reply);

// The addresses of the A and AAAA answers of a NOERROR message, in order.
std::vector<netip::Addr> entryMessageAddresses(const dnsmsg::Msg* msg);

// One exchange through a resolver's message interface (packed and unpacked
// here).
async::Task<Result<dnsmsg::Msg>> resolverExchange(resolver::ResolverPtr r, async::Context ctx,
                                                  dnsmsg::Msg query);

using EntryExchangeFunc = std::function<async::Task<Result<dnsmsg::Msg>>(async::Context, dnsmsg::Msg)>;

// Exchanges query and follows its CNAME chain (at most 16 records over all
// rounds, no name twice), asking again for the chain's end unless the
// reply's authority section holds an SOA record. The result answers query:
// the chain, then the records of the asked type at its end.
async::Task<Result<dnsmsg::Msg>> exchangeEntryRRSet(async::Context ctx, dnsmsg::Msg query,
                                                    EntryExchangeFunc exchange);

using EntryFamilyLookup = std::function<async::Task<Result<std::vector<netip::Addr>>>(uint16_t qtype)>;

// A on the caller and AAAA on its own task. With IPv4 addresses the AAAA
// result is awaited at most `wait` (100 ms when not positive); without, until
// it comes or ctx ends. IPv4 first; both empty gives A's error, else AAAA's.
async::Task<Result<std::vector<netip::Addr>>> lookupNodeFamilies(async::Context ctx,
                                                                 std::chrono::milliseconds wait,
                                                                 EntryFamilyLookup lookup);

}  // namespace zarvo::coreadapter::coredns
