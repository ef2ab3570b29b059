// Win32 side of platform/socket.h (Winsock 2).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <cstring>

#include "platform/nonblocking_socket.h"
#include "platform/socket.h"

#ifndef TCP_KEEPIDLE
// These four definitions apply only where the SDK headers lack the name.
#define TCP_KEEPIDLE 3
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_FASTOPEN
#define TCP_FASTOPEN 15
#endif

namespace zarvo::platform {

namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

Error WsaError(int code) { return Error::FromCode(std::error_code(code, std::system_category())); }

// Reads the Winsock error right after the failed call; a prefix, if given, goes in front of its
// text.
Result<void> SetOpt(SocketHandle s, int level, int opt, const void* v, int len, std::string_view prefix = {}) {
  if (::setsockopt(Sock(s), level, opt, static_cast<const char*>(v), len) == SOCKET_ERROR) {
    Error e = WsaError(::WSAGetLastError());
    if (prefix.empty()) return Fail(e);
    return Fail(Errorf("{}: {}", prefix, e));
  }
  return {};
}

// Stays at zero when the version cannot be read, which the checks below take as older than any
// they accept.
struct WinVersion {
  DWORD major = 0, build = 0;
};

// Asks RtlGetVersion because GetVersionEx answers according to the program's manifest. The answer
// is read once and kept.
WinVersion Version() {
  static const WinVersion v = [] {
    WinVersion out;
    using RtlGetVersionFn = LONG(WINAPI*)(PRTL_OSVERSIONINFOW);
    if (HMODULE nt = ::GetModuleHandleW(L"ntdll.dll")) {
      // Through void*: GetProcAddress returns a generic function pointer.
      auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(nt, "RtlGetVersion")));
      RTL_OSVERSIONINFOW info{};
      // The size must be set before the call, as the function uses it to tell which structure it
      // was given.
      info.dwOSVersionInfoSize = sizeof info;
      if (fn && fn(&info) == 0) {
        out.major = info.dwMajorVersion;
        out.build = info.dwBuildNumber;
      }
    }
    return out;
  }();
  return v;
}

}  // namespace

Result<void> SetReuseAddr(SocketHandle s) {
  BOOL one = TRUE;
  return SetOpt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// Gives the code Winsock uses for an unknown option, so the caller sees the same error as from
// setsockopt.
Result<void> SetReusePort(SocketHandle) { return Fail(WsaError(WSAENOPROTOOPT)); }

Result<void> SetTcpBrutal(SocketHandle, uint64_t, uint32_t) {
  return Fail(Error("TCP Brutal is only supported on Linux"));
}

bool RoutingMarkSupported() { return false; }

Result<void> SetRoutingMark(SocketHandle, uint32_t) { return Fail(WsaError(WSAENOPROTOOPT)); }

// IP_UNICAST_IF takes the index in network byte order, so interface 5 is the bytes 0, 0, 0, 5. The
// interface name is not used on Windows.
Result<void> BindToInterface4(SocketHandle s, uint32_t index, std::string_view) {
  auto b = UnicastIf4Bytes(index);
  return SetOpt(s, IPPROTO_IP, IP_UNICAST_IF, b.data(), 4);
}

// Unlike the IPv4 option, IPV6_UNICAST_IF takes the index in host byte order, 5, 0, 0, 0 for
// interface 5, so the two byte helpers cannot be exchanged.
Result<void> BindToInterface6(SocketHandle s, uint32_t index, std::string_view) {
  auto b = UnicastIf6Bytes(index);
  return SetOpt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, b.data(), 4);
}

// A negative value leaves that setting as it is, while zero is passed on. With idle 30, interval
// -1 and count 3, only idle and count are set. The first failure ends the call and leaves the
// options already set in place.
Result<void> SetKeepAlive(SocketHandle s, const KeepAliveSettings& ka) {
  BOOL on = ka.enable ? TRUE : FALSE;
  if (auto r = SetOpt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on); !r || !ka.enable) return r;
  if (ka.idle_seconds >= 0) {
    DWORD v = static_cast<DWORD>(ka.idle_seconds);
    if (auto r = SetOpt(s, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v); !r) return r;
  }
  if (ka.interval_seconds >= 0) {
    DWORD v = static_cast<DWORD>(ka.interval_seconds);
    if (auto r = SetOpt(s, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v); !r) return r;
  }
  if (ka.count >= 0) {
    DWORD v = static_cast<DWORD>(ka.count);
    if (auto r = SetOpt(s, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v); !r) return r;
  }
  return {};
}

// Tries the option on a throwaway socket. Only WSAENOPROTOOPT means unsupported; another error
// still shows that the option is known. If no socket can be made, the Windows build decides.
bool TcpKeepAliveCountSupported() {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    WinVersion v = Version();
    return v.major >= 10 && v.build >= 15063;
  }
  DWORD one = 1;
  bool ok = ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&one), sizeof one) == 0 ||
            ::WSAGetLastError() != WSAENOPROTOOPT;
  ::closesocket(s);
  return ok;
}

namespace {

// WSASocketW makes an overlapped socket only when asked, hence the flag; the other one keeps child
// processes from inheriting the handle.
Result<SocketHandle> OpenTcp(bool v6, bool nonBlocking) {
  // Windows has no multipath TCP; the request is a plain TCP socket.
  SOCKET s = ::WSASocketW(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail(Errorf("socket: {}", WsaError(::WSAGetLastError())));
  u_long on = 1;
  if (nonBlocking && ::ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) {
    // Saved first, because closesocket may replace the last error.
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return Fail(Errorf("socket: {}", WsaError(e)));
  }
  return static_cast<SocketHandle>(s);
}

}  // namespace

Result<SocketHandle> OpenTcpSocket(bool v6, bool) { return OpenTcp(v6, false); }

Result<SocketHandle> OpenTcpSocketNonBlocking(bool v6, bool) { return OpenTcp(v6, true); }

// An empty optional means that no connection is waiting. On input *len is the room at addr, and it
// becomes the address length only on success.
Result<std::optional<SocketHandle>> AcceptNonBlocking(SocketHandle listener, void* addr, size_t* len) {
  for (;;) {
    // Set again on each turn, since accept may have changed it in a failed try.
    int n = static_cast<int>(*len);
    SOCKET s = ::accept(Sock(listener), static_cast<sockaddr*>(addr), &n);
    if (s == INVALID_SOCKET) {
      int e = ::WSAGetLastError();
      // WSAECONNRESET concerns one peer that gave up before it was accepted; the listener still
      // works, so the next connection is tried.
      if (e == WSAEINTR || e == WSAECONNRESET) continue;
      if (e == WSAEWOULDBLOCK) return std::optional<SocketHandle>();
      return Fail(WsaError(e));
    }
    // Set explicitly, so the new socket's mode does not depend on the listener's.
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    *len = static_cast<size_t>(n);
    return std::optional<SocketHandle>(static_cast<SocketHandle>(s));
  }
}

bool IsMultipathSocket(SocketHandle) { return false; }

void CloseSocket(SocketHandle s) { ::closesocket(Sock(s)); }

// Build 14393 is the lowest accepted for major version 10: 10586 gives false, and so does an
// unknown version, whose major is 0.
bool FastOpenAvailable() {
  WinVersion v = Version();
  return !(v.major < 10 || (v.major == 10 && v.build < 14393));
}

// Windows sends early data through ConnectEx with TCP_FASTOPEN set; the
// dialer's Windows path sets the option and lets ConnectEx carry the bytes.
Result<void> EnableFastOpenConnect(SocketHandle s) {
  DWORD one = 1;
  return SetOpt(s, IPPROTO_TCP, TCP_FASTOPEN, &one, sizeof one);
}

// The Windows option is only on or off, so the queue length has no place to go.
Result<void> SetFastOpenListen(SocketHandle s, int qlen) {
  (void)qlen;
  DWORD one = 1;
  return SetOpt(s, IPPROTO_TCP, TCP_FASTOPEN, &one, sizeof one);
}

// May take fewer bytes than given; the caller sends the rest. An empty optional means try again
// later, which includes WSAENOTCONN while a connect is still under way.
Result<std::optional<size_t>> SendSome(SocketHandle s, const void* data, size_t size) {
  int n = ::send(Sock(s), static_cast<const char*>(data), static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return std::optional<size_t>(static_cast<size_t>(n));
  int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS || e == WSAENOTCONN) return std::optional<size_t>();
  return Fail(WsaError(e));
}

// True means connected at once, false that the connect goes on in the background. Its outcome is
// then read with TakeSocketError once the socket signals.
Result<bool> StartConnect(SocketHandle s, const void* addr, size_t len) {
  if (::connect(Sock(s), static_cast<const sockaddr*>(addr), static_cast<int>(len)) != SOCKET_ERROR) return true;
  int e = ::WSAGetLastError();
  if (e == WSAEWOULDBLOCK || e == WSAEINPROGRESS) return false;
  return Fail(WsaError(e));
}

// Reading SO_ERROR also clears it, so the outcome must be kept from the first call; a second one
// would report success.
Result<void> TakeSocketError(SocketHandle s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == SOCKET_ERROR)
    return Fail(WsaError(::WSAGetLastError()));
  if (err) return Fail(WsaError(err));
  return {};
}

// An option that cannot be read shows as 0 or false, because x starts at zero and the call itself
// reports no error.
Result<SocketOptionsView> ReadSocketOptions(SocketHandle s) {
  SocketOptionsView v;
  auto get = [&](int level, int opt) {
    DWORD x = 0;
    int len = sizeof x;
    ::getsockopt(Sock(s), level, opt, reinterpret_cast<char*>(&x), &len);
    return static_cast<int>(x);
  };
  v.keepalive = get(SOL_SOCKET, SO_KEEPALIVE) != 0;
  v.keepidle = get(IPPROTO_TCP, TCP_KEEPIDLE);
  v.keepintvl = get(IPPROTO_TCP, TCP_KEEPINTVL);
  v.keepcnt = get(IPPROTO_TCP, TCP_KEEPCNT);
  v.reuseaddr = get(SOL_SOCKET, SO_REUSEADDR) != 0;
  v.fastopen_connect = get(IPPROTO_TCP, TCP_FASTOPEN) != 0;
  return v;
}

}  // namespace zarvo::platform
