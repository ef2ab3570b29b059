#include "engine/listener/servershell/tlsmirror.h"

#include "engine/common/net/handshake_listener.h"
#include "engine/common/text/unicode.h"
#include "engine/constant/metadata.h"
#include "engine/listener/camouflage/camouflage.h"
#include "engine/listener/inner/inner.h"
#include "engine/log/log.h"
#include "engine/transport/tlsmirror/control.h"
#include "engine/transport/tlsmirror/server.h"

namespace zarvo::servershell {

namespace {

constexpr std::chrono::hours kMirrorHandshakeLimit{24};

async::Task<Result<net::ConnPtr>> MirrorHandshake(async::Context ctx, net::ConnPtr c,
                                           std::shared_ptr<const TLSMirrorSettings> s,
                                           constant::TunnelPtr tunnel,
                                           std::shared_ptr<tlsmirror::EnrollmentRegistry> registry) {
  auto carrier = inner::HandleTcp(tunnel, s->dest, s->proxy);
  if (!carrier) co_return Fail(carrier.error());
  net::ConnPtr mirrored = *carrier;
  auto h = co_await tlsmirror::ServeConnReady(ctx, c, mirrored, s->config, registry);
  if (!h) {
    mirrored->Close();
    co_return Fail(h.error());
  }
  co_return net::ConnPtr(std::move(*h));
}

class EnrollmentTunnel final : public constant::Tunnel {
 public:
  EnrollmentTunnel(constant::TunnelPtr inner, std::string host, std::string key,
                   std::shared_ptr<tlsmirror::EnrollmentRegistry> registry)
      : inner_(std::move(inner)),
        host_(std::move(host)),
        key_(std::move(key)),
        registry_(std::move(registry)) {}

  async::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    if (m && m->NetWork == constant::NetWork::TCP && m->DstPort == 80 &&
        text::AsciiEqualFold(m->Host, host_)) {
      return ServeControl(conn, key_, registry_);
    }
    return inner_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    inner_->HandleUDPPacket(std::move(packet), std::move(m));
  }
  constant::NatTablePtr NatTable() const override { return inner_->NatTable(); }

 private:
  static async::Task<void> ServeControl(net::ConnPtr conn, std::string key,
                                 std::shared_ptr<tlsmirror::EnrollmentRegistry> registry) {
    const auto bg = async::Context::Background();
    auto r = co_await tlsmirror::ServeEnrollmentControlConnection(bg, conn, key, registry);
    if (!r) {
      log::Warnln("tlsmirror enrollment control connection failed: %s", r.error().Text());
    }
    conn->Close();
  }

  constant::TunnelPtr inner_;
  std::string host_, key_;
  std::shared_ptr<tlsmirror::EnrollmentRegistry> registry_;
};

}  // namespace

TLSMirrorBuilder::TLSMirrorBuilder(TLSMirrorSettings settings, constant::TunnelPtr tunnel)
    : settings_(std::make_shared<const TLSMirrorSettings>(std::move(settings))),
      tunnel_(std::move(tunnel)),
      registry_(std::make_shared<tlsmirror::EnrollmentRegistry>()) {}

std::shared_ptr<net::Listener> TLSMirrorBuilder::NewListener(std::shared_ptr<net::Listener> inner) const {
  net::HandshakeFunc handshake = [s = settings_, t = tunnel_, reg = registry_](async::Context ctx,
                                                                               net::ConnPtr c) {
    return MirrorHandshake(std::move(ctx), std::move(c), s, t, reg);
  };
  // A client that never sends a hidden record (a prober, a browser) is
  // mirrored to dest for its whole life, which the site's own time-outs
  // bound; the usual handshake limit would cut it off after 30 s.
  return camouflage::NewListener(std::move(inner), std::move(handshake), "tlsmirror", kMirrorHandshakeLimit);
}

constant::TunnelPtr TLSMirrorBuilder::WrapTunnel(constant::TunnelPtr tunnel) const {
  if (!settings_->config.ConnectionEnrolment) return tunnel;
  auto key = tlsmirror::DecodePrimaryKey(settings_->config.PrimaryKey);
  if (!key) return tunnel;
  auto host = tlsmirror::ServerIdentifierHost(*key);
  if (!host) return tunnel;
  return std::make_shared<EnrollmentTunnel>(std::move(tunnel), *host, settings_->config.PrimaryKey,
                                            registry_);
}

}  // namespace zarvo::servershell
