// Snell: a stream protocol keyed by a pre-shared key. This package holds the
// session layer both halves use: the framing chosen by version (the AEAD
// chunk stream of versions 1 to 3, the frames of version 4, the records of
// version 6 and its modes), the request header and the server's reply, the
// UDP packet forms carried inside one stream, and the client's pool of
// reusable sessions. The wire constants are listed in README.md.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/async/context.h"
#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"

namespace zarvo::snell {

using async::Task;
using net::Bytes;
using net::ConstBytes;

inline constexpr uint8_t kVersion = 1;  // the request header's version byte
inline constexpr uint8_t kCommandPing = 0;
inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandConnectV2 = 5;  // connect, session reused afterwards
inline constexpr uint8_t kCommandUDP = 6;
inline constexpr uint8_t kReplyTunnel = 0;
inline constexpr uint8_t kReplyPong = 1;
inline constexpr uint8_t kReplyError = 2;
inline constexpr size_t kSaltSize = 16;
// The largest UDP packet (header and payload) of the chunk and v4 framings,
// and the buffer ReadPacket takes for them.
inline constexpr size_t kMaxPacketSize = 16383;
// The largest v6 record payload.
inline constexpr size_t kMaxV6Payload = 65535;

// Argon2id (3 passes, 8 KiB, 1 lane) of psk and a 16-byte salt, 32 bytes.
Result<std::array<uint8_t, 32>> DeriveKey(ConstBytes psk, ConstBytes salt);

// The chunk-stream cipher of versions below 4: ChaCha20-Poly1305 with a
// 32-byte key for version 1, AES-128-GCM with the key's first 16 bytes for
// the others; the salt is always 16 bytes.
shadowaead::CipherPtr NewCipher(std::string psk, int version);

// A framing that can carry one UDP packet as one indivisible frame.
class PacketFrameWriter {
 public:
  virtual ~PacketFrameWriter() = default;
  virtual Task<Result<size_t>> WritePacketFrame(ConstBytes packet) = 0;
};

// A framed stream plus the reply state of the request it carries. Reads
// consume the server's reply byte first (once); writes go to the framing.
class Snell final : public net::ConnWrapper, public PacketFrameWriter {
 public:
  explicit Snell(net::ConnPtr framed) : ConnWrapper(std::move(framed)) {}

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  Task<Result<size_t>> WritePacketFrame(ConstBytes packet) override;

  // Reads the reply byte when it has not been read: 0 is success, 2 is the
  // server's error ("server reported code: %d, message: %s"), anything else
  // "command not support". A failed read leaves the reply unread.
  Task<Result<void>> ReadReply();
  bool reply() const { return reply_.load(); }
  void set_reply(bool v) { reply_.store(v); }

 private:
  std::atomic<bool> reply_{false};
};
using SnellPtr = std::shared_ptr<Snell>;

// The session of a version: v6 and above in the default mode, 4 and 5 the
// v4 frames, anything lower the chunk stream.
SnellPtr StreamConn(net::ConnPtr c, std::string psk, int version);

// The request header, one write. Fails with "snell host too long: %d"
// before writing when host exceeds 255 bytes. The command is 5 when
// version is 2 or reuse is on, else 1.
Task<Result<void>> WriteHeaderWithReuse(net::ConnPtr c, std::string host, uint16_t port, int version,
                                        bool reuse);
// The UDP request header; "unsupport UDP version" below version 3.
Task<Result<void>> WriteUDPHeader(net::ConnPtr c, int version);

// One UDP packet to a SOCKS-form target.
Task<Result<size_t>> WritePacket(net::ConnPtr w, std::vector<uint8_t> socksAddr, ConstBytes payload);
// One UDP packet from src, as a server answers.
Task<Result<size_t>> WritePacketResponse(net::ConnPtr w, netip::AddrPort src, ConstBytes payload);

struct UDPRequest {
  std::string host;  // a domain, or empty
  netip::Addr ip;    // the address when host is empty
  uint16_t port = 0;
  ConstBytes payload;  // a view of the packet
};
Result<UDPRequest> ParseUDPRequest(ConstBytes packet);

struct Packet {
  netip::AddrPort from;
  size_t n = 0;
};
// Reads exactly one packet (one chunk, frame or record) and copies its
// payload into buf, cut to buf's size.
Task<Result<Packet>> ReadPacket(net::ConnPtr r, Bytes buf);
// The packet parser behind ReadPacket, for a whole packet.
Result<Packet> DecodePacket(ConstBytes pkt, Bytes buf);

// The client's UDP association over one session; one reader and one
// writer task may share it.
class PacketConn final : public net::PacketConn {
 public:
  explicit PacketConn(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<net::Datagram>> ReadFrom(Bytes buf) override;
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::Destination to) override;
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  net::ConnPtr c_;
  async::Mutex rMux_, wMux_;
};

// ---- the reuse pool ----

inline constexpr size_t kPoolMaxIdle = 10;
inline constexpr std::chrono::milliseconds kPoolMaxAge{15000};

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using Factory = std::function<Task<Result<SnellPtr>>(async::Context)>;

class Pool;
using PoolPtr = std::shared_ptr<Pool>;

// One request on a pooled session. Write goes to the framing; Read maps the
// server's zero-length end to end of stream. Close puts the session back
// only when the header went out with reuse, the write side closed cleanly
// and the server ended its side.
class PoolConn final : public net::Conn,
                       public PacketFrameWriter,
                       public std::enable_shared_from_this<PoolConn> {
 public:
  PoolConn(SnellPtr s, PoolPtr pool) : s_(std::move(s)), pool_(std::move(pool)) {}

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  Task<Result<size_t>> WritePacketFrame(ConstBytes packet) override { return s_->WritePacketFrame(packet); }
  // Once: the zero-length end on a reusable session, else closes it.
  Task<Result<void>> CloseWrite() override;
  // Once (also from several tasks); Close() of the interface starts it.
  Task<Result<void>> CloseAsync();
  void Close() override;
  netip::AddrPort LocalAddr() const override { return s_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddrString() const override { return s_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return s_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return s_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return s_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return s_->GetExecutor(); }
  net::Conn* Upstream() const override { return s_.get(); }

  // 0 -> 1 after the header went out with reuse.
  bool MarkReusable() {
    int want = 0;
    return state_.compare_exchange_strong(want, 1);
  }
  const SnellPtr& snell() const { return s_; }

 private:
  SnellPtr s_;
  PoolPtr pool_;
  std::atomic<int> state_{0};  // 0 fresh, 1 header sent with reuse, 2 write side closed
  std::atomic<bool> peerClosed_{false};
  async::Mutex closeMu_;
  bool closeWriteDone_ = false, closeDone_ = false;
  bool closeWriteReusable_ = false;
  std::optional<Error> closeWriteErr_, closeErr_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static PoolPtr New(Factory factory, Clock now = {});
  // An idle session (oldest returned first; those idle too long are closed
  // and skipped) or a new one from the factory.
  Task<Result<std::shared_ptr<PoolConn>>> GetContext(async::Context ctx);
  Task<Result<std::shared_ptr<PoolConn>>> Get();
  // Takes a session back; a full pool closes it.
  void Put(SnellPtr s);
  size_t Idle() const;

 private:
  Pool(Factory f, Clock now) : factory_(std::move(f)), now_(std::move(now)) {}
  struct Entry {
    SnellPtr s;
    std::chrono::steady_clock::time_point at;
  };
  Factory factory_;
  Clock now_;
  mutable std::mutex mu_;
  std::deque<Entry> idle_;
};

}  // namespace zarvo::snell
