// The MASQUE outbound ("masque" proxies): a client authenticated by its own
// EC key pair, trusting the server by its pinned ECDSA key. By `network`:
// CONNECT-IP over HTTP/3 (the default) or over HTTP/2 ("h2"), whose IP
// packets the user-space IP stack (ipstack.h) turns into the flows; or the
// layer-4 mode ("h3-l4proxy"), one HTTP/3 CONNECT per TCP flow and no UDP.
// The tunnel starts with the first flow and again with a later flow after
// it ended; the stack is kept across tunnels.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/ipstack.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "lib/quic/connection.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::masque {
class L4Client;
}
namespace zarvo::quicio {
class Connection;
}

namespace zarvo::outbound {

struct MasqueOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;  // base64 of the SEC 1 DER EC key
  std::string PublicKey;   // base64 of the server's PKIX DER ECDSA key
  std::string Ip;
  std::string Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;
  bool UDP = false;
  int HandshakeTimeout = 0;  // seconds
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  IPStackOption IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;
  static const structure::RecordInfo& Fields();

  // The local prefixes, the IPv4 one first.
  Result<std::vector<netip::Prefix>> Prefixes() const { return TunnelPrefixes(Ip, Ipv6); }
};

// Packets the stack sent, waiting for the tunnel (the oldest kept; new ones
// dropped when full).
class masquePacketQueue {
 public:
  static constexpr size_t kCapacity = 1024;
  // False when full or closed.
  bool Push(std::vector<uint8_t> p);
  // The next packet; nothing once closed or when ctx ends.
  Task<std::optional<std::vector<uint8_t>>> Pop(Context ctx);
  void Close();

 private:
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> q_;
  bool closed_ = false;
  async::Notifier changed_;
};

class Masque final : public Base {
 public:
  Masque(const BaseOption& base, MasqueOption option);
  ~Masque() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata&) const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<void> Close() override;

  // For tests.
  const MasqueOption& option() const { return option_; }
  bool L4Mode() const { return l4Client_ != nullptr; }
  bool H2Mode() const { return h2_; }
  bool Running() const { return running_.load(); }
  const std::string& URI() const { return uri_; }
  const ssl::Config& TLSSettings() const { return *tlsConfig_; }
  const quic::ConnectionConfig& QuicSettings() const { return quicConfig_; }
  bool OwnResolverIPv6() const { return resolverIPv6_; }
  resolver::ResolverPtr OwnResolver() const { return resolver_; }
  // The QUIC connection to the server, its congestion controller set (the
  // layer-4 client dials with it).
  Task<Result<std::shared_ptr<quicio::Connection>>> dialQuic(Context ctx);

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);
  struct Session;

  Task<Result<void>> run(Context ctx);
  Task<Result<void>> startLocked(Context ctx);
  Task<Result<constant::ConnPtr>> dialContextL4(Context ctx, MetadataPtr metadata);
  Result<void> buildResolver();
  void readDevice();
  static Task<void> deviceToTunnel(std::shared_ptr<Masque> self, std::shared_ptr<Session> s);
  static Task<void> tunnelToDevice(std::shared_ptr<Masque> self, std::shared_ptr<Session> s);

  MasqueOption option_;
  ssl::ConfigPtr tlsConfig_;
  ssl::ConfigPtr h2TlsConfig_;
  quic::ConnectionConfig quicConfig_;
  ipStackPtr tunDevice_;
  resolver::ResolverPtr resolver_;
  bool resolverIPv6_ = false;
  std::string uri_;
  bool h2_ = false;
  std::shared_ptr<masque::L4Client> l4Client_;
  async::Context runCtx_ = async::Context::Background();
  async::CancelFunc runCancel_;
  async::Mutex runLock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> runDevice_{false};
  std::atomic<bool> closed_{false};
  std::vector<netip::Prefix> localPrefixes_;
  // The stack's packets, read on a thread of their own once it started.
  masquePacketQueue fromDevice_;
  std::mutex threadMu_;
  std::thread deviceThread_;
};

Result<std::shared_ptr<Masque>> NewMasque(const MasqueOption& option);

}  // namespace zarvo::outbound
