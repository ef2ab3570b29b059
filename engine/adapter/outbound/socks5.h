// The SOCKS5 outbound ("socks5" proxies): TCP flows through a CONNECT on
// their own connection to the server (optionally in TLS); UDP flows through
// the server's relay, held open by a UDP ASSOCIATE control connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/stream_client.h"
#include "engine/transport/socks5/socks5.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::outbound {

struct Socks5Option {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  bool TLS = false;
  bool UDP = false;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  static const structure::RecordInfo& Fields();
};

// The datagram side of one association: SOCKS5 UDP datagrams to and from
// the relay on a socket of its own. Only datagrams whose sender is the relay
// are taken; anything else reaching the socket is dropped unseen. Close
// closes the control connection first, then the socket.
net::PacketConnPtr NewSocksPacketConn(net::PacketConnPtr udp, netip::AddrPort relay, net::ConnPtr control);

class Socks5 final : public Base {
 public:
  Socks5(const BaseOption& base, Socks5Option option, std::optional<vmess::TLSConfig> tls);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;

  // TLS when configured, then the CONNECT handshake. On failure c is left
  // for the caller to close.
  Task<Result<net::ConnPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  const Socks5Option& Option() const { return option_; }
  const std::optional<vmess::TLSConfig>& TLSSettings() const { return tls_; }

 private:
  std::optional<socks5::User> user() const;
  Task<Result<net::ConnPtr>> secure(Context ctx, net::ConnPtr c);
  // The client handshake with c tied to ctx; the reply's address.
  Task<Result<socks5::Addr>> clientHandshakeContext(Context ctx, net::ConnPtr c, socks5::Addr addr,
                                                    uint8_t command);

  Socks5Option option_;
  std::optional<vmess::TLSConfig> tls_;
};

Result<std::shared_ptr<Socks5>> NewSocks5(const Socks5Option& option);

}  // namespace zarvo::outbound
