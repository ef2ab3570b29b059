// The multiplexing wrapper: any outbound whose entry has an enabled `smux`
// map carries its flows as streams of a few long-lived multiplexed
// sessions. Each session rides on one flow of the wrapped outbound to the
// multiplex sentinel destination; the protocol (smux, yamux, h2mux,
// padding, the Brutal exchange) is engine/transport/singmux's.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"

namespace zarvo::singmux {
class Client;
}

namespace zarvo::outbound {

// `brutal-opts` of the `smux` map; rates are bandwidth texts.
struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;
  static const structure::RecordInfo& Fields();
};

// The `smux` map of a proxy entry; every key is optional.
struct SingMuxOption {
  bool Enabled = false;
  std::string Protocol;  // "smux", "yamux", "h2mux"; empty is h2mux
  int MaxConnections = 0;
  int MinStreams = 0;  // 8 when both maxima are 0
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;  // carriers are tracked as INNER flows
  bool OnlyTcp = false;    // UDP goes through the wrapped outbound
  BrutalOption BrutalOpts;
  static const structure::RecordInfo& Fields();
};

class SingMux final : public ProxyAdapter {
 public:
  SingMux(ProxyAdapterPtr proxy, std::shared_ptr<singmux::Client> client, bool onlyTcp);

  std::string Name() const override { return proxy_->Name(); }
  std::string Addr() const override { return proxy_->Addr(); }
  constant::AdapterType Type() const override { return proxy_->Type(); }
  Result<std::string> MarshalJSON() const override { return proxy_->MarshalJSON(); }
  bool IsL3Protocol(const Metadata& m) const override { return proxy_->IsL3Protocol(m); }
  constant::ProxyPtr Unwrap(const Metadata& m, bool touch) override { return proxy_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return proxy_->DialOptions(); }
  Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) override {
    return proxy_->ResolveUDP(std::move(ctx), std::move(metadata));
  }
  std::string Id() const override { return proxy_->Id(); }

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  constant::ProxyInfo ProxyInfo() const override;
  // Resets the client (closing every session), then closes the wrapped
  // outbound and returns its result.
  Result<void> Close() override;

  const ProxyAdapterPtr& Wrapped() const { return proxy_; }
  const std::shared_ptr<singmux::Client>& Client() const { return client_; }

 private:
  ProxyAdapterPtr proxy_;
  std::shared_ptr<singmux::Client> client_;
  bool onlyTcp_;
};

// The wrapper over proxy, or the client's creation error ("unknown
// protocol: <name>").
Result<ProxyAdapterPtr> NewSingMux(const SingMuxOption& option, ProxyAdapterPtr proxy);

}  // namespace zarvo::outbound
