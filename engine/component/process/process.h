// The program that owns a flow, for the process rules: the lookup mode the
// tunnel follows, and the owner lookup of a flow's source endpoint in the
// operating system's socket tables (platform/process.h). A lookup blocks in
// the system, so it runs on the blocking pool; nothing is cached.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/format.h"
#include "engine/constant/metadata.h"

namespace zarvo::process {

// When the tunnel looks a flow's owner up. INNER flows never are.
enum class FindProcessMode : int32_t {
  Strict = 0,  // only when a rule asks, at most once per flow
  Always = 1,  // for every flow before its rules are matched
  Off = 2,     // never; process rules see no process
};

// "always", "off"; any other value "strict".
std::string_view String(FindProcessMode m) noexcept;
inline std::string MarshalText(FindProcessMode m) { return std::string(String(m)); }
// The text lower-cased: "strict", "always" or "off"; anything else fails
// with "invalid find process mode" and leaves m alone.
Result<void> Set(FindProcessMode& m, std::string_view text);
inline Result<void> UnmarshalText(FindProcessMode& m, std::string_view text) { return Set(m, text); }

const Error& ErrInvalidMode();      // "invalid find process mode"
const Error& ErrInvalidNetwork();   // "invalid network"
const Error& ErrNotFound();         // "process not found"
const Error& ErrPlatformNotSupport();  // "not support on this platform"

struct Owner {
  uint32_t Uid = 0;  // the socket's user where the system reports one (Linux)
  std::string Path;  // the owner's executable
};

// The owner of the local endpoint (ip, port) of a "tcp" or "udp" socket
// ("invalid network" for any other network); where the socket's far end
// (remote, remotePort) is known, a socket connected there goes first (two
// connections may share a local port). Blocks: call it from the blocking
// pool. The first call prepares the lookup; when that fails it logs why
// once and every lookup fails with that error.
Result<Owner> FindProcessNameBlocking(std::string_view network, const netip::Addr& ip, uint16_t port,
                                      const netip::Addr& remote = {}, uint16_t remotePort = 0);
// The same on the blocking pool; resumes on the caller's executor.
async::Task<Result<Owner>> FindProcessName(std::string network, netip::Addr ip, uint16_t port,
                                           netip::Addr remote = {}, uint16_t remotePort = 0);

// The package name of the flow's owner where the platform has packages;
// here always "not support on this platform".
Result<std::string> FindPackageName(const constant::Metadata& metadata);

// The name rules match for an image path: its last element by this
// system's path rules ("curl" for /usr/bin/curl).
std::string ProcessName(std::string_view path);
// The last element of a path by POSIX rules, or by Windows rules: "\" and
// "/" both separate and a drive ("C:") is dropped, so ":System" stays whole.
// Go's filepath.Base otherwise: "." for an empty path, the separator for a
// root.
std::string BaseName(std::string_view path, bool windows);

// One owner lookup for a flow: its network's name, source address and port
// (the far end of the owner's socket is the inbound's address, where set).
// On success ProcessPath becomes the path, Process its last element (or the
// package name where there is one) and Uid the user; on failure nothing
// changes and the error is returned for the caller's
// "[Process] find process error for %s: %v" line.
async::Task<Result<void>> FindProcess(constant::MetadataPtr metadata);

}  // namespace zarvo::process

namespace zarvo::structure {
template <class T>
struct TextCodec;
// The configuration's "find-process-mode".
template <>
struct TextCodec<process::FindProcessMode> {
  static constexpr std::string_view kName = "process.FindProcessMode";
  static std::optional<Error> Unmarshal(process::FindProcessMode& out, std::string_view s) {
    if (auto r = process::Set(out, s); !r) return r.error();
    return std::nullopt;
  }
};
}  // namespace zarvo::structure

// %s and %v print the mode's text.
template <>
struct fmt::formatter<zarvo::process::FindProcessMode> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(zarvo::process::FindProcessMode m, Ctx& ctx) const {
    std::string_view s = zarvo::process::String(m);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

template <>
struct zarvo::text::GoFormatter<zarvo::process::FindProcessMode> {
  static void Format(State& st, zarvo::process::FindProcessMode m, char verb) {
    st.String(zarvo::process::String(m), verb);
  }
  static std::string TypeName() { return "process.FindProcessMode"; }
};
