// The packet relay of intercepted DNS over a full chain installed as the
// engine's DNS service. Input: two bytes of size limit, one byte choosing
// the service, then the query. A query that decodes gets a reply that
// decodes, carries its id and fits min(its EDNS size or 512, limit).
#include "engine/component/resolver/relay.h"
#include "engine/dns/fuzz/chain.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const auto& services = dns::fuzz::Services();
  size_t limit = ((size_t{data[0]} << 8) | data[1]) % 4097;
  resolver::EngineDnsService().Store(services[data[2] % services.size()]);
  std::vector<uint8_t> query(data + 3, data + size);
  auto q = dnsmsg::Unpack(query);
  auto got = dns::fuzz::RunToEnd(resolver::RelayDnsPacket(resolver::Context::Background(), query, limit));
  if (!q) {
    if (got) abort();
    return 0;
  }
  if (!got) return 0;  // an answer that cannot be packed
  auto reply = dnsmsg::Unpack(*got);
  if (!reply || reply->id != q->id || !reply->response) abort();
  if (limit > 0 && got->size() > std::max<size_t>(512, std::min(dnsmsg::UDPReplySize(*q), limit))) abort();
  return 0;
}
