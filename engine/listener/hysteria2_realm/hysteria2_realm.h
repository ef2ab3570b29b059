// The Hysteria 2 realm rendezvous server ("hysteria2-realm" inbound): an
// HTTP API under /v1/ through which Hysteria 2 servers register a realm
// with their public addresses and clients ask to meet them. It carries no
// proxy traffic and keeps all of its state in memory; its clocks are the
// caller's, so tests do not wait 10 or 60 s.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/async/notifier.h"
#include "engine/component/http/server.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"

namespace re2 {
class RE2;
}

namespace zarvo::hysteria2_realm {

inline constexpr std::string_view kDefaultRealmNamePattern = "^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$";
inline constexpr size_t kMaxBody = 4096;
inline constexpr size_t kMaxAddresses = 8;
inline constexpr size_t kEventQueue = 16;
inline constexpr size_t kMaxPending = 16;
inline constexpr int kTTLSeconds = 60;

struct Hysteria2RealmServer {
  bool Enable = false;
  std::string Listen;
  std::string Token;
  int MaxRealms = 0;
  int MaxRealmsPerIP = 0;
  std::string TrustedProxyHeader;
  std::string RealmNamePattern;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::vector<std::string> ALPN;
  std::string String() const;
};

// The clocks of one service: now for the session lifetimes, how long a
// connect waits for the server's answer, how often the reaper looks.
struct Clocks {
  std::function<std::chrono::steady_clock::time_point()> Now = std::chrono::steady_clock::now;
  std::chrono::steady_clock::duration ConnectWait = std::chrono::seconds(10);
  std::chrono::steady_clock::duration ReapEvery = std::chrono::seconds(1);
};

struct Options {
  std::string Token;
  int MaxRealms = 0;
  int MaxRealmsPerIP = 0;
  std::string ProxyHeader;
  std::string Pattern;  // empty: the default
  Clocks Clock;
};

// What a route answers: a status with a JSON body (204: none); status 0
// when the route wrote its own answer or nobody waits for one.
struct Reply {
  int status = 0;
  std::string body;
};

// The shared state behind every route: realms, sessions, per-IP counts.
class Service : public std::enable_shared_from_this<Service> {
 public:
  // "invalid realm name pattern %q: %v" for a pattern that does not compile.
  static Result<std::shared_ptr<Service>> New(Options o);
  ~Service();

  // Serves the requests (the 4,096-byte body limit applies).
  http::Handler Handler();
  // Ends the sessions past their lifetime; how many (the reaper's step).
  int Reap();
  // Live sessions (tests).
  size_t Sessions() const;

 private:
  struct Session;
  struct Slot;
  using SessionPtr = std::shared_ptr<Session>;
  explicit Service(Options o);
  // The request and the writer live until the handler's task ends.
  static net::Task<void> Entry(std::weak_ptr<Service> weak, http::ServerRequest* req, http::ResponseWriter* w);
  net::Task<Reply> Route(http::ServerRequest* req, http::ResponseWriter* w);
  net::Task<Reply> Register(http::ServerRequest* req, http::ResponseWriter* w, std::string realm);
  net::Task<Reply> Deregister(http::ServerRequest* req, http::ResponseWriter* w, std::string realm);
  net::Task<Reply> Heartbeat(http::ServerRequest* req, http::ResponseWriter* w, std::string realm);
  net::Task<Reply> Events(http::ServerRequest* req, http::ResponseWriter* w, std::string realm);
  net::Task<Reply> Connect(http::ServerRequest* req, http::ResponseWriter* w, std::string realm);
  net::Task<Reply> ConnectResponse(http::ServerRequest* req, http::ResponseWriter* w, std::string realm,
                                   std::string nonce);

  std::string ClientIP(const http::ServerRequest& req) const;
  bool RealmTokenOK(const http::ServerRequest& req) const;
  SessionPtr SessionByToken(const http::ServerRequest& req, const std::string& realm);
  bool SendEvent(const SessionPtr& s, std::string kind, std::string data);
  void EndLocked(const SessionPtr& s);

  Options opt_;
  std::unique_ptr<re2::RE2> pattern_;
  mutable std::mutex mu_;
  std::map<std::string, SessionPtr> realms_;
  std::map<std::string, SessionPtr> sessions_;
  std::map<std::string, int> ipCounts_;
};

// Listens on every address of cfg.Listen (TLS when certificate and key are
// both set); one service behind them and its reaper. On failure nothing
// stays open.
Result<sing::MultiAddrListenerPtr> New(const Hysteria2RealmServer& cfg,
                                       std::shared_ptr<constant::InboundListenConfig> lc, constant::TunnelPtr tunnel,
                                       inbound::Additions additions, Clocks clocks = {});

}  // namespace zarvo::hysteria2_realm
