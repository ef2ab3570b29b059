// The early handshake: when the HTTP mask runs as a real tunnel, the
// client's first flight (its hello, sealed and grid-encoded exactly as the
// first bytes of an in-band handshake) rides in the tunnel request and the
// server's hello in its answer, so the tunnel carries the session from its
// first byte. Also the Sudoku glue to the tunnel: the client's dial through
// a fresh tunnel and the server's first look at each accepted connection.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/handshake.h"
#include "engine/transport/sudoku/kip.h"
#include "engine/transport/sudoku/tunnel/server.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"

namespace zarvo::sudoku {

struct EarlyCodecConfig {
  std::string PSK;  // the key seed of the side
  std::string AEAD;
  bool EnablePureDownlink = true;
  int64_t PaddingMin = 0, PaddingMax = 0;
};

class EarlyClientState {
 public:
  std::vector<uint8_t> RequestPayload;
  Task<Result<void>> ProcessResponse(std::vector<uint8_t> b);
  bool Ready() const { return responseSet_; }
  // The grid layers and a record layer under the session keys.
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c);

 private:
  friend Task<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(
      EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
      uint32_t features, WallClock now);
  EarlyCodecConfig cfg_;
  TablePtr table_;
  std::array<uint8_t, 16> nonce_{};
  std::array<uint8_t, 32> ephemeral_{};
  std::vector<uint8_t> c2s_, s2c_;
  bool responseSet_ = false;
};

Task<Result<std::shared_ptr<EarlyClientState>>> NewEarlyClientState(EarlyCodecConfig cfg, TablePtr table,
                                                                    uint32_t hint, bool sendHint,
                                                                    std::array<uint8_t, 8> userHash,
                                                                    uint32_t features, WallClock now = {});
Task<Result<sudokutunnel::ClientEarlyHandshakePtr>> NewHTTPMaskClientEarlyHandshake(
    EarlyCodecConfig cfg, TablePtr table, uint32_t hint, bool sendHint, std::array<uint8_t, 8> userHash,
    uint32_t features);
// From a client's settings (its table pick, user hash and features).
Task<Result<sudokutunnel::ClientEarlyHandshakePtr>> NewClientHTTPMaskEarlyHandshake(ProtocolConfig cfg);

struct EarlyServerState {
  std::vector<uint8_t> ResponsePayload;
  std::string UserHash;
  EarlyCodecConfig cfg;
  TablePtr table;
  std::vector<uint8_t> c2s, s2c;
  // The grid layers and a record layer under the session keys, as a
  // connection that reports the user hash.
  Task<Result<net::ConnPtr>> WrapConn(net::ConnPtr c) const;
};

// user hash, now, nonce -> allowed.
using ReplayCheck = std::function<bool(const std::string&, std::chrono::system_clock::time_point,
                                       const std::array<uint8_t, 16>&)>;
Task<Result<std::shared_ptr<EarlyServerState>>> ProcessEarlyClientPayload(EarlyCodecConfig cfg,
                                                                          ReplayCheck replay,
                                                                          std::vector<TablePtr> tables,
                                                                          std::vector<uint8_t> payload,
                                                                          WallClock now = {});

// A tunnel end whose hellos went in the tunnel opening; ServerHandshake
// takes it as handshaken.
class EarlyHandshakeConn final : public net::ConnWrapper {
 public:
  EarlyHandshakeConn(net::ConnPtr c, std::string userHash)
      : ConnWrapper(std::move(c)), hash_(std::move(userHash)) {}
  const std::string& UserHash() const { return hash_; }
  Task<Result<void>> CloseWrite() override;

 private:
  std::string hash_;
};
std::optional<std::string> EarlyHandshakeUserHash(const net::Conn& c);

// The server's first look at an accepted connection.
class HTTPMaskTunnelServer {
 public:
  // A tunnel server only when the mask is on and its mode is a tunnel one.
  static std::shared_ptr<HTTPMaskTunnelServer> New(const ProtocolConfig& cfg, bool passThroughOnReject,
                                                   std::shared_ptr<ReplayGuard> guard, WallClock now = {});
  struct Outcome {
    net::ConnPtr conn;                  // go on with this one (unless handled)
    std::optional<ProtocolConfig> cfg;  // the settings to use for it
    bool handled = false;               // the tunnel server consumed or answered it
  };
  // An error comes with handled.
  Task<Result<Outcome>> WrapConn(net::ConnPtr c) const;
  const sudokutunnel::TunnelServerPtr& tunnel() const { return ts_; }

 private:
  ProtocolConfig cfg_;
  sudokutunnel::TunnelServerPtr ts_;
};

// A fresh tunnel to the server, the handshake in its opening when upgrade
// is given (the in-band handshake otherwise, or after a server that did not
// answer early).
Task<Result<net::ConnPtr>> DialHTTPMaskTunnel(async::Context ctx, std::string serverAddress,
                                              ProtocolConfig cfg, sudokutunnel::DialFunc dial,
                                              sudokutunnel::UpgradeFunc upgrade);

}  // namespace zarvo::sudoku
