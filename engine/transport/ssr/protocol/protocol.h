// ShadowsocksR protocol plugins: the framing, padding and authentication
// above the stream cipher. A registry maps the names to constructors; each
// plugin instance belongs to one proxy and hands every stream connection a
// fresh per-connection instance wrapped in Conn, and every packet connection
// one wrapped in PacketConn.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/ssr/tools/tools.h"

namespace zarvo::ssr::protocol {

using async::Task;
using net::Bytes;
using net::ConstBytes;
using tools::ByteQueue;

// Parameters shared by a protocol instance and all its connections.
struct Base {
  std::vector<uint8_t> Key;
  // The obfs overhead plus the protocol's own (PickProtocol adds it).
  int Overhead = 0;
  std::string Param;
  tools::SourcesPtr Rand;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Moves what can be decoded from underDecoded to decoded.
  virtual Result<void> Decode(ByteQueue& decoded, ByteQueue& underDecoded) = 0;
  // The payload of a received datagram, a view of b.
  virtual Result<Bytes> DecodePacket(Bytes b) = 0;
  virtual Result<void> Encode(std::vector<uint8_t>& out, ConstBytes b) = 0;
  virtual Result<void> EncodePacket(std::vector<uint8_t>& out, ConstBytes b) = 0;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) = 0;
  virtual net::ConnPtr StreamConn(net::ConnPtr c, std::vector<uint8_t> iv) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

// The plugin of name (exact) with b; its registered overhead is added to
// b.Overhead first. "protocol %s not supported" for an unknown name.
Result<ProtocolPtr> PickProtocol(std::string_view name, Base b);
// The registered overhead of a name, or -1.
int RegisteredOverhead(std::string_view name);

// The stream connection of a protocol: every Write is encoded and written
// in one write; reads decode until at least one byte of plaintext is ready.
class Conn final : public net::ConnWrapper {
 public:
  Conn(net::ConnPtr c, ProtocolPtr p) : ConnWrapper(std::move(c)), p_(std::move(p)) {}
  Task<Result<size_t>> Read(Bytes b) override;
  Task<Result<size_t>> Write(ConstBytes b) override;

 private:
  ProtocolPtr p_;
  ByteQueue decoded_, under_;
  std::vector<uint8_t> rbuf_;
};

// The packet connection of a protocol: each datagram encoded on its own.
// Not for concurrent writers.
class PacketConn final : public net::PacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, ProtocolPtr p) : pc_(std::move(pc)), p_(std::move(p)) {}
  Task<Result<net::Datagram>> ReadFrom(Bytes buf) override;
  Task<Result<size_t>> WriteTo(ConstBytes buf, netip::Destination to) override;
  void Close() override { pc_->Close(); }
  netip::AddrPort LocalAddr() const override { return pc_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return pc_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return pc_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return pc_->GetExecutor(); }
  net::PacketConn* Upstream() const override { return pc_.get(); }

 private:
  net::PacketConnPtr pc_;
  ProtocolPtr p_;
};

// The connection identity: a client id and a connection counter per
// protocol instance; each stream connection takes a copy from Next.
struct AuthData {
  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;

  // 12 bytes: Unix time (LE32), client id, connection id (LE32).
  void PutAuthData(std::vector<uint8_t>& out, tools::Sources& src) const;
  // The 16-byte identity block encrypted under Kdf(Base64(userKey) || salt).
  Result<void> PutEncryptedData(std::vector<uint8_t>& out, ConstBytes userKey, std::string_view salt,
                                uint16_t p0, uint16_t p1, tools::Sources& src) const;
};

class AuthCounter {
 public:
  AuthCounter() = default;
  // A counter that goes on from `from` (tests reach the re-seed this way).
  explicit AuthCounter(AuthData from) : cur_(from) {}
  // Re-seeds on the first call and past 0xFF000000, then counts on.
  AuthData Next(tools::Sources& src);

 private:
  std::mutex mu_;
  AuthData cur_;
};

// The user identity of auth_aes128 and auth_chain.
struct UserData {
  std::vector<uint8_t> userKey;
  std::array<uint8_t, 4> userID{};
};
// From "protocol-param" ("<id>:<password>"); hash the password part with
// digest (MD5Sum or SHA1Sum) or take it raw (digest null).
UserData InitUserData(const Base& b, std::string_view name, std::vector<uint8_t> (*digest)(ConstBytes));

// The first-packet split.
size_t GetHeadSize(ConstBytes b, size_t def);
size_t GetDataLength(ConstBytes b, tools::Sources& src);

// Padding header: r > 127 gives 0xFF and r + 3 (16-bit, big- or
// little-endian), else r + 1; then r random bytes.
void PackRandData(std::vector<uint8_t>& out, size_t r, bool big_endian, tools::Sources& src);

}  // namespace zarvo::ssr::protocol
