// The user's proxy settings and script evaluation through WinHTTP. The
// library is never linked: each function is looked up by name on its first
// use, from the system folder only, so the core starts (and the other
// routes work) on a system where winhttp.dll is missing or incomplete.
#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <optional>

#include "platform/proxyconfig.h"
#include "platform/windows/win_text.h"

namespace zarvo::platform {

namespace {

// The records as WinHTTP lays them out; declared here, so that only the
// names below reach the library. The checks tie them to the SDK's.
struct winHTTPUserProxyConfig {
  BOOL detect;
  LPWSTR autoConfig;
  LPWSTR server;
  LPWSTR bypass;
};
struct winHTTPAutoProxyOptions {
  DWORD flags;
  DWORD detect;
  LPCWSTR url;
  LPVOID reserved;
  DWORD reservedSetting;
  BOOL logon;
};
struct winHTTPProxyInfo {
  DWORD access;
  LPWSTR server;
  LPWSTR bypass;
};
static_assert(sizeof(winHTTPUserProxyConfig) == sizeof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG));
static_assert(offsetof(winHTTPUserProxyConfig, bypass) ==
              offsetof(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG, lpszProxyBypass));
static_assert(sizeof(winHTTPAutoProxyOptions) == sizeof(WINHTTP_AUTOPROXY_OPTIONS));
static_assert(offsetof(winHTTPAutoProxyOptions, logon) ==
              offsetof(WINHTTP_AUTOPROXY_OPTIONS, fAutoLogonIfChallenged));
static_assert(sizeof(winHTTPProxyInfo) == sizeof(WINHTTP_PROXY_INFO));
static_assert(offsetof(winHTTPProxyInfo, bypass) == offsetof(WINHTTP_PROXY_INFO, lpszProxyBypass));

constexpr DWORD kAutoDetect = 1;        // WINHTTP_AUTOPROXY_AUTO_DETECT
constexpr DWORD kConfigURL = 2;         // WINHTTP_AUTOPROXY_CONFIG_URL
constexpr DWORD kDetectDHCPAndDNS = 3;  // WINHTTP_AUTO_DETECT_TYPE_DHCP | _DNS_A
constexpr DWORD kNoProxy = 1;           // WINHTTP_ACCESS_TYPE_NO_PROXY

using GetIEProxyConfigFn = BOOL(WINAPI*)(winHTTPUserProxyConfig*);
using OpenFn = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using SetTimeoutsFn = BOOL(WINAPI*)(HINTERNET, int, int, int, int);
using GetProxyForUrlFn = BOOL(WINAPI*)(HINTERNET, LPCWSTR, winHTTPAutoProxyOptions*, winHTTPProxyInfo*);
using CloseHandleFn = BOOL(WINAPI*)(HINTERNET);
using GlobalFreeFn = HGLOBAL(WINAPI*)(HGLOBAL);

// One function of a system library, looked up by name; the library stays
// loaded for the process's life.
template <class Fn>
Result<Fn> bind(const wchar_t* dll, const char* name) {
  HMODULE mod = ::LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (mod == nullptr) return Fail(Errorf("load {}: {}", name, win::LastError()));
  FARPROC p = ::GetProcAddress(mod, name);
  if (p == nullptr) return Fail(Errorf("find {}: {}", name, win::LastError()));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

// Each accessor binds its function on the first call and keeps the answer.
const Result<GetIEProxyConfigFn>& fnGetIEProxyConfig() {
  static const auto fn = bind<GetIEProxyConfigFn>(L"winhttp.dll", "WinHttpGetIEProxyConfigForCurrentUser");
  return fn;
}
const Result<OpenFn>& fnOpen() {
  static const auto fn = bind<OpenFn>(L"winhttp.dll", "WinHttpOpen");
  return fn;
}
const Result<SetTimeoutsFn>& fnSetTimeouts() {
  static const auto fn = bind<SetTimeoutsFn>(L"winhttp.dll", "WinHttpSetTimeouts");
  return fn;
}
const Result<GetProxyForUrlFn>& fnGetProxyForUrl() {
  static const auto fn = bind<GetProxyForUrlFn>(L"winhttp.dll", "WinHttpGetProxyForUrl");
  return fn;
}
const Result<CloseHandleFn>& fnCloseHandle() {
  static const auto fn = bind<CloseHandleFn>(L"winhttp.dll", "WinHttpCloseHandle");
  return fn;
}
const Result<GlobalFreeFn>& fnGlobalFree() {
  static const auto fn = bind<GlobalFreeFn>(L"kernel32.dll", "GlobalFree");
  return fn;
}

// A text WinHTTP allocated for us: copied, then given back with GlobalFree
// (null gives ""). Without GlobalFree the text is copied and left; that
// only happens on a system that lacks kernel32's own export.
std::string takeWinHTTPString(LPWSTR p) {
  if (p == nullptr) return {};
  std::string out = win::Narrow(p);
  if (const auto& release = fnGlobalFree()) (*release)(p);
  return out;
}

}  // namespace

bool HasUserProxyConfig() { return true; }

Result<UserProxyConfig> ReadUserProxyConfig() {
  const auto& get = fnGetIEProxyConfig();
  if (!get) return Fail(get.error());
  winHTTPUserProxyConfig raw{};
  if (!(*get)(&raw)) return Fail(Errorf("WinHttpGetIEProxyConfigForCurrentUser: {}", win::LastError()));
  UserProxyConfig cfg;
  cfg.autoDetect = raw.detect != FALSE;
  cfg.autoConfigURL = takeWinHTTPString(raw.autoConfig);
  cfg.proxy = takeWinHTTPString(raw.server);
  cfg.bypass = takeWinHTTPString(raw.bypass);
  return cfg;
}

Result<ProxyScriptAnswer> EvaluateProxyScript(const ProxyScriptQuery& query) {
  const auto& open_fn = fnOpen();
  const auto& timeouts_fn = fnSetTimeouts();
  const auto& proxy_fn = fnGetProxyForUrl();
  const auto& close_fn = fnCloseHandle();
  if (!open_fn) return Fail(open_fn.error());
  if (!proxy_fn) return Fail(proxy_fn.error());
  if (!close_fn) return Fail(close_fn.error());

  winHTTPAutoProxyOptions options{};
  if (query.autoDetect) {
    options.flags = kAutoDetect;
    options.detect = kDetectDHCPAndDNS;
  }
  std::wstring script;
  if (!query.scriptURL.empty()) {
    auto w = win::WidenChecked(query.scriptURL);
    if (!w) return Fail(Error("proxy script URL is not valid UTF-8"));
    script = std::move(*w);
    options.url = script.c_str();
    options.flags |= kConfigURL;
  }
  auto target = win::WidenChecked(query.url);
  if (!target) return Fail(Error("proxy script target is not valid UTF-8"));

  HINTERNET session = (*open_fn)(L"Zarvo", kNoProxy, nullptr, nullptr, 0);
  if (session == nullptr) return Fail(Errorf("WinHttpOpen: {}", win::LastError()));
  struct Closer {
    CloseHandleFn close;
    HINTERNET h;
    ~Closer() { close(h); }
  } closer{*close_fn, session};

  // A refused limit leaves WinHTTP's own; the caller's wait still ends on time.
  const auto ms = query.limit.count();
  const int limit = ms < 1 ? 1 : ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
  if (timeouts_fn) (*timeouts_fn)(session, limit, limit, limit, limit);

  winHTTPProxyInfo info{};
  const BOOL ok = (*proxy_fn)(session, target->c_str(), &options, &info);
  // The error is read before the texts are released, which may change it.
  std::optional<Error> failure;
  if (!ok) failure = Errorf("WinHttpGetProxyForUrl: {}", win::LastError());
  ProxyScriptAnswer answer;
  answer.proxy = takeWinHTTPString(info.server);
  answer.bypass = takeWinHTTPString(info.bypass);
  if (failure) return Fail(std::move(*failure));
  answer.direct = info.access == kNoProxy;
  return answer;
}

}  // namespace zarvo::platform
