#include "engine/adapter/outbound/stream_client.h"

namespace zarvo::outbound {

Result<std::optional<vmess::TLSConfig>> PlainTLSSettings(bool on, std::string host,
                                                         const PlainTLSKeys& keys) {
  if (!on) return std::optional<vmess::TLSConfig>();
  vmess::TLSConfig t;
  t.Host = std::move(host);
  t.SkipCertVerify = keys.SkipCertVerify;
  t.NameCertVerify = keys.NameCertVerify;
  t.FingerPrint = keys.Fingerprint;
  t.Certificate = keys.Certificate;
  t.PrivateKey = keys.PrivateKey;
  t.NextProtos = std::vector<std::string>{};
  // The pin, the name check and the client key pair fail here, not at the
  // first flow.
  if (auto c = vmess::ToStdConfig(t); !c) return Fail(c.error());
  return std::optional<vmess::TLSConfig>(std::move(t));
}

BaseOption ServerBase(const std::string& name, const std::string& server, int port,
                      constant::AdapterType type, bool udp, const BasicOption& basic) {
  return NewBaseOption(name, netip::JoinHostPort(server, std::to_string(port)), type, udp, basic);
}

}  // namespace zarvo::outbound
