// The ShadowsocksR outbound ("ssr" proxies): TCP flows through the obfs
// plugin, the classic stream cipher (or none) and the protocol plugin, with
// the destination as the first data; UDP flows as the cipher's and the
// protocol's datagrams to the server's UDP port.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"

namespace zarvo::shadowsocks::core {
class Cipher;
}
namespace zarvo::ssr::obfs {
class Obfs;
}
namespace zarvo::ssr::protocol {
class Protocol;
}

namespace zarvo::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;
  static const structure::RecordInfo& Fields();
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(const BaseOption& base, ShadowSocksROption option,
               std::shared_ptr<const shadowsocks::core::Cipher> cipher,
               std::shared_ptr<const ssr::obfs::Obfs> obfs,
               std::shared_ptr<ssr::protocol::Protocol> protocol);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;

  // Stacks the layers on an open connection to the server and writes the
  // destination; on failure c is left for the caller to close.
  Task<Result<net::ConnPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const ShadowSocksROption& Option() const { return option_; }

 private:
  ShadowSocksROption option_;
  std::shared_ptr<const shadowsocks::core::Cipher> cipher_;
  std::shared_ptr<const ssr::obfs::Obfs> obfs_;
  std::shared_ptr<ssr::protocol::Protocol> protocol_;
};

// Builds the outbound: cipher, key, obfs, protocol, base, dialer, in this
// order; the first failure ends it.
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

namespace detail {
// The reply datagram's source and the offset of its payload: an IPv4 or
// IPv6 address in the SOCKS form; anything else is "parse addr error".
Result<std::pair<netip::AddrPort, size_t>> ParseSsrReplyAddr(std::span<const uint8_t> b);
}  // namespace detail

}  // namespace zarvo::outbound
