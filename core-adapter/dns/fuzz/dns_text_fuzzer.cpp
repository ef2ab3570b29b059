// The core DNS services' readers of outside text and bytes: engine "[DNS] "
// log lines, dns.query payloads, reply messages as the entry lookups read
// them, and the text rewrite of mapped addresses. None may crash, and a
// parsed line's answers are addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/dns/dns_query.h"
#include "core-adapter/dns/entry_dns.h"
#include "core-adapter/dns/entry_reference.h"
#include "lib/dnsmsg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::coreadapter::coredns;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto now = std::chrono::system_clock::time_point{};

  if (auto rec = dnsTransportObservation(text, now)) {
    for (const auto& a : rec->Answers)
      if (!zarvo::netip::ParseAddr(a)) std::abort();
  }
  (void)parseDNSQuery(text);
  (void)visibleEntryText(text, nullptr);
  (void)redactDNSUpstream(text);

  auto reply = zarvo::dnsmsg::Unpack(std::span<const uint8_t>(data, size));
  if (reply && !reply->question.empty()) {
    zarvo::dnsmsg::Msg query;
    zarvo::dnsmsg::SetQuestion(query, reply->question.front().name, reply->question.front().qtype);
    (void)entryMessageAddresses(&*reply);
    (void)entryResponseTTLs(query, *reply);
    (void)entryReferenceAnswerValues(query, &*reply, nullptr, true, now);
    (void)entryReferenceAnswerValues(query, &*reply, nullptr, false, now);
  }
  return 0;
}
