// The configuration text: any text either applies or fails naming a key
// (never a value, which may be a secret); a device configured so still
// handles a packet and its timers, and the same text applied twice gives
// the same peers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/wireguard/device.h"

using namespace zarvo;
using namespace zarvo::wireguard;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fill = [](std::span<uint8_t> b) {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  };
  auto wall = [] { return std::chrono::system_clock::time_point{} + std::chrono::hours(1); };
  Device d(Key{}, DeviceEnv{fill, wall});
  auto r = d.IpcSet(text);
  if (!r) {
    const std::string& e = r.error().Text();
    if (!e.starts_with("IpcSet: ")) std::abort();
    // A value from the text never shows in the error (beyond the key it
    // names, which the text may repeat as a value).
    const size_t k = e.find("key ");
    const std::string named = k == std::string::npos ? std::string() : e.substr(k + 4);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      std::string_view line =
          text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
      at = nl == std::string_view::npos ? text.size() : nl + 1;
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view value = line.substr(eq + 1);
      if (value.size() >= 16 && e.find(value) != std::string::npos && named.find(value) == std::string::npos)
        std::abort();
    }
    return 0;
  }
  Device again(Key{}, DeviceEnv{fill, wall});
  if (!again.IpcSet(text) || again.Peers() != d.Peers()) std::abort();
  for (size_t i = 0; i < d.Peers(); ++i)
    if (d.PeerAt(i).public_key != again.PeerAt(i).public_key ||
        d.PeerAt(i).allowed_ips.size() != again.PeerAt(i).allowed_ips.size())
      std::abort();
  std::vector<uint8_t> p(40, 0);
  p[0] = 0x45, p[3] = 40, p[16] = 10, p[19] = 2;
  Output o;
  const Time now = Time{} + std::chrono::hours(2);
  d.SendPacket(p, now, o);
  d.OnTimer(now + std::chrono::seconds(6), o);
  return 0;
}
