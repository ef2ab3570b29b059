// Encrypted ClientHello settings. Client side: a Config yields the
// ECHConfigList to offer for a server name and puts it into TLS settings
// just before a connection is made. Server side: ECH keys loaded from an
// "ECH KEYS" PEM text or file (watched, a bad rewrite keeps the last good
// keys) and handed to the TLS server per ClientHello. The handshake itself
// is the engine's own TLS engine's work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/component/tls/config.h"

namespace zarvo::ech {

using async::Context;
using async::Task;

struct Config {
  // The ECHConfigList to offer for a server name.
  std::function<Task<Result<std::vector<uint8_t>>>(Context ctx, std::string serverName)>
      GetEncryptedClientHelloConfigList;

  // Stores the list in the settings and raises set version bounds below
  // TLS 1.3 to TLS 1.3. A null config means ECH is off: nothing happens.
  static Task<Result<void>> ClientHandle(std::shared_ptr<const Config> c, Context ctx, tls::ConfigPtr tlsConfig);
  static Task<Result<void>> ClientHandleUTLS(std::shared_ptr<const Config> c, Context ctx,
                                             tls::UConfigPtr tlsConfig);
};

// Payload entries: 2-byte length + private key, 2-byte length + ECHConfig.
Result<std::vector<tls::EncryptedClientHelloKey>> UnmarshalECHKeys(std::span<const uint8_t> raw);
// One "ECH KEYS" PEM block and nothing after it.
Result<std::vector<tls::EncryptedClientHelloKey>> ReadECHKeys(std::string_view text);
// A fresh key for one ECHConfig (X25519, HKDF-SHA256 with AES-128-GCM,
// no extensions), for setting a server up: the "ECH KEYS" text it loads
// and the ECHConfigList its clients are given.
struct GeneratedECHKey {
  std::string KeysPEM;
  std::vector<uint8_t> ConfigList;
};
GeneratedECHKey GenerateECHKey(uint8_t configID, std::string_view publicName);

// Inline text first, then a path inside the safe paths. Sets the settings'
// per-ClientHello key callback; the file watcher lives as long as it.
Result<void> LoadECHKey(std::string key, tls::Config& tlsConfig);

}  // namespace zarvo::ech
