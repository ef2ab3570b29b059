// No per-user proxy configuration or script engine here: the Linux
// system-proxy route reads the request's list, the proxy store and the
// environment instead.
#include "platform/proxyconfig.h"

namespace zarvo::platform {

namespace {
Error notSupported() { return Error("proxy auto-configuration is not supported on this platform"); }
}  // namespace

bool HasUserProxyConfig() { return false; }

Result<UserProxyConfig> ReadUserProxyConfig() { return Fail(notSupported()); }

Result<ProxyScriptAnswer> EvaluateProxyScript(const ProxyScriptQuery&) { return Fail(notSupported()); }

}  // namespace zarvo::platform
