// The relay protocol client (version 1) and the WebSocket transport of the
// Shadowsocks gost-plugin.
//
// Relay request (big-endian): VER 1, CMD (0x01 connect, 0x81 the UDP
// association), FLEN (2), then the features user (type 1), address (type 2)
// and network (type 4), each TYPE (1) LEN (2) VALUE. The response is VER,
// STATUS, FLEN and FLEN bytes of features the client skips. On a UDP
// association every datagram travels as LEN (2) and the body.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/component/ech/ech.h"
#include "engine/transport/smux/config.h"

namespace zarvo::smux {
class Session;
class Stream;
}  // namespace zarvo::smux

namespace zarvo::gost {

using net::Task;

inline constexpr uint8_t kRelayVersion = 1;
inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdAssociate = 0x81;  // connect with the UDP flag 0x80
inline constexpr uint8_t kFeatureUser = 1;
inline constexpr uint8_t kFeatureAddr = 2;
inline constexpr uint8_t kFeatureNetwork = 4;
inline constexpr uint16_t kNetworkTCP = 0;
inline constexpr uint16_t kNetworkUDP = 1;

// The name of a response status in the error texts ("unknown" past the
// table).
std::string_view StatusName(uint8_t status);

// The address feature's value for "host:port": ATYP 1 (IPv4, an
// IPv4-mapped address included), 4 (IPv6) or 3 (a name of at most 255
// bytes), then the port.
Result<std::vector<uint8_t>> EncodeRelayAddr(std::string_view target);

// The request as the writes it goes out in: the 4-byte header, then one
// element per feature. An empty target sends no address feature (forward
// mode); an empty user and password send no user feature.
Result<std::vector<std::vector<uint8_t>>> BuildRelayRequest(uint8_t cmd, std::string_view target,
                                                            uint16_t network, std::string_view user,
                                                            std::string_view password);

// Reads the response; any status but 0 is an error naming it.
Task<Result<void>> ReadRelayConnectResponse(net::ConnPtr c);

// The smux settings of both clients: version 1, no keep-alive, 32 KiB
// frames, 4 MiB session and 64 KiB stream buffers.
smux::Config MuxConfig();

// One smux stream used as the connection, owning its session: closing it
// closes the stream, then the session.
class MuxConn final : public net::Conn {
 public:
  MuxConn(std::shared_ptr<smux::Stream> stream, std::shared_ptr<smux::Session> session);
  ~MuxConn() override;
  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  std::string LocalAddrString() const override;
  std::string RemoteAddrString() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;
  net::Conn* Upstream() const override;

 private:
  std::shared_ptr<smux::Stream> stream_;
  std::shared_ptr<smux::Session> session_;
};

// Starts a client session on conn and opens its one stream. A failed start
// closes conn; a failed open closes the session.
Task<Result<net::ConnPtr>> NewMuxClient(net::ConnPtr conn);

// The datagrams of a UDP association, bound to one target.
class RelayPacketConn final : public net::PacketConn {
 public:
  RelayPacketConn(net::ConnPtr conn, netip::AddrPort raddr);
  // One datagram; a longer one than buf is read whole and cut to buf.
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  // Length and body go out as one unit among concurrent writers.
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::ConnPtr conn_;
  netip::AddrPort raddr_;
  std::string raddrText_;
  async::Mutex wmu_;
};

struct RelayOption {
  std::string Server;
  int Port = 0;
  bool Forward = false;
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
};

// Opens a plain TCP connection (the engine's dialer).
using BaseDial =
    std::function<Task<Result<net::ConnPtr>>(async::Context, std::string network, std::string address)>;

// Dials through a relay server: TCP to the server, TLS and one smux stream
// when asked, the request, the response.
class RelayDialer {
 public:
  RelayDialer(BaseDial base, RelayOption option) : base_(std::move(base)), option_(std::move(option)) {}
  // network "tcp", "tcp4" or "tcp6"; address "host:port".
  Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network, std::string address) const;
  // network "udp…"; target an IP endpoint. The local address is unused.
  Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network, std::string address,
                                                netip::AddrPort target) const;
  const RelayOption& option() const { return option_; }

 private:
  Task<Result<net::ConnPtr>> DialServer(async::Context ctx, std::string target) const;
  Task<Result<net::ConnPtr>> Request(async::Context ctx, uint8_t cmd, std::string target,
                                     uint16_t network) const;

  BaseDial base_;
  RelayOption option_;
};

// The gost-plugin settings.
struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
};

// The WebSocket stream over conn (TLS with ALPN "http/1.1" first when
// asked; the "Host" header names the TLS server when present), then one smux
// stream inside it when Mux is on. A cancellable ctx is watched; on failure
// the caller closes conn.
Task<Result<net::ConnPtr>> NewGostWebsocket(async::Context ctx, net::ConnPtr conn, Option opt);

}  // namespace zarvo::gost
