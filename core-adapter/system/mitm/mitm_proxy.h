// The HTTPS debugging proxy: a local CONNECT proxy on 127.0.0.1 that ends
// the tunnels to the chosen hosts itself with certificates of the debugging
// CA, forwards each decrypted request to the real host and records it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "core-adapter/system/mitm/proxy.h"
#include "core-adapter/system/mitm/target.h"
#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/component/http/roundtrip.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::coreadapter::mitm {

using mitmDuration = std::chrono::steady_clock::duration;

// The proxy's time limits.
struct mitmLimits {
  // The CONNECT server: the head, the reply and the wait for a next request.
  mitmDuration outerReadHeader = std::chrono::seconds(5);
  mitmDuration outerWrite = std::chrono::seconds(5);
  mitmDuration outerIdle = std::chrono::seconds(5);
  // The server inside a tunnel: the head; a request, head and body, from its
  // first byte; its answer from the end of the head; between requests.
  mitmDuration innerReadHeader = std::chrono::seconds(7);
  mitmDuration innerRead = std::chrono::seconds(30);
  mitmDuration innerWrite = std::chrono::seconds(30);
  mitmDuration innerIdle = std::chrono::seconds(15);
  // Upstream: TCP, TLS, the answer's head once the request went out whole
  // (its body included), and idle connections.
  mitmDuration upstreamDial = std::chrono::seconds(7);
  mitmDuration upstreamHandshake = std::chrono::seconds(7);
  mitmDuration upstreamResponseHeader = std::chrono::seconds(15);
  mitmDuration upstreamIdle = std::chrono::seconds(20);
};

// Waits d, or fails when ctx ends first.
using mitmWaitFunc = std::function<async::Task<Result<void>>(async::Context ctx, mitmDuration d)>;

// The idle upstream connections one proxy keeps across all its hosts (16).
class mitmIdleBudget {
 public:
  explicit mitmIdleBudget(size_t max) : max_(max) {}
  // A hold on one idle place, given back when the hold goes; null when
  // every place is held.
  std::shared_ptr<void> take();
  size_t held() const { return count_->load(); }

 private:
  size_t max_;
  std::shared_ptr<std::atomic<size_t>> count_ = std::make_shared<std::atomic<size_t>>(0);
};

// The open upstream connections of one host (24): a dial takes a slot
// first, and its connection gives it back when closed.
class mitmHostSlots {
 public:
  explicit mitmHostSlots(int max) : max_(max) {}
  bool tryTake();
  void give();
  int open() const { return open_.load(); }
  // Dials waiting for a slot now.
  int waiting() const { return waiting_.load(); }

 private:
  friend struct mitmHostWait;
  int max_;
  std::atomic<int> open_ = 0, waiting_ = 0;
  async::Notifier changed_;
};

// The upstream transport of one host, as the proxy makes one per host:
// HTTP/2 when the host's handshake picks "h2", else pooled HTTP/1.1 (2 idle
// and a place in idle), at most 24 connections open (a dial beyond waits
// for a slot, bounded by the request's context, and closes the host's idle
// connections to free one), TLS checked against roots and refused when
// only the certificate caDER vouches for the host.
struct mitmUpstream {
  http::RoundTripperPtr transport;
  std::shared_ptr<mitmHostSlots> slots;
};
mitmUpstream newMitmUpstream(const mitmTarget& t, ssl::CertPoolPtr roots, std::string caDER,
                             mitmLimits limits, std::shared_ptr<mitmIdleBudget> idle);

struct mitmOptions {
  mitmLimits limits;
  // The wait of the upstream's answer limit; none: the steady clock.
  mitmWaitFunc wait;
  // The roots upstream certificates are checked against; none: the
  // system's, as OpenSSL's default paths find them.
  ssl::CertPoolPtr roots;
  // The idle budget of the proxy's hosts; none: a budget of 16.
  std::shared_ptr<mitmIdleBudget> idle;
};

// Starts a proxy for the host list (entries that do not parse are skipped).
Result<std::shared_ptr<mitmProxy>> newMitmProxy(const std::vector<std::string>& hosts,
                                                std::shared_ptr<const OpenedCA> ca,
                                                std::shared_ptr<mitmRecorder> records);
// The same with other limits, clock or roots (tests).
Result<std::shared_ptr<mitmProxy>> newMitmProxyWith(const std::vector<std::string>& hosts,
                                                    std::shared_ptr<const OpenedCA> ca,
                                                    std::shared_ptr<mitmRecorder> records, mitmOptions opts);

// The query of a forwarded request: kept as written when every pair parses,
// else rebuilt from the pairs that do (keys sorted, values in their order):
// a pair holding ';' or a broken '%' escape is dropped.
std::string cleanMitmQuery(std::string_view raw);

}  // namespace zarvo::coreadapter::mitm
