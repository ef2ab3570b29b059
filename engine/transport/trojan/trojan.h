// The Trojan wire format: the password key, the request header that opens a
// stream, and the framing of UDP datagrams inside a stream (both ways).
//
// Header and every datagram leave in one write from a pooled block, so a
// record layer below (TLS, WebSocket, gRPC) sees one record each.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/packet/packet.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::trojan {

using net::Bytes;
using net::ConstBytes;
using net::Task;

inline constexpr size_t kKeyLength = 56;
// The largest payload of one datagram; longer payloads are split.
inline constexpr size_t kMaxPacketSize = 8192;
// The block WaitReadFrom hands out.
inline constexpr size_t kPacketBlockSize = 16384;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 3;
// A multiplexed session; served, never sent by a client of ours.
inline constexpr uint8_t kCommandMux = 127;

using KeyBytes = std::array<uint8_t, kKeyLength>;

// The lower-case hex text of SHA-224 of the password.
KeyBytes Key(std::string_view password);

// key, CR LF, command, address, CR LF, written with one write.
Task<Result<void>> WriteHeader(net::ConnPtr w, uint8_t command, socks5::AddrView addr, KeyBytes key);

// Payload bytes written; on a failure, how many went out before it.
struct WriteCount {
  size_t n = 0;
  std::optional<Error> err;
};
// Up to 8,192 bytes of payload per datagram, each datagram one write; a
// longer payload goes as several datagrams to the same address.
Task<WriteCount> WritePacket(net::ConnPtr w, socks5::AddrView addr, ConstBytes payload);

// What the addresses of the datagrams an end reads are. A client reads
// sources, which are IPs: a name fails ErrParseAddr(). A server reads
// targets, which may be names (trojan's forward mode names even an IP
// target), as the request's destination may.
enum class Reads { Sources, Targets };

struct PacketRead {
  netip::Destination from;
  size_t n = 0;       // bytes put at the front of the buffer
  size_t remain = 0;  // bytes of the datagram still on the stream
};
// Reads one datagram's head and as much of its payload as buf holds. buf
// also holds the address while it is read, so it needs kMaxAddrLen bytes.
Task<Result<PacketRead>> ReadPacket(net::ConnPtr r, Bytes buf, Reads reads = Reads::Sources);

// A request as a server reads it. The line ends are read, never checked.
struct Request {
  KeyBytes key{};
  uint8_t command = 0;
  socks5::Addr destination;
};
// The key only (the server looks it up before it reads further).
Task<Result<KeyBytes>> ReadKey(net::ConnPtr r);
// command and destination, then (unless inside a multiplexed stream) the
// line end. Commands other than 1, 3 and 127 fail ErrUnknownCommand().
Task<Result<Request>> ReadCommand(net::ConnPtr r, bool with_line_end);

// The datagram connection over a Trojan stream. Reads are serialised; a
// read error ends the connection's reads for good (a datagram cut short
// leaves the stream out of step), so later reads repeat it.
class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit PacketConn(net::ConnPtr conn, Reads reads = Reads::Sources) : conn_(std::move(conn)), reads_(reads) {}

  Task<Result<net::Datagram>> ReadFrom(Bytes buf) override;
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override;
  // The whole payload's length, or the error of the first datagram that
  // failed.
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::Destination to) override;

  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  const net::ConnPtr& Stream() const { return conn_; }

 private:
  Task<Result<net::Datagram>> ReadFromLocked(Bytes buf);
  Task<Result<net::packet::PooledDatagram>> WaitReadFromLocked();

  net::ConnPtr conn_;
  const Reads reads_;
  async::Mutex mux_;
  size_t remain_ = 0;
  netip::Destination raddr_;
  std::optional<Error> read_err_;
};

// "packet invalid": a datagram announcing more than 8,192 bytes.
const Error& ErrPacketInvalid();
// "parse addr error": a datagram whose address is a name where an IP is
// read (Reads::Sources), or a malformed or empty name.
const Error& ErrParseAddr();
// "unknown command": a request command other than 1, 3 or 127.
const Error& ErrUnknownCommand();

}  // namespace zarvo::trojan
