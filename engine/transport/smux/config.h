// Session settings and the check the peer library runs on them, with its
// texts, so a setting refused by a peer is refused here too.
#pragma once

#include <chrono>

#include "engine/common/errors/errors.h"

namespace zarvo::smux {

struct Config {
  int Version = 1;  // 1, or 2 for per-stream windows
  bool KeepAliveDisabled = false;
  // A keep-alive frame goes out every interval; a session that has received
  // nothing for a whole time-out (while it had room to receive) closes.
  std::chrono::milliseconds KeepAliveInterval{10000};
  std::chrono::milliseconds KeepAliveTimeout{30000};
  int MaxFrameSize = 32768;        // largest data frame sent
  int MaxReceiveBuffer = 4194304;  // data buffered for all streams before reading stops
  int MaxStreamBuffer = 65536;     // version 2: the window announced per stream
};

Config DefaultConfig();
Result<void> VerifyConfig(const Config& c);

}  // namespace zarvo::smux
