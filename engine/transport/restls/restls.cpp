#include "engine/transport/restls/restls.h"

#include "engine/component/ca/ca.h"
#include "engine/component/tls/tls.h"
#include "engine/component/tls/uclient.h"
#include "engine/ntp/clock.h"

namespace zarvo::restls {

Result<Config> NewRestlsConfig(std::string serverName, std::string password, std::string versionHint,
                               std::string script, std::string clientFingerprint) {
  std::optional<tlsengine::hello::HelloID> preset;
  auto [id, found] = tls::GetFingerprint(clientFingerprint);
  if (found) preset = tls::detail::EngineConfig(tls::UConfigRecord{}, id).hello_id;
  auto c = tlsengine::restls::NewConfig(std::move(serverName), std::move(password), std::move(versionHint),
                                        std::move(script), std::move(preset));
  if (!c) return Fail(c.error());
  c->ClientFingerprint = std::move(clientFingerprint);
  c->RootCAs = ca::GetCertPool();
  c->Time = [] { return ntp::Now(); };
  return c;
}

Result<void> SetFingerprint(Config& cfg, std::string fingerprint, std::string name) {
  auto v = ca::NewFingerprintVerifier(fingerprint, cfg.Time);
  if (!v) return Fail(v.error());
  cfg.InsecureSkipVerify = true;
  cfg.VerifyPeer = [v = std::move(*v), name = std::move(name)](const std::vector<ssl::X509CertPtr>& certs,
                                                               std::string_view serverName) {
    return v(certs, name.empty() ? serverName : std::string_view(name));
  };
  return {};
}

void SetNameCertVerify(Config& cfg, NameVerifier verify) {
  cfg.VerifyPeer = [verify = std::move(verify)](const std::vector<ssl::X509CertPtr>& certs,
                                                std::string_view) { return verify(certs); };
}

Task<Result<std::shared_ptr<Restls>>> NewRestls(Context ctx, net::ConnPtr conn,
                                                std::shared_ptr<const Config> cfg) {
  if (!cfg) co_return Fail(Error("restls: settings were not made from a password and version hint"));
  Config c = cfg->Clone();
  if (!c.ClientID) c.ClientID = tlsengine::hello::HelloID{"Chrome", "106", nullptr, nullptr};
  auto run = tlsengine::restls::Client(std::move(ctx), conn, std::move(c));
  auto r = co_await std::move(run);
  if (!r) co_return Fail(r.error());
  co_return std::make_shared<Restls>(std::move(*r), std::move(conn));
}

}  // namespace zarvo::restls
