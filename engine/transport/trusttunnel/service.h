// The TrustTunnel server: its request handler authenticates each CONNECT
// (407 before 405), answers the pseudo-hosts ("_check" 200, "_icmp" 501
// without an ICMP handler) and hands TCP flows and "_udp2" sessions to the
// flow handler. Start serves it in the engine's HTTP server (HTTP/1.1,
// HTTP/2 over TLS, h2c) on a TCP listener and in its HTTP/3 server on a UDP
// socket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/flow_handler.h"
#include "engine/component/auth/auth.h"
#include "engine/component/http/server.h"
#include "engine/log/log.h"

namespace zarvo::http {
class H3Server;
}
namespace zarvo::ssl {
struct Config;
}
namespace zarvo::quicio {
class Connection;
}

namespace zarvo::trusttunnel {

inline constexpr char kProtocol[] = "trusttunnel";

// Concurrent request streams one HTTP/3 client may hold open; credit comes
// back as streams end.
inline constexpr uint64_t kMaxIncomingStreams = 1024;

class IcmpConn;

// Receives "_icmp" tunnels; serves each until it ends.
class ICMPHandler {
 public:
  virtual ~ICMPHandler() = default;
  virtual net::Task<void> NewICMPConnection(async::Context ctx, std::shared_ptr<IcmpConn> conn) = 0;
};

struct ServiceOptions {
  // Request contexts derive from it.
  async::Context ctx = async::Context::Background();
  const log::ContextLogger* logger = nullptr;
  // Users and passwords; none authenticates nobody.
  auth::AuthenticatorPtr users;
  std::shared_ptr<net::FlowHandler> handler;
  // None: "_icmp" is answered 501.
  std::shared_ptr<ICMPHandler> icmpHandler;
  // Installed on every accepted QUIC connection (tuic/common's selector).
  std::string quicCongestionControl;
  int quicCwnd = 0;
  std::string quicBBRProfile;
  // Where HTTP/3 connections move once their handshake is done; none keeps
  // them on the socket's executor.
  std::function<net::Executor()> connectionExecutor;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions options) : opts_(std::move(options)) {}
  ~Service();

  // Serves HTTP/1.1, HTTP/2 (over TLS, or with prior knowledge) on tcp,
  // behind TLS when tls is given, and HTTP/3 on udp (which needs tls);
  // either may be null. Both are owned from now on. Fails only when HTTP/3
  // cannot be set up; then nothing was started.
  Result<void> Start(std::shared_ptr<net::Listener> tcp, net::PacketConnPtr udp,
                     std::shared_ptr<ssl::Config> tls);
  // Closes the HTTP servers (their flows end), the listener and the socket.
  Result<void> Close();

  // The HTTP handler: req and w live until it returns. The flow handed to
  // the flow handler stops writing to w once the handler returned.
  static http::Handler Handler(std::shared_ptr<Service> self);

  static net::Task<void> ServeHTTP(std::shared_ptr<Service> self, http::ServerRequest* req,
                                   http::ResponseWriter* w);

 private:
  void BadRequest(const http::ServerRequest& req, const Error& err) const;

  ServiceOptions opts_;
  std::mutex mu_;
  std::shared_ptr<http::Server> httpServer_;
  std::shared_ptr<net::Listener> tcpListener_;
  std::shared_ptr<http::H3Server> h3Server_;
  net::PacketConnPtr udpConn_;
};

}  // namespace zarvo::trusttunnel
