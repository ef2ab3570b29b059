// The engine's layer over the Restls library (lib/tls/restls): client
// settings with the engine's trust store and clock, certificate pinning or
// a name check, the browser preset and the handshake.
#pragma once

#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "lib/tls/restls/restls.h"

namespace zarvo::restls {

using async::Context;
using async::Task;
// The library's client settings.
using Config = tlsengine::restls::Config;
using PeerCheck = tlsengine::restls::PeerCheck;
// A check of the peer chain alone (leaf first).
using NameVerifier = std::function<Result<void>(const std::vector<ssl::X509CertPtr>&)>;

// The library's settings from the five texts (its errors unchanged), with
// the engine's certificate pool and NTP-corrected clock. The preset name is
// resolved as `client-fingerprint` is everywhere (empty, "none" or an
// unknown name: none, so the handshake takes Chrome 106).
Result<Config> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                               std::string script, std::string clientFingerprint);
// Pins the server certificate: the library's own verification goes off and
// the pin is checked for name, or for the handshake's server name when name
// is empty. A bad pin (a browser preset name among them) fails with the
// pinning verifier's error and leaves cfg as it was.
Result<void> SetFingerprint(Config& cfg, std::string fingerprint, std::string name);
// Installs a check of the peer chain (the caller turns the library's own
// verification off).
void SetNameCertVerify(Config& cfg, NameVerifier verify);

// The library's client connection: reads, writes, closes and deadlines go
// to it; Upstream answers the network connection under the TLS layer, so
// wrapper walks pass through.
class Restls final : public net::Conn {
 public:
  Restls(net::ConnPtr inner, net::ConnPtr network) : inner_(std::move(inner)), network_(std::move(network)) {}
  Task<Result<size_t>> Read(net::Bytes buf) override { return inner_->Read(buf); }
  Task<Result<size_t>> Write(net::ConstBytes buf) override { return inner_->Write(buf); }
  Task<Result<void>> CloseWrite() override { return inner_->CloseWrite(); }
  void Close() override { inner_->Close(); }
  netip::AddrPort LocalAddr() const override { return inner_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return inner_->GetExecutor(); }
  Conn* Upstream() const override { return network_.get(); }

 private:
  net::ConnPtr inner_, network_;
};

// The handshake over conn on a clone of cfg, with its preset or Chrome 106;
// ctx bounds it. Library errors pass unchanged.
Task<Result<std::shared_ptr<Restls>>> NewRestls(Context ctx, net::ConnPtr conn,
                                                std::shared_ptr<const Config> cfg);

}  // namespace zarvo::restls
