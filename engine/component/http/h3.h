// The engine's HTTP server over HTTP/3: the same handlers the HTTP/1.1 and
// HTTP/2 server runs, served on the QUIC connections of a UDP socket
// (lib/h3 underneath). Requests stream both ways as on HTTP/2; there is no
// take-over of the connection.
//
// Threading: every connection runs on the socket's executor through its
// handshake; with connectionExecutor it then moves to the executor that
// names (the handlers of its requests run there), else it stays. Close may
// be called from any thread.
#pragma once

#include <functional>
#include <memory>

#include "engine/component/http/server.h"
#include "lib/quic/endpoint.h"

namespace zarvo::quicio {
class Connection;
}

namespace zarvo::http {

class H3Server {
 public:
  // Serves handler on pc (owned from now on) with the endpoint's TLS and
  // QUIC settings; the caller's TLS settings name ALPN "h3". onAccept sees
  // every accepted QUIC connection before HTTP/3 starts on it, on the
  // connection's executor (a congestion controller is installed there).
  static std::shared_ptr<H3Server> Listen(net::PacketConnPtr pc, quic::EndpointConfig ec, Handler handler,
                                          std::function<net::Executor()> connectionExecutor = {},
                                          std::function<void(quicio::Connection&)> onAccept = {});
  ~H3Server();
  H3Server(const H3Server&) = delete;
  H3Server& operator=(const H3Server&) = delete;

  netip::AddrPort Addr() const;
  // Ends every connection and the socket; the handlers' contexts end.
  void Close();

  struct Impl;

 private:
  H3Server() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::http
