// Settings records shared by the listeners: the user stores that
// authenticate clients, the settings of one local proxy server
// (AuthServer), the REALITY settings it may carry, and the port-forward
// entry of the configuration's `tunnels` list with its short text form.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/auth/auth.h"

namespace zarvo::lconfig {

// Holder of the current authenticator.
class AuthStore {
 public:
  virtual ~AuthStore() = default;
  virtual auth::AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(auth::AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

// A store of its own (possibly without authenticator).
AuthStorePtr NewAuthStore(auth::AuthenticatorPtr a);
// The engine-wide store, set from the "authentication" setting.
const AuthStorePtr& DefaultAuthStore();
// The store that never authenticates; SetAuthenticator is ignored.
const AuthStorePtr& NilAuthStore();

struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

struct RealityConfig {
  std::string Dest;
  std::string PrivateKey;  // base64url; REALITY is on when set
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  int64_t MaxTimeDifference = 0;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

// The settings of one local proxy server.
struct AuthServer {
  bool Enable = false;
  std::string Listen;
  AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityConfig Reality;
};

// One port forward: networks ("tcp", "udp"), the listen address, the
// target and an optional proxy.
struct Tunnel {
  std::vector<std::string> Network;
  std::string Address;
  std::string Target;
  std::string Proxy;
  bool operator==(const Tunnel&) const = default;
};

// The short form "tcp/udp,127.0.0.1:6553,192.0.2.1:53[,proxy]".
Result<Tunnel> ParseTunnelShort(std::string_view text);

}  // namespace zarvo::lconfig
