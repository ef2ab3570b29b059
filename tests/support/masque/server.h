// A small CONNECT-IP server for the tests: HTTP/3 extended CONNECT with
// context-ID-0 HTTP datagrams on a UDP socket, the HTTP/2 form (DATAGRAM
// capsules in the bodies, behind TLS) on a TCP listener, and classic
// HTTP/3 CONNECT for the layer-4 mode. A tunnel's packets go into
// lib/netstack's passive stack, whose TCP flows and UDP datagrams are sent
// on to their (loopback) destinations, as the TUN inbound does. Clients
// must present a certificate; the server's own is for its EC key. Kept
// minimal; there is no server in the product.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/runtime.h"
#include "engine/common/net/conn.h"
#include "engine/transport/masque/masque.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::masquetest {

// An EC P-256 key in the forms the outbound takes.
struct ECKey {
  masque::KeyPtr key;
  std::vector<uint8_t> sec1;  // private, SEC 1 DER
  std::vector<uint8_t> pkix;  // public, PKIX DER
  std::string privateB64, publicB64;
};
ECKey NewECKey();

// A self-signed certificate for key and name.
ssl::Certificate SelfSigned(const ECKey& key, const std::string& name);

struct ServerOptions {
  int status = 200;    // the CONNECT-IP answer
  int l4Status = 200;  // the classic CONNECT answer
  std::string name = "masque.test";
  uint16_t quicPort = 0;     // 0: any free one
  std::optional<ECKey> key;  // none: a new one
  // Awaited before a CONNECT-IP request over HTTP/3 is answered (a test
  // holds the answer back with it).
  std::function<async::Task<void>()> beforeAnswer;
};

// What a request looked like.
struct Seen {
  std::string method, protocol, scheme, authority, path;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  std::string Header(const std::string& name) const;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> Start(const net::Executor& ex, ServerOptions o);
  ~Server();
  void Close();

  uint16_t QuicPort() const;
  uint16_t TlsPort() const;
  // The key whose public half the client pins.
  const ECKey& Key() const { return key_; }
  std::vector<Seen> Requests() const;
  // ROUTE_ADVERTISEMENT capsule values received.
  std::vector<std::vector<uint8_t>> Routes() const;
  // Tunnels set up so far.
  size_t Tunnels() const;

  struct Impl;

 private:
  Server() = default;
  ServerOptions o_;
  ECKey key_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zarvo::masquetest
