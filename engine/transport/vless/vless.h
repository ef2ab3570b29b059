// The VLESS wire format (version 0): the request that opens a stream (sent
// with the first payload, in one write), the response header, the `Addons`
// message both carry, and the length-prefixed framing of plain UDP.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/packet/packet.h"

namespace zarvo::vless {

using net::Bytes;
using net::ConstBytes;
using net::Task;

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;
inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomain = 2;
inline constexpr uint8_t kAtypIPv6 = 3;
inline constexpr std::string_view kXRV = "xtls-rprx-vision";

using UUIDBytes = std::array<uint8_t, 16>;

// proto3 message: field 1 Flow (string), field 2 Seed (bytes).
struct Addons {
  std::string Flow;
  std::vector<uint8_t> Seed;
  bool operator==(const Addons&) const = default;
};
// Standard encoding: fields in number order, empty fields left out.
std::vector<uint8_t> EncodeAddons(const Addons& a);
// Unknown fields of any wire type are skipped; a field cut short fails.
Result<Addons> DecodeAddons(ConstBytes in);

// The destination of one request.
struct DstAddr {
  bool UDP = false;
  uint8_t AddrType = kAtypDomain;
  // 4 bytes; a length byte and the name; or 16 bytes.
  std::vector<uint8_t> Addr;
  uint16_t Port = 0;
  bool Mux = false;

  uint8_t Command() const { return Mux ? kCommandMux : UDP ? kCommandUDP : kCommandTCP; }
};
// A host name wins over the IP; IPv4-mapped addresses go out as IPv6;
// neither gives an empty name. A name over 255 bytes is refused
// (ErrNameTooLong), never cut.
Result<DstAddr> MakeDstAddr(std::string_view host, const netip::Addr& ip, uint16_t port, bool udp, bool mux);
netip::Destination ToDestination(const DstAddr& d);

// The whole request header for dst (without payload).
Result<std::vector<uint8_t>> EncodeRequest(const UUIDBytes& id, const std::optional<Addons>& addons,
                                           const DstAddr& dst);

class Client {
 public:
  Client(UUIDBytes id, std::optional<Addons> addons) : id_(id), addons_(std::move(addons)) {}
  const UUIDBytes& ID() const { return id_; }
  const std::optional<Addons>& GetAddons() const { return addons_; }
  // The VLESS stream over c; nothing is sent until the first write.
  Result<net::ConnPtr> StreamConn(net::ConnPtr c, DstAddr dst) const;

 private:
  UUIDBytes id_;
  std::optional<Addons> addons_;
};

// One VLESS stream of a client.
class Conn final : public net::Conn {
 public:
  Conn(net::ConnPtr c, UUIDBytes id, std::optional<Addons> addons, DstAddr dst);

  Task<Result<size_t>> Read(Bytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override;
  Task<Result<void>> CloseWrite() override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  bool ReaderReplaceable() const override { return received_; }
  bool WriterReplaceable() const override { return sent_; }
  bool ReaderPossiblyReplaceable() const override { return !received_; }
  bool NeedHandshake() const override { return !sent_ || net::NeedHandshake(conn_.get()); }

  bool RequestSent() const { return sent_; }
  bool ResponseReceived() const { return received_; }
  const net::ConnPtr& Transport() const { return conn_; }

 private:
  // Reads the response header; resumable after a failure part way.
  Task<Result<void>> ReadResponse();

  net::ConnPtr conn_;
  UUIDBytes id_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  bool sent_ = false;
  bool received_ = false;
  std::array<uint8_t, 2> head_{};
  size_t head_got_ = 0;
  size_t skip_ = 0;
};

// Plain UDP over a stream: each datagram is a 2-byte big-endian length and
// the payload, both ways. A Read returns one whole datagram; a buffer
// shorter than the datagram fails with buf::ErrShortBuffer() and leaves it
// unread.
class DatagramStream final : public net::Conn {
 public:
  explicit DatagramStream(net::ConnPtr c) : conn_(std::move(c)) {}

  Task<Result<size_t>> Read(Bytes buf) override;
  // The length, then the payload (two writes); the payload write's result.
  Task<Result<size_t>> Write(ConstBytes buf) override;
  // One datagram in a pooled block of its size.
  Task<Result<net::packet::PooledDatagram>> ReadPooled(size_t limit = 0);
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }

 private:
  Task<Result<size_t>> ReadLength();

  net::ConnPtr conn_;
  std::array<uint8_t, 2> len_{};
  size_t len_got_ = 0;
};

// The datagram connection of one plain-UDP flow: every datagram is from
// rAddr; the destination of written datagrams is ignored. WaitReadFrom
// takes a pooled block of the datagram's size; with a read limit (a
// server's 16 KiB block) a longer datagram fails with buf::ErrShortBuffer()
// instead.
class PacketConn final : public net::packet::EnhancePacketConn {
 public:
  PacketConn(net::ConnPtr stream, netip::Destination rAddr, size_t readLimit = 0)
      : stream_(std::make_shared<DatagramStream>(std::move(stream))),
        rAddr_(std::move(rAddr)),
        limit_(readLimit) {}

  Task<Result<net::Datagram>> ReadFrom(Bytes buf) override;
  Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override;
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::Destination to) override;
  void Close() override { stream_->Close(); }
  netip::AddrPort LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return stream_->GetExecutor(); }

 private:
  std::shared_ptr<DatagramStream> stream_;
  netip::Destination rAddr_;
  size_t limit_ = 0;
};

// A request as a server reads it.
struct Request {
  UUIDBytes id{};
  Addons addons;
  uint8_t command = 0;
  // Unset for command 3.
  netip::Destination destination;
};
// Reads version, id, addons, command and (unless command 3) the
// destination, in this order; a version other than 0 fails with
// "unknown version: <n>". The command is not checked here.
Task<Result<Request>> ReadRequest(net::ConnPtr c);

// "unexpected response version"
const Error& ErrUnexpectedResponseVersion();
// "vless: host name longer than 255 bytes"
const Error& ErrNameTooLong();
// "vless: bad addons"
const Error& ErrBadAddons();

}  // namespace zarvo::vless
