// Win32 side of platform/process.h: the IP Helper owner tables give the
// process ID of a local endpoint, QueryFullProcessImageNameW its image.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace zarvo::platform {

namespace {

// The types come from the SDK declarations through decltype, which is not evaluated and so creates
// no import. LoadOwnerApi fills the fields only after all three lookups succeeded, so a successful
// result holds no null pointer.
struct OwnerApi {
  decltype(&::GetExtendedTcpTable) tcpTable = nullptr;
  decltype(&::GetExtendedUdpTable) udpTable = nullptr;
  decltype(&::QueryFullProcessImageNameW) imageName = nullptr;
};

// Call it before any other Win32 call, which may replace the thread's last error.
Error LastError() {
  return Error::FromCode(std::error_code(static_cast<int>(::GetLastError()), std::system_category()));
}

template <class Fn>
Result<Fn> Resolve(HMODULE dll, const char* name) {
  FARPROC p = ::GetProcAddress(dll, name);
  if (!p) return Fail(Errorf("GetProcAddress of {} failed: {}", name, LastError()));
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
}

// Loaded from the system folder only, so a planted DLL beside the program
// is never picked up.
Result<OwnerApi> LoadOwnerApi() {
  OwnerApi api;
  HMODULE iphlpapi = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!iphlpapi) return Fail(Errorf("LoadLibrary iphlpapi.dll failed: {}", LastError()));
  auto tcp = Resolve<decltype(api.tcpTable)>(iphlpapi, "GetExtendedTcpTable");
  if (!tcp) return Fail(tcp.error());
  auto udp = Resolve<decltype(api.udpTable)>(iphlpapi, "GetExtendedUdpTable");
  if (!udp) return Fail(udp.error());
  HMODULE kernel32 = ::LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!kernel32) return Fail(Errorf("LoadLibrary kernel32.dll failed: {}", LastError()));
  auto image = Resolve<decltype(api.imageName)>(kernel32, "QueryFullProcessImageNameW");
  if (!image) return Fail(image.error());
  api.tcpTable = *tcp;
  api.udpTable = *udp;
  api.imageName = *image;
  return api;
}

// Resolved once; the outcome (success or the failure) stays for the process.
const Result<OwnerApi>& Api() {
  // A function-local static: threads that arrive during the first load wait for it and then share
  // its result.
  static const Result<OwnerApi> api = LoadOwnerApi();
  return api;
}

// The first call measures and the second converts. n counts UTF-16 units without a terminator, so
// none ends up in the text: "é" has n = 1 and gives len = 2.
std::string Narrow(const wchar_t* w, int n) {
  if (n <= 0) return {};
  int len = ::WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) ::WideCharToMultiByte(CP_UTF8, 0, w, n, out.data(), len, nullptr, nullptr);
  return out;
}

Result<std::string> ImagePath(const OwnerApi& api, uint32_t pid) {
  // A name found here ends the lookup without opening the process.
  if (auto name = WellKnownImagePath(pid)) return std::string(*name);
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return Fail(LastError());
  // The Fail value below is built before this destructor runs, so CloseHandle cannot change the
  // error it reports.
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  // Room for the longest extended path, 32767 units and the terminator, so there is no need to
  // grow and retry.
  std::vector<wchar_t> buf(32768);
  // On input the capacity; on success the length without the terminator.
  DWORD n = static_cast<DWORD>(buf.size());
  if (!api.imageName(h, 0, buf.data(), &n)) return Fail(LastError());
  return Narrow(buf.data(), static_cast<int>(n));
}

}  // namespace

// Forces the load, so that a missing function shows up at start. Skipping it is harmless, as
// FindSocketOwner goes through Api() too.
Result<void> InitSocketOwnerLookup() {
  if (!Api()) return Fail(Api().error());
  return {};
}

Result<SocketOwner> FindSocketOwner(SocketProtocol proto, std::span<const uint8_t> ip, uint16_t port,
                                    std::span<const uint8_t> remoteIp, uint16_t remotePort) {
  const auto& api = Api();
  if (!api) return Fail(api.error());
  // Must come before the family is chosen: the size of the unmapped address picks the table and
  // the row layout, and any size other than 16 is taken as IPv4.
  ip = ownertable_detail::Unmap(ip);
  const bool v6 = ip.size() == 16;
  const ULONG family = v6 ? AF_INET6 : AF_INET;
  const bool tcp = proto == SocketProtocol::TCP;
  const OwnerRowLayout& layout =
      tcp ? (v6 ? kTcp6OwnerRow : kTcp4OwnerRow) : (v6 ? kUdp6OwnerRow : kUdp4OwnerRow);

  auto table = FetchOwnerTable([&](uint8_t* buf, uint32_t* size) -> uint32_t {
    // DWORD and uint32_t are different types here, so the size goes through a copy. When the
    // buffer is too small the API stores the needed size in it, which must get back to
    // FetchOwnerTable with the code.
    DWORD sz = *size;
    DWORD rc = tcp ? api->tcpTable(buf, &sz, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0)
                   : api->udpTable(buf, &sz, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    *size = sz;
    return rc;
  });
  if (!table) return Fail(table.error());
  auto pid = FindOwnerPid(*table, layout, ip, port, remoteIp, remotePort);
  if (!pid) return Fail(pid.error());
  // The table is a snapshot; if the process has ended since, this step can fail although a row
  // matched.
  auto path = ImagePath(*api, *pid);
  if (!path) return Fail(path.error());
  return SocketOwner{0, std::move(*path)};
}

}  // namespace zarvo::platform
