// The preview's DNS: the profile's own nameservers reached directly while
// the engine is stopped, limited to what can be reproduced faithfully
// (plain UDP and TCP, DNS over TLS, DNS over HTTPS, the system resolver,
// with literal-IP servers or an IP-only bootstrap).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"
#include "lib/dnsmsg/msg.h"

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

// The DNS exchanges of one preview at once: a lookup's budget travels in
// the context, so the bootstrap lookups nested in it share it.
inline constexpr size_t kPreviewDNSTokens = 8;
class previewDNSBudget {
 public:
  explicit previewDNSBudget(size_t tokens = kPreviewDNSTokens) : tokens_(tokens) {}
  // Waits for a token or the end of ctx; the release function gives it
  // back and may be called any number of times (only the first acts).
  async::Task<Result<std::function<void()>>> acquire(async::Context ctx);
  size_t held() const;

 private:
  mutable std::mutex mu_;
  size_t tokens_;
  size_t held_ = 0;
  async::Notifier freed_;
};
using previewDNSBudgetPtr = std::shared_ptr<previewDNSBudget>;
inline const async::ContextKey<previewDNSBudgetPtr> previewDNSBudgetKey{"previewDNSBudget"};

// A token of the context's budget; a context without one needs none (the
// release does nothing).
async::Task<Result<std::function<void()>>> acquirePreviewDNS(async::Context ctx);

// One message to one upstream: (context, endpoint, bootstrap, query).
using previewDNSExchange = std::function<async::Task<Result<dnsmsg::Msg>>(
    async::Context, previewDNSEndpoint, std::optional<previewLookup>, dnsmsg::Msg)>;

// The DoH reply cap: a body over this is refused.
inline constexpr size_t kMaxPreviewDoHBody = 65535;

// One message over udp, tcp, tcp-tls or https to the endpoint. A server
// given by name is resolved with bootstrap (none: refused). TLS defaults to
// version 1.2 at least with the endpoint's name as server name. A truncated
// UDP reply is asked again over TCP. DoH: POST, no redirects, the reply
// must answer the query.
async::Task<Result<dnsmsg::Msg>> exchangePreviewDNS(async::Context ctx, previewDNSEndpoint endpoint,
                                                    std::optional<previewLookup> bootstrap, dnsmsg::Msg query);

// A DoH reply body accepted: the response flag, not truncated, the query's
// ID and questions (names compared without regard to case).
Result<dnsmsg::Msg> checkPreviewDoHReply(const dnsmsg::Msg& query, std::span<const uint8_t> body);

// How a lookup reaches the network, and its timings.
struct previewDNSTransport {
  previewDNSExchange exchange;  // exchangePreviewDNS
  previewLookup system;         // the operating system's resolver ("ip4" or "ip6")
  // A primary lookup's time-out: at most this, or half of what is left of
  // the context.
  std::chrono::milliseconds primaryLimit{3000};
  // How long AAAA may still come once A has addresses.
  std::chrono::milliseconds aaaaGrace{100};
};
previewDNSTransport defaultPreviewDNSTransport();

// A lookup over endpoints. A primary one waits for every endpoint of a
// family and drops 198.18.0.0/15 answers; a bootstrap one takes a family's
// first reply with addresses and keeps them.
previewLookup newPreviewDNSLookup(std::vector<previewDNSEndpoint> endpoints, bool primary,
                                  std::optional<previewLookup> bootstrap, previewDNSTransport transport);

// The entry lookup over the profile's servers.
Result<previewLookup> previewDNSLookup(const value::Mapping& config);
Result<previewLookup> previewDNSLookupWith(const value::Mapping& config, const previewDNSTransport& transport);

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
