// The core's own DNS listener: TCP and UDP on the address of the settings'
// DNS overrides, answering through the running engine's DNS service. It is
// checked before a start, opened after the local proxy ports and closed by
// the stop and by the clean-up of a failed start.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/settings/settings.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/log/limiter.h"

namespace zarvo::resolver {
class Service;
}

namespace zarvo::coreadapter::logs {
class CoreLog;
}

namespace zarvo::coreadapter::runtime {

// The settings' `listen` when it is a non-empty text, else the default
// for the LAN setting ("127.0.0.1:1053", or "0.0.0.0:1053" with LAN access).
std::string dnsListenAddress(const settings::CoreSettings& s, bool allowLAN);

// How much work the listener takes on at once. A UDP query past a bound is
// dropped unanswered (the client retries, as after a lost datagram; an
// answer would cost as much as the query and could be aimed at a forged
// source address); a TCP connection past its bound is closed at once.
struct DNSListenerLimits {
  // UDP queries being answered, from all clients together.
  size_t udpInFlight = 256;
  // Of those, from one client address.
  size_t udpPerClient = 64;
  // Open TCP connections; each answers one query at a time.
  size_t tcpConns = 64;
  // Drops are logged at most once per interval, with their count.
  std::chrono::steady_clock::duration dropLogInterval = std::chrono::seconds(10);
};

// The admission of UDP queries: a count in flight for the listener and per
// client address. Thread-safe.
class DNSQueryBudget {
 public:
  DNSQueryBudget(size_t total, size_t perClient) : total_(total), perClient_(perClient) {}
  // Takes a place for one query from client; false when a bound is reached.
  bool Acquire(const netip::Addr& client);
  // Gives back the place taken by Acquire.
  void Release(const netip::Addr& client);
  size_t InFlight() const;
  // Client addresses with a query in flight.
  size_t Clients() const;

 private:
  const size_t total_, perClient_;
  mutable std::mutex mu_;
  size_t inFlight_ = 0;
  std::map<netip::Addr, size_t> perAddr_;
};

// Counts dropped work and says when to log it: the first drop at once, then
// at most once per interval, with the count since the last line (the
// engine's line limiter, with one key).
class DropLog {
 public:
  explicit DropLog(std::chrono::steady_clock::duration interval) : lines_(interval) {}
  // One more drop at now; the count to report when a line is due, else 0.
  uint64_t Dropped(std::chrono::steady_clock::time_point now) { return lines_.Due({}, now); }

 private:
  log::LineLimiter lines_;
};

// The running listener. Requests read its service through an atomic
// reference; Close() stops both servers.
class DNSListener {
 public:
  ~DNSListener();
  DNSListener(const DNSListener&) = delete;
  DNSListener& operator=(const DNSListener&) = delete;

  // The address as configured.
  const std::string& Address() const;
  // The bound sockets (the real ports for port 0).
  netip::AddrPort TCPAddr() const;
  netip::AddrPort UDPAddr() const;
  // Hot reload: later requests use service.
  void SwapService(std::shared_ptr<resolver::Service> service);
  // Closes both sockets and the open TCP connections, then waits (at most
  // 1 s) until both servers have ended. Idempotent. Called from a plain
  // thread (the core's request threads), never from an engine I/O thread.
  void Close();

  struct State;

 private:
  friend Result<std::shared_ptr<DNSListener>> serveDNSListener(logs::CoreLog&, const std::string&,
                                                               std::shared_ptr<net::Listener>,
                                                               std::vector<net::PacketConnPtr>,
                                                               std::shared_ptr<resolver::Service>,
                                                               DNSListenerLimits);
  DNSListener() = default;
  std::shared_ptr<State> st_;
};
using DNSListenerPtr = std::shared_ptr<DNSListener>;

// Before a start: nothing for a disabled address; the address's rules; no
// positive proxy port equal to its port (INVALID_PORT); no bind when the
// running listener has the same address or port; else a TCP and a UDP test
// bind (PORT_IN_USE and the listen-error texts).
Result<void> preflightDNSListener(logs::CoreLog& log, const std::string& address,
                                  const settings::PortSettings& ports, const DNSListener* running);

// Opens the listener (none for a disabled address). Without a service:
// DNS_LISTEN_FAILED "Harlun DNS 服务未就绪"; bind errors map through
// listenerFailure with DNS_LISTEN_FAILED. Drops past the limits are logged
// to log, which must outlive the listener.
Result<DNSListenerPtr> startDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<resolver::Service> service,
                                        DNSListenerLimits limits = {});

// The listener over sockets already opened: startDNSListener opens them
// and calls this; tests hand in an acceptor of their own. Takes both.
Result<DNSListenerPtr> serveDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<net::Listener> tcp, net::PacketConnPtr udp,
                                        std::shared_ptr<resolver::Service> service, DNSListenerLimits limits = {});
// The same over several UDP sockets sharing one port (at least one); each
// is served on its own executor, in batches where it is a plain socket.
Result<DNSListenerPtr> serveDNSListener(logs::CoreLog& log, const std::string& address,
                                        std::shared_ptr<net::Listener> tcp,
                                        std::vector<net::PacketConnPtr> udp,
                                        std::shared_ptr<resolver::Service> service,
                                        DNSListenerLimits limits = {});

// Closes and forgets the listener held in slot (nothing when empty).
void stopDNSListener(DNSListenerPtr& slot);

// The reply to one query (wire form), or nothing for a message that does
// not decode. The service gets 5 s; a failing, empty or throwing service
// gives SERVFAIL with the question. Over UDP the reply is cut to the
// request's EDNS size, or 512.
async::Task<std::optional<std::vector<uint8_t>>> answerDNSQuery(std::shared_ptr<resolver::Service> service,
                                                                std::vector<uint8_t> query, bool udp);

}  // namespace zarvo::coreadapter::runtime
