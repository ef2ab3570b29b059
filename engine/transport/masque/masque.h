// MASQUE client pieces: a CONNECT-IP tunnel (RFC 9484) over HTTP/3
// extended CONNECT or over HTTP/2 with the packets as capsules in the
// bodies, the layer-4 client (one HTTP/3 CONNECT per TCP flow), and the TLS
// settings that present a certificate made from the client's own EC key and
// trust the server by its pinned ECDSA key. Only whole IP packets move here;
// the outbound feeds them into its user-space IP stack.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/roundtrip.h"
#include "lib/tls/ssl/config.h"

struct evp_pkey_st;

namespace zarvo::quicio {
class Connection;
}
namespace zarvo::h3 {
class ClientConn;
class ClientStream;
}  // namespace zarvo::h3
namespace zarvo::http {
class BodyPipe;
}

namespace zarvo::masque {

using async::Task;
using QuicConnPtr = std::shared_ptr<quicio::Connection>;

// The outside service the outbound reaches when `uri` and `sni` are left
// empty. One place for them; the tests always set both.
struct ServiceDefaults {
  std::string_view uri;
  std::string_view connectIPServerName;  // CONNECT-IP over HTTP/3 and HTTP/2
  std::string_view l4ServerName;         // "h3-l4proxy"
};
inline constexpr ServiceDefaults kServiceDefaults{
    "https://cloudflareaccess.com",
    "consumer-masque.cloudflareclient.com",
    "consumer-masque.cloudflareclient.com",
};

// The SETTINGS parameter the service expects (value 1).
inline constexpr uint64_t kSettingsServiceFlag = 0x276;
// Extended CONNECT's protocol and the HTTP/2 mode's protocol header.
inline constexpr std::string_view kConnectIPProtocol = "cf-connect-ip";
// Capsule types (RFC 9297, RFC 9484).
inline constexpr uint64_t kCapsuleDatagram = 0x00;
inline constexpr uint64_t kCapsuleAddressAssign = 0x01;
inline constexpr uint64_t kCapsuleAddressRequest = 0x02;
inline constexpr uint64_t kCapsuleRouteAdvertisement = 0x03;
// The largest IP packet a DATAGRAM capsule may carry; a longer one is a
// broken peer and ends the tunnel.
inline constexpr uint64_t kMaxDatagramCapsule = 65535;

// The remote "tls: access denied" alert during the tunnel set-up.
const Error& ErrLoginFailed();

// ---- packets ----

// A received payload: one IP packet, or the reason it is dropped
// ("connect-ip: empty packet", "connect-ip: malformed datagram: too short",
// "connect-ip: unknown IP versions: %d").
Result<void> ValidatePacket(std::span<const uint8_t> p);
// Readies an outgoing packet in place: the TTL or hop limit goes down by
// one (the IPv4 header checksum recomputed over the whole header); a
// packet that cannot be forwarded is an error and is dropped by the
// caller. An empty packet passes unchanged.
Result<void> composeDatagram(std::span<uint8_t> p);

// One inclusive address range of a ROUTE_ADVERTISEMENT capsule.
struct IPRoute {
  uint8_t version = 4;              // 4 or 6
  std::vector<uint8_t> start, end;  // 4 or 16 bytes
  uint8_t protocol = 0;             // 0: any
};
// The capsule's value for routes.
std::vector<uint8_t> EncodeRouteAdvertisement(const std::vector<IPRoute>& routes);
// All of IPv4 and all of IPv6, any protocol: what the client advertises.
std::vector<IPRoute> AllRoutes();
// A capsule on the wire: type, length, value.
std::vector<uint8_t> EncodeCapsule(uint64_t type, std::span<const uint8_t> value);

// The HTTP/2 mode's capsule stream, cut into DATAGRAM payloads without I/O.
// Other capsules are skipped as they pass, however long they claim to be,
// without being held; a DATAGRAM capsule over kMaxDatagramCapsule is an
// error (the stream is out of step from there on).
class CapsuleStream {
 public:
  // Consumes data; every whole DATAGRAM payload is appended to out.
  Result<void> Feed(std::span<const uint8_t> data, std::vector<std::vector<uint8_t>>& out);
  // Bytes held at most: a capsule head or one DATAGRAM payload.
  size_t Held() const { return head_.size() + payload_.size(); }

 private:
  enum class State { Head, Skip, Datagram };
  State state_ = State::Head;
  std::vector<uint8_t> head_;
  uint64_t remaining_ = 0;
  std::vector<uint8_t> payload_;
};

// ---- the tunnel ----

// The tunnel as the outbound sees it.
class IpConn {
 public:
  virtual ~IpConn() = default;
  // One valid IP packet (invalid payloads are logged and skipped).
  virtual Task<Result<std::vector<uint8_t>>> ReadPacket() = 0;
  // Sends one packet (changed in place); the reply (an ICMP packet for an
  // undeliverable one) is always empty here.
  virtual Task<Result<std::vector<uint8_t>>> WritePacket(std::span<uint8_t> packet) = 0;
  virtual Result<void> Close() = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// What closes with the tunnel besides the IP conn: the HTTP/3 connection or
// the HTTP/2 transport.
class TunnelTransport {
 public:
  virtual ~TunnelTransport() = default;
  virtual void Close() = 0;
};
using TunnelTransportPtr = std::shared_ptr<TunnelTransport>;

struct Tunnel {
  TunnelTransportPtr transport;
  IpConnPtr conn;
};

// CONNECT-IP over HTTP/3 on an established QUIC connection (ALPN "h3").
Task<Result<Tunnel>> ConnectTunnel(async::Context ctx, QuicConnPtr qc, std::string uriTemplate);
// CONNECT-IP over HTTP/2: transport is this tunnel's own (its dial reaches
// the server); it is closed with the tunnel.
Task<Result<Tunnel>> ConnectTunnelH2(async::Context ctx, http::RoundTripperPtr transport,
                                     std::string uriTemplate);

// ---- TLS ----

using KeyPtr = std::shared_ptr<evp_pkey_st>;

// An EC private key from its SEC 1 DER form.
Result<KeyPtr> ParseECPrivateKey(std::span<const uint8_t> der);
// A PKIX public key; anything but ECDSA is "failed to assert public key as
// ECDSA". Parse failures are returned as they are.
Result<KeyPtr> ParseECDSAPublicKey(std::span<const uint8_t> der);

// A self-signed certificate for key (serial 0, valid for 24 hours from
// now, no other fields); the chain holds it alone.
Result<std::vector<std::vector<uint8_t>>> GenerateCert(const KeyPtr& key);
// Client settings: the generated certificate as client certificate, ALPN
// "h3", chain verification off, and unless insecure every certificate the
// server shows must carry the pinned ECDSA key.
Result<ssl::ConfigPtr> PrepareTlsConfig(const KeyPtr& privateKey, const KeyPtr& pinned, std::string serverName,
                                        bool insecure);
// The pinned-key check on the server's chain (DER, leaf first).
Result<void> VerifyPinnedKey(const std::vector<std::vector<uint8_t>>& chain, const KeyPtr& pinned);

// ---- layer-4 mode ----

using DialQuicFn = std::function<Task<Result<QuicConnPtr>>(async::Context)>;

// One HTTP/3 connection shared by the flows; each flow is a classic CONNECT
// to "IP:port". A connection that cannot open a stream is dropped and the
// next flow dials again.
class L4Client : public std::enable_shared_from_this<L4Client> {
 public:
  L4Client(DialQuicFn dial, async::Context runCtx) : dialFn_(std::move(dial)), runCtx_(std::move(runCtx)) {}
  Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network, std::string address);
  Result<void> Close();

 private:
  Task<Result<std::shared_ptr<h3::ClientConn>>> dialConn(async::Context ctx);
  Task<void> closeConn(std::shared_ptr<h3::ClientConn> c);

  DialQuicFn dialFn_;
  async::Mutex runLock_;
  async::Context runCtx_;
  std::mutex mu_;  // guards clientConn_ for Close from any thread
  std::shared_ptr<h3::ClientConn> clientConn_;
};

// "failed to dial connect-ip: %v", or the login message for the remote
// access-denied alert.
Error DialFailure(const Error& e, bool exactMatch);

}  // namespace zarvo::masque
