// The Snell outbound ("snell" proxies): TCP flows in a Snell session to the
// server (versions 1 to 4 and 6), optionally under a simple-obfs disguise,
// each opened by the request header; with reuse on, sessions come from and
// go back to a pool. UDP flows use Snell's packet framing on a session of
// their own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/shadowsocks.h"
#include "engine/common/value/value.h"
#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/v6.h"

namespace zarvo::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Psk;
  bool UDP = false;
  int Version = 0;
  bool Reuse = false;
  std::string Mode;
  std::map<std::string, value::Value> ObfsOption;
  std::string ClientFingerprint;
  static const structure::RecordInfo& Fields();
};

class Snell final : public Base {
 public:
  Snell(const BaseOption& base, SnellOption option);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }

  // ShadowTLS or simple-obfs layer, framing and request header on an open connection to
  // the server; the header's error, with the connection left to the caller.
  Task<Result<snell::SnellPtr>> StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);

  int Version() const { return version_; }
  bool Reuse() const { return reuse_; }
  snell::V6Mode V6Mode() const { return v6Mode_; }
  const snell::PoolPtr& Pool() const { return pool_; }

 private:
  friend Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);
  snell::SnellPtr streamConnContext(net::ConnPtr c);
  // The JLS, Restls or ShadowTLS handshake when that layer is on; c itself otherwise.
  Task<Result<net::ConnPtr>> camouflage(Context ctx, net::ConnPtr c);
  Task<Result<void>> writeHeaderContext(Context ctx, net::ConnPtr c, MetadataPtr metadata);
  static Task<Result<snell::SnellPtr>> PoolDial(std::weak_ptr<Snell> self, Context ctx);

  SnellOption option_;
  std::string psk_;
  SimpleObfsOption obfs_;
  std::shared_ptr<const shadowtls::ShadowTLSOption> shadowTLS_;
  std::shared_ptr<const jls::ClientConfig> jls_;  // obfs mode "jls"
  std::shared_ptr<const restls::Config> restls_;  // obfs mode "restls"
  int version_ = 1;
  snell::V6Mode v6Mode_ = snell::V6Mode::kDefault;
  bool reuse_ = false;
  snell::PoolPtr pool_;
};

// Builds the outbound in the order of its settings; the first failure ends
// it and leaves nothing behind.
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace zarvo::outbound
