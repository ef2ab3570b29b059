// The engine's identity texts: its name (shown as the source of the flows it
// opens itself, and in user-agent texts) and its version, which the core
// replaces with its own when it initialises.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::constant {

inline constexpr std::string_view kEngineName = "harlun";

// "1.10.0" until SetEngineVersion; safe to read from any thread.
std::string EngineVersion();
void SetEngineVersion(std::string version);

}  // namespace zarvo::constant
