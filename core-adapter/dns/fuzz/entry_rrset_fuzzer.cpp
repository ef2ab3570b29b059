// The entry lookup's chain following over a scripted exchange: the input is
// a list of replies (each a flag byte, a 16-bit length and message bytes);
// round i of exchangeEntryRRSet gets reply i decoded, with the question and
// id of what it asked put in when the flag's low bit is set (so that chains
// are followed past the exact-question check). Nothing may crash, and an
// answer must answer the query with at most 16 CNAME records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "core-adapter/dns/entry_dns.h"
#include "engine/dns/fuzz/chain.h"
#include "lib/dnsmsg/msg.h"

namespace {

using namespace zarvo;

struct Scripted {
  uint8_t flags;
  std::span<const uint8_t> bytes;
};

// Reply `*round` of the script, decoded.
async::Task<Result<dnsmsg::Msg>> Answer(std::shared_ptr<const std::vector<Scripted>> replies,
                                        std::shared_ptr<size_t> round, dnsmsg::Msg q) {
  if (*round >= replies->size()) co_return Fail(Error("no more replies"));
  const Scripted& s = (*replies)[(*round)++];
  auto m = dnsmsg::Unpack(s.bytes);
  if (!m) co_return Fail(m.error());
  if (s.flags & 1) {
    m->id = q.id;
    m->question = q.question;
  }
  co_return *m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto replies = std::make_shared<std::vector<Scripted>>();
  for (size_t at = 0; at + 3 <= size && replies->size() < 32;) {
    const uint8_t flags = data[at];
    const size_t len = std::min<size_t>((size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
    replies->push_back({flags, std::span<const uint8_t>(data + at + 3, len)});
    at += 3 + len;
  }
  auto round = std::make_shared<size_t>(0);
  coreadapter::coredns::EntryExchangeFunc exchange = [replies, round](async::Context, dnsmsg::Msg q) {
    return Answer(replies, round, std::move(q));
  };
  dnsmsg::Msg query;
  dnsmsg::SetQuestion(query, "node.fuzz.", (size > 0 && (data[0] & 2)) ? dnsmsg::TypeAAAA : dnsmsg::TypeA);
  auto got = dns::fuzz::RunToEnd(
      coreadapter::coredns::exchangeEntryRRSet(async::Context::Background(), query, exchange));
  if (got) {
    if (got->question.size() != 1 || got->question[0].name != query.question[0].name ||
        got->question[0].qtype != query.question[0].qtype || got->id != query.id)
      std::abort();
    size_t cnames = 0;
    for (const auto& rr : got->answer) cnames += rr.type == dnsmsg::TypeCNAME;
    if (cnames > 16) std::abort();
  }
  return 0;
}
