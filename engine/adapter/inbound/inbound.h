// What every inbound shares: the constructors that turn an accepted
// connection, a received datagram or an HTTP request into the flow's
// Metadata, the additions through which a listener adds its own facts, the
// LAN peer filter and the skip-auth test the local proxy listeners apply at
// every accept, and the back-off of accept and read loops.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::inbound {

using constant::Metadata;
using constant::MetadataPtr;
using constant::NetAddr;

// One change a listener makes to each of its flows' records. They run in
// list order after the constructor's own.
using Addition = std::function<void(Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// SrcIP/SrcPort (InIP/InPort) as SetRemoteAddr reads them from addr;
// unchanged when nothing can be read.
Addition WithSrcAddr(NetAddr addr);
Addition WithInAddr(NetAddr addr);
// The destination through SetRemoteAddr; a failure is ignored.
Addition WithDstAddr(NetAddr addr);
Addition Placeholder();

void ApplyAdditions(Metadata& m, const Additions& own, const Additions& callers);

// The destination from a SOCKS-form target (types 1, 3, 4; anything else
// sets nothing). Names lose trailing dots, IPv4-mapped addresses are
// stored as IPv4.
void ParseSocksAddr(socks5::AddrView target, Metadata& m);
// The destination from a request's host ("host", "host:port", "[v6]:port"):
// an empty port is 80; trailing dots are dropped.
void ParseHTTPAddr(std::string_view requestHost, Metadata& m);

// A stream flow of type `type` to target.
MetadataPtr NewSocket(socks5::AddrView target, const net::Conn& conn, constant::Type type,
                      const Additions& additions);
// One datagram of type `type` to target; InIP/InPort only when the datagram
// knows the socket it came in on.
MetadataPtr NewPacket(socks5::AddrView target, const constant::UDPPacket& packet, constant::Type type,
                      const Additions& additions);
// A flow of the HTTP proxy's forwarding client: addresses from the client's
// connection.
MetadataPtr NewHTTP(socks5::AddrView target, const net::Conn& client, const Additions& additions);
// A CONNECT flow: destination from the request's host.
MetadataPtr NewHTTPS(std::string_view requestHost, const net::Conn& conn, const Additions& additions);

// ---- process-wide peer filter and socket switches ----

void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
std::shared_ptr<const std::vector<netip::Prefix>> SkipAuthPrefixes();
void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
std::shared_ptr<const std::vector<netip::Prefix>> AllowedIPs();
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);
std::shared_ptr<const std::vector<netip::Prefix>> DisAllowedIPs();
void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

// The peer lies inside the skip-auth prefixes.
bool SkipAuthRemoteAddr(const NetAddr& peer);
// True when the peer passes the LAN filter and may be served (the name is
// historical: false means turn it away).
bool IsRemoteAddrDisAllowed(const NetAddr& peer);

// ---- accept and read loops ----

// Whether a failed accept or read is worth retrying at once (the failure
// belongs to one connection) or the loop should wait for a shortage of
// descriptors, buffers or memory to pass.
bool IsTransientAcceptError(const Error& err);

// The wait of a loop that hit a shortage: 5 ms doubling to 1 s, reset by a
// success, one warning per episode.
class LoopBackoff {
 public:
  explicit LoopBackoff(std::string what) : what_(std::move(what)) {}
  // After a failure of an open listener: how long to wait (zero: retry now).
  std::chrono::milliseconds Failed(const Error& err);
  void Succeeded() {
    delay_ = std::chrono::milliseconds(0);
    warned_ = false;
  }

 private:
  std::string what_;
  std::chrono::milliseconds delay_{0};
  bool warned_ = false;
};

// Waits d (nothing for zero): the pause of a loop's back-off.
async::Task<void> Pause(std::chrono::milliseconds d);

// Hands a connection to the tunnel in a task that owns the tunnel until the
// flow ends (a member coroutine spawned on its own holds only `this`).
async::Task<void> HandOver(constant::TunnelPtr tunnel, net::ConnPtr c, constant::MetadataPtr m);

}  // namespace zarvo::inbound
