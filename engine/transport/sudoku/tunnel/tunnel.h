// What the tunnel's client and server share: the hooks through which the
// early handshake rides in the tunnel opening, the connection that replays
// bytes already read, and small helpers of the wire protocol.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::sudokutunnel {

using net::Task;

// The server's side of an early handshake, ready for one tunnel.
struct PreparedServerEarlyHandshake {
  std::vector<uint8_t> ResponsePayload;
  // Puts the session's layers on the tunnel end (optional). The connection
  // it returns already reports the user hash to the Sudoku handshake.
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> WrapConn;
  std::string UserHash;
};

struct TunnelServerEarlyHandshake {
  // The early request bytes in, the prepared handshake out.
  std::function<Task<Result<PreparedServerEarlyHandshake>>(std::vector<uint8_t>)> Prepare;
};

// The client's side: its first flight and what to do with the answer.
struct ClientEarlyHandshake {
  std::vector<uint8_t> RequestPayload;
  std::function<Task<Result<void>>(std::vector<uint8_t>)> HandleResponse;
  std::function<bool()> Ready;                                       // optional
  std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)> WrapConn;  // optional
};
using ClientEarlyHandshakePtr = std::shared_ptr<ClientEarlyHandshake>;

using DialFunc =
    std::function<Task<Result<net::ConnPtr>>(async::Context, std::string network, std::string address)>;
using UpgradeFunc = std::function<Task<Result<net::ConnPtr>>(net::ConnPtr)>;

struct TunnelDialOptions {
  std::string Mode;
  bool TLSEnabled = false;
  std::string HostOverride;
  std::string PathRoot;
  std::string AuthKey;
  ClientEarlyHandshakePtr EarlyHandshake;
  UpgradeFunc Upgrade;
  DialFunc DialContext;
};

// The accepted connection with the bytes already taken from it replayed
// first. The Sudoku server relays a refused request to its fallback from
// GetBufferedAndRecorded, and the WebSocket client replays what came right
// behind the 101 through it.
class PreBufferedConn final : public net::ConnWrapper {
 public:
  PreBufferedConn(net::ConnPtr c, std::vector<uint8_t> buf, bool rejected = false)
      : ConnWrapper(std::move(c)), buf_(buf), recorded_(std::move(buf)), rejected_(rejected) {}
  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<void>> CloseWrite() override;
  bool IsHTTPMaskRejected() const { return rejected_; }
  // Every byte replayed, however much has been read since.
  std::vector<uint8_t> GetBufferedAndRecorded() const { return recorded_; }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  std::vector<uint8_t> recorded_;
  bool rejected_;
};

// CloseWrite when the connection half-closes, else a full close.
Task<Result<void>> TryCloseWrite(net::ConnPtr c);

// The "ed" query value: unpadded URL base64; empty means none.
Result<std::vector<uint8_t>> ParseEarlyDataQuery(std::string_view value);
std::string EncodeEarlyData(std::span<const uint8_t> b);

// The early handshake when it is ready (or has no readiness test), else
// the upgrade, else the connection as it is.
Task<Result<net::ConnPtr>> ApplyEarlyHandshakeOrUpgrade(net::ConnPtr c, ClientEarlyHandshakePtr early,
                                                        UpgradeFunc upgrade);

}  // namespace zarvo::sudokutunnel
