// Entry references: the real addresses of a node entry whose answer was
// mapped, looked up again through encrypted upstreams that verify
// certificates.
#pragma once

#include <chrono>
#include <optional>

#include "core-adapter/dns/dns_record.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "lib/dnsmsg/msg.h"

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

}  // namespace zarvo::coreadapter::coredns
