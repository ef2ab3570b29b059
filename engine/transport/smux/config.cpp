/*
 * Supplies the default settings and tests a Config rule by rule, returning the error of the first
 * rule broken, so several bad values still yield one error.
 */
#include "engine/transport/smux/config.h"

#include <limits>

namespace zarvo::smux {

Config DefaultConfig() { return Config{}; }

Result<void> VerifyConfig(const Config& c) {
  if (c.Version != 1 && c.Version != 2) return Fail(Error("unsupported protocol version"));
  // With keep-alive disabled its two durations are not looked at, so zero values pass.
  if (!c.KeepAliveDisabled) {
    if (c.KeepAliveInterval.count() == 0) return Fail(Error("keep-alive interval must be positive"));
    if (c.KeepAliveTimeout < c.KeepAliveInterval) {
      return Fail(Error("keep-alive timeout must be larger than keep-alive interval"));
    }
  }
  if (c.MaxFrameSize <= 0) return Fail(Error("max frame size must be positive"));
  // The frame header states the payload length in 16 bits, and 65535 is the largest number they
  // hold.
  if (c.MaxFrameSize > 65535) return Fail(Error("max frame size must not be larger than 65535"));
  if (c.MaxReceiveBuffer <= 0) return Fail(Error("max receive buffer must be positive"));
  if (c.MaxStreamBuffer <= 0) return Fail(Error("max stream buffer must be positive"));
  if (c.MaxStreamBuffer > c.MaxReceiveBuffer) {
    return Fail(Error("max stream buffer must not be larger than max receive buffer"));
  }
  return {};
}

}  // namespace zarvo::smux
