// The mieru outbound ("mieru" proxies): TCP flows as sessions of a mieru
// client (engine/transport/mieru), UDP flows as associations inside a
// session. The client is made with the outbound, started by the first flow
// and stopped by Close; a later flow starts it again.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "engine/adapter/outbound/base.h"
#include "engine/transport/mieru/mieru.h"

namespace zarvo::outbound {

struct MieruOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PortRange;
  std::string Transport;
  bool UDP = false;
  std::string UserName;
  std::string Password;
  std::string Multiplexing;
  std::string HandshakeMode;
  std::string TrafficPattern;
  static const structure::RecordInfo& Fields();
};

// The option checks in order; the first failure.
Result<void> validateMieruOption(const MieruOption& option);
Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& option);
// "%d-%d": begin, end, and whether the text scanned.
std::tuple<int64_t, int64_t, bool> beginAndEndPortFromPortRange(std::string_view portRange);

class Mieru final : public Base {
 public:
  Mieru(const BaseOption& base, MieruOption option);

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // What the client library is given: UDP sockets through the base's dialer
  // and names resolved by the base's ip-version.
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string laddr,
                                                std::string raddr);
  Task<Result<std::vector<netip::Addr>>> LookupIP(Context ctx, std::string network, std::string host);

  bool ClientRunning() const { return client_.IsRunning(); }
  const mieru::Client& client() const { return client_; }

 private:
  friend Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);
  Result<void> ensureClientIsRunning();

  MieruOption option_;
  mieru::Client client_;
  std::mutex mu_;
};

Result<std::shared_ptr<Mieru>> NewMieru(const MieruOption& option);

// The flow's destination in the client's form.
mieru::NetAddrSpec metadataToMieruNetAddrSpec(const constant::Metadata& metadata);

}  // namespace zarvo::outbound
