// The current user's proxy configuration and the evaluation of a proxy
// auto-configuration script for one URL, as the Windows HTTP services
// (WinHTTP) give them. Windows binds winhttp.dll and kernel32.dll by name on
// first use, from the system folder only. POSIX has neither a per-user
// configuration of this kind nor a script engine: both calls fail there
// (the Linux system-proxy route reads the request, the proxy store and the
// environment instead).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// Whether this system has the per-user configuration and script evaluation
// below (Windows) or not (POSIX).
bool HasUserProxyConfig();

// The user's settings: automatic detection, the script URL, the static
// proxy list and its bypass list ("" where unset), UTF-8.
struct UserProxyConfig {
  bool autoDetect = false;
  std::string autoConfigURL;
  std::string proxy;
  std::string bypass;
};

// Windows: WinHttpGetIEProxyConfigForCurrentUser, every returned text copied
// and released. POSIX: "proxy auto-configuration is not supported on this
// platform".
Result<UserProxyConfig> ReadUserProxyConfig();

// What one evaluation asks: the URL the script sees, the script's URL (""
// none), automatic detection (by DHCP and DNS), and the limit WinHTTP gets
// for resolving, connecting, sending and receiving.
struct ProxyScriptQuery {
  std::string url;
  std::string scriptURL;
  bool autoDetect = false;
  std::chrono::milliseconds limit{10000};
};

// The script's answer: direct, or a proxy list with its bypass list in the
// Windows list syntax.
struct ProxyScriptAnswer {
  bool direct = false;
  std::string proxy;
  std::string bypass;
};

// Runs the evaluation and blocks the calling thread until WinHTTP returns
// (never call it on an I/O thread). An error when it cannot run (a library
// or function missing, a text that does not convert, no session handle) or
// the evaluation fails or runs out of time. POSIX: always the error above.
Result<ProxyScriptAnswer> EvaluateProxyScript(const ProxyScriptQuery& query);

}  // namespace zarvo::platform
