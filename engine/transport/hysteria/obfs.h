// What the Hysteria client puts between QUIC and the network: the packet
// obfuscators (a copy, XPlus), the obfuscating and the camouflaged
// ("wechat-video") packet connections, and the port list of port hopping.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"

namespace zarvo::hysteria {

// The size of the connections' read and write buffers: one datagram.
inline constexpr size_t kPacketBuffer = 65535;
inline constexpr size_t kXPlusSalt = 16;
inline constexpr size_t kWeChatHeader = 13;

class Obfuscator {
 public:
  virtual ~Obfuscator() = default;
  // Bytes written to out; 0 when out cannot hold the result.
  virtual size_t Obfuscate(net::ConstBytes in, net::Bytes out) = 0;
  // Bytes written to out; 0 drops the packet.
  virtual size_t Deobfuscate(net::ConstBytes in, net::Bytes out) = 0;
};
using ObfuscatorPtr = std::shared_ptr<Obfuscator>;

class DummyObfuscator final : public Obfuscator {
 public:
  size_t Obfuscate(net::ConstBytes in, net::Bytes out) override;
  size_t Deobfuscate(net::ConstBytes in, net::Bytes out) override;
};

// A fresh 16-byte salt per packet, then the payload XOR-ed with
// SHA-256(key || salt), repeated.
class XPlusObfuscator final : public Obfuscator {
 public:
  explicit XPlusObfuscator(std::vector<uint8_t> key) : Key(std::move(key)) {}
  size_t Obfuscate(net::ConstBytes in, net::Bytes out) override;
  size_t Deobfuscate(net::ConstBytes in, net::Bytes out) override;
  std::vector<uint8_t> Key;
};

// A camouflaged packet's payload: the bytes after the 13-byte header
// de-obfuscated into out; 0 (dropped) for a packet without payload.
size_t DeobfuscateWeChat(Obfuscator& obfs, net::ConstBytes packet, net::Bytes out);

// What the two obfuscating connections share: the socket, the obfuscator
// and one buffer each for reading and writing, each behind its own lock so
// that one reader and one writer work at once.
class ObfsConnBase : public net::PacketConn {
 public:
  void Close() override { orig_->Close(); }
  netip::AddrPort LocalAddr() const override { return orig_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return orig_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return orig_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return orig_->GetExecutor(); }

 protected:
  ObfsConnBase(net::PacketConnPtr orig, ObfuscatorPtr obfs);
  net::PacketConnPtr orig_;
  ObfuscatorPtr obfs_;
  std::vector<uint8_t> rbuf_, wbuf_;
  async::Mutex rmu_, wmu_;
};

// A packet connection whose datagrams go through an obfuscator. Payloads
// that would not fit the 65,535-byte buffer are refused.
class ObfsUDPConn final : public ObfsConnBase {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs) : ObfsConnBase(std::move(orig), std::move(obfs)) {}
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;
};

// The camouflaged connection: a 13-byte video-call header with a
// consecutive sequence number before each obfuscated packet.
class ObfsWeChatUDPConn final : public ObfsConnBase {
 public:
  // sn: the first sequence number (the client draws it from 0 to 65,535).
  ObfsWeChatUDPConn(net::PacketConnPtr orig, ObfuscatorPtr obfs, uint32_t sn);
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override;
  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override;

 private:
  uint32_t sn_;
};

// The port list of port hopping: comma-separated ports and low-high ranges
// (either order), in the order given, duplicates kept. "invalid port" and
// "invalid port range" are address errors.
Result<std::vector<uint16_t>> ParsePorts(std::string_view s);

}  // namespace zarvo::hysteria
