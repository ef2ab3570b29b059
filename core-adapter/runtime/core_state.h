// The core object's lifecycle state. Only replies and snapshots turn it into
// the protocol's text.
#pragma once

#include <string_view>

namespace zarvo::coreadapter::runtime {

enum class CoreState { Stopped, Starting, Running, Stopping, Error };

// "stopped", "starting", "running", "stopping" or "error".
constexpr std::string_view CoreStateText(CoreState s) {
  switch (s) {
    case CoreState::Stopped:
      return "stopped";
    case CoreState::Starting:
      return "starting";
    case CoreState::Running:
      return "running";
    case CoreState::Stopping:
      return "stopping";
    case CoreState::Error:
      return "error";
  }
  return "stopped";
}

}  // namespace zarvo::coreadapter::runtime
