// What every wire observer of a diagnosis shares: the step emitter and the
// sanitising of texts taken from a handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"
#include "engine/common/async/context.h"
#include "engine/common/net/wrappers.h"
#include "engine/constant/types.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::coreadapter::diagnosis {

// Receives one step (a run's record); empty means nothing is observed.
using protocolEmitter = std::function<void(const DiagnosisStep&)>;

// A step with one event (now, the same status and message; node_tls events
// say that no packet timing was available) handed to emit.
void emitEvent(const protocolEmitter& emit, const Clock& now, std::string id, std::string status,
               std::string message);

// The text without control characters (U+0000-U+001F, U+007F-U+009F) and
// format characters (category Cf), cut to 192 code points plus "…".
std::string handshakeText(std::string_view s);

// What the layers of a node stream negotiated, outermost first.
struct protocolLayers {
  ssl::ConnectionState tls;  // of the first layer with a finished handshake
  bool vless = false;
  bool anytls = false;
  std::optional<uint64_t> quicStream;
};
// At most 32 layers; from the second on, a layer that is itself an engine
// connection (another proxy's stream) ends the walk.
protocolLayers inspectProtocolLayers(net::Conn* stream);

// The node_tls events of a negotiated TLS state.
void emitNegotiatedTLS(const protocolEmitter& emit, const Clock& now, const ssl::ConnectionState& st);

// Reports the first write and the first read of a node stream; bytes and
// errors pass through unchanged, and no write report follows the read.
class protocolProbeConn final : public net::ConnWrapper {
 public:
  protocolProbeConn(net::ConnPtr conn, constant::AdapterType kind, protocolEmitter emit, Clock now, bool vless)
      : ConnWrapper(std::move(conn)), kind_(kind), emit_(std::move(emit)), now_(std::move(now)), vless_(vless) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override;
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override;

 private:
  void writeReport(size_t n);
  void readReport(const Result<size_t>& r);

  const constant::AdapterType kind_;
  const protocolEmitter emit_;
  const Clock now_;
  const bool vless_;
  std::once_flag readOnce_, writeOnce_;
  std::mutex phaseMu_;
  bool readSeen_ = false;
};

// The stream as the diagnosis continues with it: the negotiated TLS, a QUIC
// stream or AnyTLS sub-stream reported, then by type a report and the
// stream, or a protocolProbeConn around it. Without an emitter the stream
// itself.
net::ConnPtr observeNodeProtocolConn(const async::Context& ctx, constant::AdapterType kind, net::ConnPtr stream,
                                     const protocolEmitter& emit, const Clock& now);

}  // namespace zarvo::coreadapter::diagnosis
