// The v2ray plugin's client: the Shadowsocks stream inside WebSocket (or a
// plain HTTP upgrade), optionally inside TLS and optionally inside a
// single-stream multiplexing layer in the Mux.Cool frame format, which the
// plugin's server requires.
//
// Mux framing (big-endian): MDLEN (2), metadata (session id 2, status 1,
// option 1, and in an opening frame further fields), then for option 0x01
// DLEN (2) and the data. The client opens with a 14-byte "new" frame in
// front of its first data frame and ends with a 6-byte "end" frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/ech/ech.h"

namespace zarvo::v2rayplugin {

using net::Task;

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  std::shared_ptr<const ech::Config> ECHConfig;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Opens the transport over conn: TLS (server name Host, or the "Host"
// header when there is one; ALPN "http/1.1"; the engine's certificate
// checks), the WebSocket or upgrade, then the mux layer when Mux is on. A
// cancellable ctx is watched; on failure the caller closes conn.
Task<Result<net::ConnPtr>> NewV2rayObfs(async::Context ctx, net::ConnPtr conn, Option opt);

// The network byte of the opening frame.
enum class Network : uint8_t { TCP = 0x01, UDP = 0x02 };

// Frame sizes: the opening frame, a data frame's header, the end frame,
// and the largest data one frame carries (a longer write is cut into
// several frames, all in one write below).
inline constexpr size_t kOpeningFrameLen = 14;
inline constexpr size_t kDataHeaderLen = 8;
inline constexpr size_t kEndFrameLen = 6;
inline constexpr size_t kMaxFrameData = 65535;
// The largest metadata length the reader takes.
inline constexpr size_t kMaxMetaLen = 512;

// The mux stream over conn, whose first write carries the opening frame
// for host (an IPv4 address; "127.0.0.1" for this plugin) and port.
net::ConnPtr NewMux(net::ConnPtr conn, uint16_t id, uint16_t port, const std::string& host,
                    Network network = Network::TCP);

// "invalid metalen"
const Error& ErrInvalidMetaLen();

}  // namespace zarvo::v2rayplugin
