// The login item on Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/zarvo.desktop, whose Exec starts the launcher
// of the core's own installation. An entry that starts anything else is
// never rewritten or removed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::system {

struct StartupPlatform {
  // The running core's path.
  std::function<Result<std::string>()> executable;
  // The autostart folder.
  std::function<std::string()> autostart_dir;
};
StartupPlatform LinuxStartupPlatform();

struct StartupReply {
  bool supported = true;
  bool enabled = false;
};
std::string StartupReplyJSON(const StartupReply& r);

// `zarvo` beside the core, or in the parent of a folder named core (any
// letter case).
std::string startupLauncherPath(std::string_view executable);
// The launcher as one Exec argument: in double quotes, with the double
// quote, backquote, dollar sign and backslash escaped by a backslash.
std::string QuoteExecArgument(std::string_view arg);
// The string escapes of a desktop entry value (\s \n \t \r \\) written and
// read.
std::string EscapeDesktopString(std::string_view s);
std::string UnescapeDesktopString(std::string_view s);
// The unescaped Exec value of the [Desktop Entry] group; none without one.
std::optional<std::string> DesktopEntryExec(std::string_view file);
// The whole entry for a command.
std::string DesktopEntryText(std::string_view command);

// startup.get and startup.set; errors are STARTUP_FAILED records.
Result<StartupReply> startupGet(const StartupPlatform& p);
Result<StartupReply> startupSet(const StartupPlatform& p, bool enabled);

}  // namespace zarvo::coreadapter::system
