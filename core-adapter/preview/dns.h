// The preview's DNS: the profile's own nameservers reached directly while
// the engine is stopped, limited to what can be reproduced faithfully
// (plain UDP and TCP, DNS over TLS, DNS over HTTPS, the system resolver,
// with literal-IP servers or an IP-only bootstrap).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::preview {

// (context, "ip" / "ip4" / "ip6", host) -> addresses.
using previewLookup =
    std::function<async::Task<Result<std::vector<netip::Addr>>>(async::Context, std::string, std::string)>;

// One upstream server.
struct previewDNSEndpoint {
  std::string network;  // udp, tcp, tcp-tls, https or system
  std::string address;  // host:port (IPv6 bracketed); the whole URL for https; empty for system
  std::string name;     // host without port; empty for system
  friend bool operator==(const previewDNSEndpoint&, const previewDNSEndpoint&) = default;
};

// The most servers one list may hold.
inline constexpr size_t kMaxPreviewDNSServers = 16;

// The servers of one list, in order, or the refusal of the first one the
// preview cannot reproduce.
Result<std::vector<previewDNSEndpoint>> previewDNSEndpoints(const value::Sequence& servers);

// The servers chosen from a rendered configuration's `dns` section: the
// primary list (never empty: "system" when the profile names none) and the
// bootstrap that resolves its server names (none: the system resolver).
struct previewDNSServers {
  std::vector<previewDNSEndpoint> primary;
  std::optional<std::vector<previewDNSEndpoint>> bootstrap;
};
Result<previewDNSServers> choosePreviewDNSServers(const value::Mapping& config);

// The entry lookup over the profile's servers.
Result<previewLookup> previewDNSLookup(const value::Mapping& config);

// The PREVIEW_UNSUPPORTED refusal of a DNS setting, built around detail.
Error previewDNSRefusal(std::string_view detail);

// A diagnosis' own entry lookups (they may ask for AAAA with IPv6 off).
inline const async::ContextKey<bool> previewDiagnosticDNSLookupKey{"previewDiagnosticDNSLookup"};

// What a diagnosis' entry resolution found, answered again without DNS
// traffic by the entry resolver.
struct previewDiagnosisAnswers {
  std::string host;  // entry domain key
  std::array<std::vector<netip::Addr>, 2> families;  // A, AAAA
  std::array<std::optional<Error>, 2> errors;
  Result<std::vector<netip::Addr>> lookup(std::string_view host, std::string_view network) const;
};
inline const async::ContextKey<previewDiagnosisAnswers> previewDiagnosisAnswersKey{"previewDiagnosisAnswers"};

}  // namespace zarvo::coreadapter::preview
