// Win32 side of platform/netif.h (IP Helper API).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "platform/netif.h"

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#endif

namespace zarvo::platform {

namespace {

std::string Narrow(const wchar_t* w) {
  if (!w) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n - 1) : 0, '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::vector<uint8_t> MaskBytes(bool v4, unsigned bits) {
  std::vector<uint8_t> m(v4 ? 4 : 16, 0);
  for (unsigned i = 0; i < bits && i < m.size() * 8; ++i) m[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return m;
}

}  // namespace

Result<std::vector<NetInterface>> ListNetInterfaces() {
  ULONG size = 15000;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR)
    return Fail(Error::FromCode(std::error_code(static_cast<int>(rc), std::system_category()), "route ip+net"));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface n;
    n.index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    n.mtu = a->Mtu == 0xffffffff ? -1 : static_cast<int>(a->Mtu);
    n.name = Narrow(a->FriendlyName);
    n.hardware_addr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    if (a->OperStatus == IfOperStatusUp) n.flags |= kIfUp | kIfRunning;
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) n.flags |= kIfLoopback;
    if (a->IfType == IF_TYPE_PPP || a->IfType == IF_TYPE_TUNNEL) n.flags |= kIfPointToPoint;
    else if (a->IfType != IF_TYPE_SOFTWARE_LOOPBACK) n.flags |= kIfBroadcast;
    if (!(a->Flags & IP_ADAPTER_NO_MULTICAST)) n.flags |= kIfMulticast;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      NetInterfaceAddr ad;
      if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        ad.ip.assign(b, b + 4);
        ad.mask = MaskBytes(true, u->OnLinkPrefixLength);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        ad.ip.assign(b, b + 16);
        ad.mask = MaskBytes(false, u->OnLinkPrefixLength);
      } else {
        continue;
      }
      n.addrs.push_back(std::move(ad));
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace zarvo::platform
