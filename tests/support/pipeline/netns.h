// dnsmasq in a network namespace of its own, reached from the host by a
// route over a veth pair, and a DNS query sent by socat under socksify
// (Dante's client library). Dante sends to directly attached networks
// (loopback included) without the proxy, so a server it must reach through
// the proxy lives behind a route:
//
//   host  zuh<pid>-<n> 10.X.Y.1/30  <-->  zun0 10.X.Y.2/30  namespace
//         route 10.X.Z.53 via 10.X.Y.2                      lo 10.X.Z.53, dnsmasq
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/peers.h"

namespace zarvo::pipeline {

class NamespacedDnsmasq {
 public:
  // Builds the namespace and starts dnsmasq answering every `address`
  // (dnsmasq's --address texts, e.g. "/a.test/192.0.2.7") once it answers
  // the query for `probe` (a name and its expected address).
  NamespacedDnsmasq(const std::string& dir, const std::vector<std::string>& addresses, const std::string& probeName,
                    const std::string& probeAnswer);
  ~NamespacedDnsmasq();
  NamespacedDnsmasq(const NamespacedDnsmasq&) = delete;
  NamespacedDnsmasq& operator=(const NamespacedDnsmasq&) = delete;

  // The system refused to make a network namespace: skip, with Error().
  bool Refused() const { return lab_.Refused(); }
  // Empty when dnsmasq answers on Server(); otherwise what failed.
  const std::string& Error() const { return error_; }
  // dnsmasq's address (port 53).
  const std::string& Server() const { return server_; }

 private:
  testing::NetnsLab lab_;
  std::string server_, error_;
  std::unique_ptr<testing::Peer> dnsmasq_;
};

// A query for the A record of `name` with the given id, sent by socat under
// socksify through the SOCKS5 proxy on 127.0.0.1:socksPort to server:53 (UDP
// ASSOCIATE); the reply's wire bytes (empty when none came). Files go to dir.
std::vector<uint8_t> SocksifiedDnsQuery(const std::string& dir, uint16_t socksPort, const std::string& server,
                                        const std::string& name, uint16_t id);

}  // namespace zarvo::pipeline
