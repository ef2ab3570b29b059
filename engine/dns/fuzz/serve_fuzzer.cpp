// The listener's request handler over hostile datagrams and stream frames,
// answered by a full chain. Input: one byte choosing the service (mode,
// IPv6) and UDP or TCP, then the query. A query that decodes gets a reply
// that decodes, carries its id and first question, and over UDP fits the
// request's size; one that does not decode gets none.
#include "engine/dns/fuzz/chain.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& services = dns::fuzz::Services();
  const bool udp = data[0] & 0x80;
  dns::ServicePtr s = services[(data[0] & 0x7f) % services.size()];
  std::vector<uint8_t> query(data + 1, data + size);
  auto q = dnsmsg::Unpack(query);
  auto out = dns::fuzz::RunToEnd(dns::ServeWire(s, query, udp));
  if (!q) {
    if (out) abort();
    return 0;
  }
  if (!out) abort();
  auto reply = dnsmsg::Unpack(*out);
  if (!reply || reply->id != q->id || !reply->response) abort();
  if (!q->question.empty() && (reply->question.empty() || reply->question[0] != q->question[0])) abort();
  if (udp && out->size() > std::max<size_t>(512, dnsmsg::UDPReplySize(*q))) abort();
  return 0;
}
