// UDP over TCP, versions 1 and 2: datagrams framed on a stream (a
// Shadowsocks flow, an AnyTLS stream, ...). A client opens the stream to a
// sentinel destination; version 2 then sends a request (connect flag and
// destination) before the first datagram. The same packet connection
// serves both ends: each frame carries an address, which is the
// destination on the client's side and the source on the server's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"

namespace zarvo::uot {

using async::Task;

// The sentinel host names (port 0) a client dials to ask for each version.
inline constexpr std::string_view kV1Sentinel = "sp.udp-over-tcp.arpa";
inline constexpr std::string_view kV2Sentinel = "sp.v2.udp-over-tcp.arpa";
inline constexpr uint8_t kVersion1 = 1;
inline constexpr uint8_t kVersion2 = 2;

// The sentinel destination of a version; nothing for another number.
std::optional<netip::Destination> Sentinel(int version);
// The version a sentinel host name asks for; 0 for any other name.
int VersionOf(std::string_view host);

// The version 2 request. In connect mode every datagram goes to (and comes
// from) destination and frames carry no address.
struct Request {
  bool is_connect = false;
  netip::Destination destination;
};

// Encodes a request: connect flag, destination in the SOCKS form.
Result<std::vector<uint8_t>> EncodeRequest(const Request& r);
// Decodes a request from the front of in; the bytes taken go to *used.
// Fails with socksaddr::ErrShort() while in is too short.
Result<Request> ParseRequest(std::span<const uint8_t> in, size_t* used);
// Reads the request from a stream ("read UoT request" is the caller's).
Task<Result<Request>> ReadRequest(net::ConnPtr c);

// One datagram frame: [address, 2-byte port,] 2-byte length, payload.
// The address is left out in connect mode.
Result<void> AppendPacket(std::vector<uint8_t>& out, std::span<const uint8_t> payload,
                          const netip::Destination& addr, bool connect);
struct PacketHeader {
  netip::Destination addr;  // empty in connect mode
  uint16_t length = 0;
  size_t size = 0;  // header bytes
};
// Decodes a frame header from the front of in (socksaddr::ErrShort() while
// too short).
Result<PacketHeader> ParsePacketHeader(std::span<const uint8_t> in, bool connect);

// "UoT read"; its cause says why (buf::ErrShortBuffer() for a datagram
// larger than the reader's buffer).
const Error& ErrRead();

// Datagrams over a stream. Writes are serialised, so concurrent writers
// never interleave frames, and may come from any executor (they run on the
// stream's); reads belong to one reader at a time, on the stream's executor.
class Conn final : public net::PacketConn {
 public:
  // request: the version 2 request of this stream (connect mode and its
  // destination), or nothing for version 1. With lazy_request the client
  // sends the request in the same write as its first datagram; a server
  // that has read the request passes lazy_request false.
  Conn(net::ConnPtr stream, std::optional<Request> request, bool lazy_request);

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
  void Close() override { stream_->Close(); }
  netip::AddrPort LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }
  bool NeedAdditionalReadDeadline() const override { return net::NeedAdditionalReadDeadline(stream_.get()); }

  const net::ConnPtr& Stream() const { return stream_; }

 private:
  Task<Result<size_t>> WriteHere(net::ConstBytes buf, netip::Destination to);

  net::ConnPtr stream_;
  bool connect_ = false;
  netip::Destination peer_;  // connect mode's fixed destination
  std::vector<uint8_t> pending_request_;
  async::Mutex write_mu_;
  std::vector<uint8_t> discard_;
};

// A client's packet connection: version 1 frames straight away; version 2
// sends its request (not in connect mode, destination given) with the first
// datagram.
std::shared_ptr<Conn> NewClientConn(net::ConnPtr stream, int version, const netip::Destination& destination);

}  // namespace zarvo::uot
