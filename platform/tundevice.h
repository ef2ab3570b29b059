// The TUN device service: a virtual adapter carrying raw IP packets, its
// addresses, and (with auto-route) the routes and policy rules that send the
// machine's traffic into it. Linux implements it over /dev/net/tun and
// rtnetlink; elsewhere opening fails with "not supported on current
// platform".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// "not supported on current platform"
const Error& ErrTunUnsupported();

// An address prefix as plain bytes: 4 or 16 address bytes and a length.
struct TunPrefix {
  std::vector<uint8_t> addr;
  int bits = 0;

  bool Is4() const { return addr.size() == 4; }
  bool operator==(const TunPrefix&) const = default;
};

// An inclusive range of numbers (user ids).
struct TunRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const TunRange&) const = default;
};

struct TunOptions {
  std::string name;
  uint32_t mtu = 9000;
  std::vector<TunPrefix> inet4_address;
  std::vector<TunPrefix> inet6_address;

  // auto-route: policy rules at rule_index send traffic to table_index,
  // which holds the adapter's default routes (or only the route lists when
  // given); the exclusion lists stay in the main table.
  bool auto_route = false;
  bool strict_route = false;
  int table_index = 2022;
  int rule_index = 9000;
  std::vector<TunPrefix> inet4_route_address;
  std::vector<TunPrefix> inet6_route_address;
  std::vector<TunPrefix> inet4_route_exclude_address;
  std::vector<TunPrefix> inet6_route_exclude_address;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<TunRange> include_uid;
  std::vector<TunRange> exclude_uid;
  // Sockets carrying this routing mark skip the adapter (0: no such rule);
  // how the engine's own sockets stay out without interface binding.
  uint32_t bypass_mark = 0;

  // An adapter opened by someone else (above 0): used as given, and neither
  // configured nor removed here.
  int file_descriptor = 0;

  // Asks the kernel for checksum and TCP segmentation offload: packets then
  // travel behind a virtio-net header, and TCP packets of up to
  // offload_max_size bytes stand for many segments both ways. What the
  // kernel granted is TunDevice::Offloads.
  bool offload = false;
  uint32_t offload_max_size = 65536;
};

// The virtio-net header's size (its legacy form, without buffer counts).
inline constexpr size_t kTunOffloadHeader = 10;

// What the kernel took over for an adapter.
struct TunOffloads {
  // Every packet travels behind a header (ReadFrame, WriteFrame).
  bool header = false;
  // Checksums may be left partial, as the header says, both ways.
  bool checksum = false;
  // TCP packets of many segments, both ways, per family.
  bool tcp4 = false, tcp6 = false;
  // The largest such packet.
  size_t max_size = 0;
  bool operator==(const TunOffloads&) const = default;
};

// One open adapter. Close removes what Open added (rules, routes, the
// link) and is safe to call twice; the destructor closes.
class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // The packet descriptor (one IP packet per read and write, no header).
  virtual int Fd() const = 0;
  virtual const std::string& Name() const = 0;
  virtual int Index() const = 0;
  // One packet into buf; waits until one arrives. After Close (from any
  // thread) it fails with errs::Closed. A packet larger than buf is cut.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // One packet out; safe from several threads at once.
  virtual Result<void> Write(std::span<const uint8_t> packet) = 0;
  // With Offloads().header, Read and Write move whole frames; these keep
  // the header apart. ReadFrame fills header (kTunOffloadHeader bytes) and
  // buf, returning the packet's length; WriteFrame writes its parts, the
  // header first, as one frame.
  virtual TunOffloads Offloads() const { return {}; }
  virtual Result<size_t> ReadFrame(std::span<uint8_t> header, std::span<uint8_t> buf) {
    if (!header.empty()) return Fail(ErrTunUnsupported());
    return Read(buf);
  }
  virtual Result<void> WriteFrame(std::span<const std::span<const uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (auto p : parts) all.insert(all.end(), p.begin(), p.end());
    return Write(all);
  }
  virtual std::optional<Error> Close() = 0;
};

// Opens and configures the adapter. With auto-route, rules and routes a
// crashed earlier run left at the same table and priorities are cleared
// first. On failure nothing stays behind.
Result<std::unique_ptr<TunDevice>> OpenTun(const TunOptions& options);

// The interface carrying the lowest-metric default route of the main table
// that is not a TUN adapter, over both families.
struct DefaultInterface {
  int index = 0;
  std::string name;
  bool operator==(const DefaultInterface&) const = default;
};
Result<std::optional<DefaultInterface>> FindDefaultInterface();

// Watches the routing tables and calls back (on its own thread) whenever
// the default interface changes; nothing means it was lost.
class DefaultInterfaceMonitor {
 public:
  using Callback = std::function<void(const std::optional<DefaultInterface>&)>;
  virtual ~DefaultInterfaceMonitor() = default;
  // The interface as of the last change seen.
  virtual std::optional<DefaultInterface> Current() const = 0;
  virtual std::optional<Error> Close() = 0;
};
// Reads the current default interface, then starts watching.
Result<std::unique_ptr<DefaultInterfaceMonitor>> StartDefaultInterfaceMonitor(
    DefaultInterfaceMonitor::Callback callback);

}  // namespace zarvo::platform
