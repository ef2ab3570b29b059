/*
 * Finds the program behind a flow and cuts its path down to the name that rules compare.
 * FindProcess reads the endpoints from the metadata and awaits FindProcessName, which moves the
 * blocking lookup off the caller's executor; that lookup prepares the platform once, picks the
 * protocol and searches the socket tables. The metadata is written after the lookup has succeeded,
 * so a failed one leaves it as it was.
 */
#include "engine/component/process/process.h"

#include <array>
#include <span>

#include "engine/common/text/unicode.h"
#include "engine/log/log.h"
#include "platform/process.h"

namespace zarvo::process {

std::string_view String(FindProcessMode m) noexcept {
  switch (m) {
    case FindProcessMode::Always:
      return "always";
    case FindProcessMode::Off:
      return "off";
    default:
      return "strict";
  }
}

const Error& ErrInvalidMode() {
  static const Error e("invalid find process mode");
  return e;
}

const Error& ErrInvalidNetwork() {
  static const Error e("invalid network");
  return e;
}

// Shares the platform's error object, so a lookup error passed up unchanged still matches it.
const Error& ErrNotFound() { return platform::ErrProcessNotFound(); }

const Error& ErrPlatformNotSupport() {
  static const Error e("not support on this platform");
  return e;
}

Result<void> Set(FindProcessMode& m, std::string_view text) {
  const std::string lower = text::ToLower(text);
  if (lower == "strict")
    m = FindProcessMode::Strict;
  else if (lower == "always")
    m = FindProcessMode::Always;
  else if (lower == "off")
    m = FindProcessMode::Off;
  else
    return Fail(ErrInvalidMode());
  return {};
}

namespace {

// Prepared once per process; a failure is told once and kept.
const Result<void>& Prepared() {
  // A static local is initialised once even when several pool threads arrive together; the others
  // wait for it. A failure is kept as well, so there is no second attempt.
  static const Result<void> ready = [] {
    auto r = platform::InitSocketOwnerLookup();
    if (!r) {
      log::Errorln("Initialize PROCESS-NAME failed: %s", r.error().Text());
      log::Warnln("All PROCESS-NAMES rules will be skipped");
    }
    return r;
  }();
  return ready;
}

}  // namespace

namespace {

// An address as the socket tables spell it: 4 bytes for IPv4 (mapped ones
// too), 16 for IPv6, nothing for an unknown one.
std::span<const uint8_t> TableBytes(const netip::Addr& ip, std::array<uint8_t, 16>& storage) {
  const netip::Addr a = ip.Unmap();
  if (a.Is4()) {
    auto v4 = a.As4();
    std::copy(v4.begin(), v4.end(), storage.begin());
    // The span points into the caller's array, which must stay alive while the result is used.
    return std::span<const uint8_t>(storage.data(), 4);
  }
  if (a.Is6()) {
    storage = a.As16();
    return storage;
  }
  return {};
}

}  // namespace

Result<Owner> FindProcessNameBlocking(std::string_view network, const netip::Addr& ip, uint16_t port,
                                      const netip::Addr& remote, uint16_t remotePort) {
  if (const auto& ready = Prepared(); !ready) return Fail(ready.error());
  platform::SocketProtocol proto;
  if (network == "tcp")
    proto = platform::SocketProtocol::TCP;
  else if (network == "udp")
    proto = platform::SocketProtocol::UDP;
  else
    return Fail(ErrInvalidNetwork());
  // An unknown address counts as IPv4 and equals no socket's address.
  std::array<uint8_t, 16> local{}, peer{};
  auto owner =
      platform::FindSocketOwner(proto, TableBytes(ip, local), port, TableBytes(remote, peer), remotePort);
  if (!owner) return Fail(owner.error());
  return Owner{owner->uid, std::move(owner->path)};
}

async::Task<Result<Owner>> FindProcessName(std::string network, netip::Addr ip, uint16_t port,
                                           netip::Addr remote, uint16_t remotePort) {
  // The lambda owns its name and addresses, because it runs on another thread, possibly after the
  // caller's arguments are gone.
  return async::Offload([network = std::move(network), ip, port, remote, remotePort] {
    return FindProcessNameBlocking(network, ip, port, remote, remotePort);
  });
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport()); }

std::string BaseName(std::string_view path, bool windows) {
  auto isSep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  // A drive ("C:") is no part of the name.
  if (windows && path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')))
    path.remove_prefix(2);
  // A bare drive also ends here: "C:" by Windows rules has nothing left and gives ".".
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  if (path.empty()) return windows ? "\\" : "/";
  // i stops just behind the last separator, or at 0 without one: for "/usr/bin/curl" it is 9,
  // which leaves "curl".
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string ProcessName(std::string_view path) {
#ifdef _WIN32
  return BaseName(path, true);
#else
  return BaseName(path, false);
#endif
}

async::Task<Result<void>> FindProcess(constant::MetadataPtr metadata) {
  std::string network(constant::String(metadata->NetWork));
  auto lookup = FindProcessName(std::move(network), metadata->SrcIP, metadata->SrcPort, metadata->InIP,
                                metadata->InPort);
  // The coroutine holds its own metadata pointer, so the flow's record survives the suspension.
  auto owner = co_await std::move(lookup);
  if (!owner) co_return Fail(owner.error());
  metadata->ProcessPath = owner->Path;
  metadata->Process = ProcessName(owner->Path);
  metadata->Uid = owner->Uid;
  if (auto pkg = FindPackageName(*metadata)) metadata->Process = std::move(*pkg);
  co_return Result<void>{};
}

}  // namespace zarvo::process
