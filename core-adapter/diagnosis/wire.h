// Passive observers of a diagnosed node's own handshake: they see a copy of
// every byte the engine's outbound writes to and reads from the node and
// turn the handshake's progress into steps. They never change, delay or
// withhold bytes and never fail an operation.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include "core-adapter/diagnosis/protocol.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::diagnosis {

// Handed every completed write (sent) and read of a node connection.
class diagnosisWireObserver {
 public:
  virtual ~diagnosisWireObserver() = default;
  virtual void inspect(bool sent, std::span<const uint8_t> data) = 0;
};

enum class plainHandshakePhase : uint8_t {
  phaseStart,
  phaseHTTPStatus,
  phaseSOCKSMethod,
  phaseSOCKSAuth,
  phaseSOCKSAuthReply,
  phaseSOCKSReady,
  phaseSOCKSConnect,
  phaseAccepted,
  phaseDone,
};

// The HTTP CONNECT or SOCKS5 handshake of a node without TLS, reported as
// the protocol and authentication steps. One observer serves every
// connection of one wrapped dialer; once accepted or done, later bytes are
// ignored.
class plainHandshakeWire final : public diagnosisWireObserver {
 public:
  plainHandshakeWire(protocolEmitter emit, Clock now, bool http)
      : emit_(std::move(emit)), now_(std::move(now)), http_(http) {}

  void inspect(bool sent, std::span<const uint8_t> data) override;
  // Once, after the dial through the wrapped dialer returned (err: its
  // error, or null).
  void finish(const Error* err);

  plainHandshakePhase phase() const {
    std::lock_guard lock(mu_);
    return phase_;
  }

 private:
  void sent(std::span<const uint8_t> data);
  void reply();
  void event(const char* id, const char* status, std::string message);

  mutable std::mutex mu_;
  const protocolEmitter emit_;
  const Clock now_;
  const bool http_;
  plainHandshakePhase phase_ = plainHandshakePhase::phaseStart;
  std::array<uint8_t, 12> prefix_{};
  size_t size_ = 0;
  bool httpAuth_ = false;
};

// The text of a SOCKS5 reply code.
const char* socksReplyText(uint8_t rep);

}  // namespace zarvo::coreadapter::diagnosis
