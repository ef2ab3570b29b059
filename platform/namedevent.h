// Named events: a signal one process sets and another waits for, found by
// name. Once set an event stays set (a manual-reset event). The desktop host
// (and a test playing it) creates them; the elevated core only opens them,
// each for the one thing it does with it.
//
// Names: an optional "Local\" namespace, then 1 to 240 bytes of printable
// ASCII without "\" or "/". On Linux an event is a FIFO, mode 0600, in the
// user's 0700 runtime folder (the folder of the core's socket), so only the
// same user reaches it: set writes one byte and never reads it back, a wait
// polls for it. On Windows: Win32 events in the session's namespace.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

class NamedEvent {
 public:
  // What an opened event may be used for.
  enum class Access { kSet, kWait };

  // Makes a new event, not set, for setting and waiting; fails when one of
  // that name exists. The creator's handle removes the name when it goes.
  static Result<std::unique_ptr<NamedEvent>> Create(std::string_view name);
  // Opens an existing event for one access; fails when none has that name.
  static Result<std::unique_ptr<NamedEvent>> Open(std::string_view name, Access access);

  virtual ~NamedEvent() = default;
  // Sets the event (setting a set event does nothing).
  virtual Result<void> Set() = 0;
  // True once the event is set, false when `timeout` passed first.
  virtual Result<bool> Wait(std::chrono::milliseconds timeout) = 0;
};

// Whether name is a valid event name (see above).
inline bool ValidEventName(std::string_view name) {
  if (name.starts_with("Local\\")) name.remove_prefix(6);
  if (name.empty() || name.size() > 240) return false;
  for (char c : name)
    if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '/') return false;
  return true;
}

}  // namespace zarvo::platform
