// Win32 side of platform/dnsconfig.h: the DNS servers of the adapter table.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dnsconfig.h"

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#endif

namespace zarvo::platform {

namespace {

// The adapter table, GetAdaptersAddresses with prefixes and gateways for
// both families. The returned buffer holds the linked list.
Result<std::vector<uint8_t>> AdapterAddresses() {
  ULONG size = 15000;
  std::vector<uint8_t> buf;
  for (;;) {
    buf.assign(size, 0);
    ULONG used = size;
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &used);
    if (rc == NO_ERROR) {
      if (used == 0) buf.clear();
      return buf;
    }
    if (rc != ERROR_BUFFER_OVERFLOW || used <= size) {
      return Fail(Error::FromCode(std::error_code(static_cast<int>(rc), std::system_category()),
                                  "getadaptersaddresses"));
    }
    size = used;
  }
}

// One DNS server of an adapter as text; empty when it is skipped.
std::string ServerText(const SOCKET_ADDRESS& sa) {
  if (sa.lpSockaddr == nullptr) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (sa.lpSockaddr->sa_family == AF_INET && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa.lpSockaddr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  if (sa.lpSockaddr->sa_family == AF_INET6 && sa.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa.lpSockaddr);
    const auto* b = in6->sin6_addr.s6_addr;
    if (b[0] == 0xfe && b[1] == 0xc0) return {};  // deprecated site-local resolvers
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) return {};
    std::string out = text;
    if (in6->sin6_scope_id != 0) out += "%" + std::to_string(in6->sin6_scope_id);
    return out;
  }
  return {};
}

// The walk over the table: adapters that are up and have a gateway, their
// servers in order, each once.
std::vector<std::string> DnsServersOf(const IP_ADAPTER_ADDRESSES* first) {
  std::vector<std::string> out;
  for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->FirstGatewayAddress == nullptr) continue;
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* s = a->FirstDnsServerAddress; s != nullptr; s = s->Next) {
      std::string text = ServerText(s->Address);
      if (text.empty()) continue;
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> SystemDnsServers() {
  auto table = AdapterAddresses();
  if (!table) return Fail(table.error());
  if (table->empty()) return std::vector<std::string>{};
  return DnsServersOf(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table->data()));
}

std::vector<std::string> ParseResolvConf(std::string_view) { return {}; }

Result<std::vector<std::string>> ReadResolvConf(const std::string&) {
  return Fail(Error("resolver configuration files are not used on Windows"));
}

}  // namespace zarvo::platform
