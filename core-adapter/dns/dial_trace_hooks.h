// What the DNS side tells the trace of one diagnosed node dial: the entry
// lookups made for the dial and a node protocol that refused a connected
// entry. The trace itself belongs to the diagnosis, which sits above this
// package; it travels in the dial context under `diagnosisDialTraceKey`.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core-adapter/dns/dns_log.h"
#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"

namespace zarvo::coreadapter::coredns {

class dialTraceHooks {
 public:
  virtual ~dialTraceHooks() = default;
  // Whether the trace is still open and belongs to this resolver scope.
  virtual bool tracesScope(const dnsResolverScope* scope) const = 0;
  // A lookup of host starts; false when the trace does not take it (another
  // host, an IP literal).
  virtual bool lookup(std::string_view host, std::string_view type, std::string_view source) = 0;
  // The outcome of a lookup lookup() took; start is when it began (wall clock).
  virtual void endLookup(std::chrono::system_clock::time_point start, std::string_view type,
                         const std::vector<netip::Addr>& answers, const Error* err) = 0;
  // The node protocol failed on the TCP connection to ip.
  virtual void protocolRejected(const netip::Addr& ip, const Error& err) = 0;
};
using dialTraceHooksPtr = std::shared_ptr<dialTraceHooks>;

inline const async::ContextKey<dialTraceHooksPtr> diagnosisDialTraceKey{"diagnosisDialTraceKey"};

inline dialTraceHooks* dialTraceOf(const async::Context& ctx) {
  const dialTraceHooksPtr* t = ctx.Value(diagnosisDialTraceKey);
  return t ? t->get() : nullptr;
}

// "A", "AAAA", or "A/AAAA" for a lookup of both families.
inline std::string_view lookupTypeText(uint16_t qtype) {
  return qtype == 1 ? "A" : qtype == 28 ? "AAAA" : "A/AAAA";
}

// The lookup start of the engine's node resolver (initiator "proxy") of the
// traced scope; the trace that took it, or none.
inline dialTraceHooks* beginDialLookup(const async::Context& ctx, std::string_view initiator,
                                       const dnsResolverScope* scope, std::string_view host, std::string_view type) {
  dialTraceHooks* t = dialTraceOf(ctx);
  if (!t || initiator != "proxy" || !t->tracesScope(scope)) return nullptr;
  return t->lookup(host, type, "Harlun 节点解析器") ? t : nullptr;
}

}  // namespace zarvo::coreadapter::coredns
