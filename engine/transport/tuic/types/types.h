// What both TUIC versions share: the client interface the pool picks from,
// the relay modes, the errors compared by identity, the QUIC close codes
// and the stream connection over one bidirectional QUIC stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::quicio {
class Connection;
class Stream;
}  // namespace zarvo::quicio

namespace zarvo::tuic::types {

using Clock = std::chrono::steady_clock;
using QuicConnPtr = std::shared_ptr<quicio::Connection>;

enum UdpRelayMode : uint8_t {
  UdpRelayModeQuic = 0,    // one unidirectional stream per packet
  UdpRelayModeNative = 1,  // QUIC datagrams, fragmented when too large
};

// QUIC application close codes (carried unsigned, 32 bits).
inline constexpr uint64_t kCloseClient = 0xFFFFFFF0;
inline constexpr uint64_t kCloseAuthFailed = 0xFFFFFFF1;
inline constexpr uint64_t kCloseAuthTimeout = 0xFFFFFFF2;
inline constexpr char kAuthFailedReason[] = "AuthenticationFailed";
inline constexpr char kAuthTimeoutReason[] = "AuthenticationTimeout";

const Error& ErrClientClosed();        // "tuic: client closed"
const Error& ErrTooManyOpenStreams();  // "tuic: too many open streams"

// A datagram larger than the connection takes now; max is the largest
// payload it does take.
struct DatagramTooLarge {
  size_t max = 0;
};
Error ErrDatagramTooLarge(size_t max);
// Sends one datagram on the connection's executor, refusing what does not
// fit with ErrDatagramTooLarge.
async::Task<Result<void>> SendDatagram(QuicConnPtr conn, std::vector<uint8_t> datagram);
// Opens a stream without waiting for credit, on the connection's executor.
async::Task<Result<std::shared_ptr<quicio::Stream>>> OpenStream(QuicConnPtr conn, bool bidi);
// Writes data on a new unidirectional stream and finishes it.
async::Task<Result<void>> SendOnUniStream(QuicConnPtr conn, std::vector<uint8_t> data);
// Reads a stream to its end; more than limit bytes fail.
async::Task<Result<std::vector<uint8_t>>> ReadAll(std::shared_ptr<quicio::Stream> s, size_t limit);

// One TUIC client: a QUIC connection at a time, its streams counted.
class Client {
 public:
  virtual ~Client() = default;
  virtual async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, constant::MetadataPtr metadata) = 0;
  virtual async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx,
                                                               constant::MetadataPtr metadata) = 0;
  // Ends the client once no stream is open.
  virtual void Close() = 0;
  virtual int64_t OpenStreams() const = 0;
  virtual Clock::time_point LastVisited() const = 0;
  virtual void SetLastVisited(Clock::time_point t) = 0;
};
using ClientPtr = std::shared_ptr<Client>;

// Opens a new QUIC connection to the server.
using DialFunc = std::function<async::Task<Result<QuicConnPtr>>(async::Context)>;
// Waits for a duration; the clients' release delay goes through one so that
// tests can move time by hand. Empty: a real timer.
using SleepFunc = std::function<async::Task<void>(Clock::duration)>;

// Where the server hands its flows: each proxied TCP stream with its
// destination, each complete UDP datagram (its WriteBack answers the
// client), with the authenticated user (empty: the version names none).
using HandleTcpFn = std::function<Result<void>(net::ConnPtr conn, socks5::Addr target, std::string user)>;
using HandleUdpFn =
    std::function<Result<void>(socks5::Addr target, constant::UDPPacketPtr packet, std::string user)>;

// One version's side of an accepted connection. The server routes to it
// every stream, unidirectional stream (read whole) and datagram whose
// first byte is its version.
class ServerHandler {
 public:
  virtual ~ServerHandler() = default;
  virtual bool AuthOk() const = 0;
  virtual async::Task<Result<void>> HandleStream(std::shared_ptr<net::BufferedConn> conn) = 0;
  virtual async::Task<Result<void>> HandleUniStream(std::vector<uint8_t> bytes) = 0;
  virtual async::Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) = 0;
  // Ends a connection that did not authenticate in time.
  virtual void HandleTimeout() = 0;
};
using ServerHandlerPtr = std::shared_ptr<ServerHandler>;

// A stream connection over one bidirectional QUIC stream. Close stops
// reading, finishes the sending side after what was written (never a
// reset) and then runs the close hook; keep is held as long as the
// connection (the client that made it).
class StreamConn final : public net::Conn {
 public:
  StreamConn(std::shared_ptr<quicio::Stream> s, std::function<void()> onClose = {},
             std::shared_ptr<void> keep = {});
  ~StreamConn() override;
  async::Task<Result<size_t>> Read(net::Bytes buf) override;
  async::Task<Result<size_t>> Write(net::ConstBytes buf) override;
  async::Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override;
  netip::AddrPort RemoteAddr() const override;
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override;
  const std::shared_ptr<quicio::Stream>& stream() const { return s_; }

 private:
  std::shared_ptr<quicio::Stream> s_;
  std::mutex mu_;
  std::function<void()> onClose_;
  std::shared_ptr<void> keep_;
  std::atomic<bool> closed_{false};
};

}  // namespace zarvo::tuic::types
