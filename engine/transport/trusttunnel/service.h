// The TrustTunnel server's request handler: authenticates each CONNECT
// (407 before 405), answers the pseudo-hosts ("_check" 200, "_icmp" 501)
// and hands TCP flows and "_udp2" sessions to the flow handler. It runs in
// the engine's HTTP server (HTTP/1.1, HTTP/2 over TLS, h2c) and its HTTP/3
// server alike.
#pragma once

#include <memory>

#include "engine/common/async/context.h"
#include "engine/common/net/flow_handler.h"
#include "engine/component/auth/auth.h"
#include "engine/component/http/server.h"
#include "engine/log/log.h"

namespace zarvo::trusttunnel {

inline constexpr char kProtocol[] = "trusttunnel";

struct ServiceOptions {
  // Request contexts derive from it.
  async::Context ctx = async::Context::Background();
  const log::ContextLogger* logger = nullptr;
  // Users and passwords; none authenticates nobody.
  auth::AuthenticatorPtr users;
  std::shared_ptr<net::FlowHandler> handler;
};

class Service {
 public:
  explicit Service(ServiceOptions options) : opts_(std::move(options)) {}

  // The HTTP handler: req and w live until it returns. The flow handed to
  // the flow handler stops writing to w once the handler returned.
  static http::Handler Handler(std::shared_ptr<Service> self);

  static net::Task<void> ServeHTTP(std::shared_ptr<Service> self, http::ServerRequest* req,
                                   http::ResponseWriter* w);

 private:
  void BadRequest(const http::ServerRequest& req, const Error& err) const;

  ServiceOptions opts_;
};

}  // namespace zarvo::trusttunnel
