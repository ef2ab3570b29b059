/*
 * Gives the TUN link its DNS servers in systemd-resolved by running resolvectl, and undoes that
 * later. Attach checks that the service's folder exists, finds the program, then runs it once for
 * the servers and once for the routing domain. The ResolvedLink it returns remembers the program
 * and the interface, so that Revert can run the matching undo. Failed runs are logged and not
 * passed on.
 */
#include "engine/listener/sing_tun/resolved.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/log/log.h"
#include "platform/child.h"

namespace zarvo::sing_tun {

namespace {

// Bounds each run separately. Attach waits for two in a row, so it can hold up the TUN's start for
// about twice this long.
constexpr auto kResolvectlDeadline = std::chrono::seconds(10);

namespace fs = std::filesystem;

// The error_code overload keeps a missing or unreadable path from throwing; it just yields false.
bool IsFolder(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// A regular file with an execute bit for owner, group or others. Symbolic links are followed, so a
// link to a program counts.
bool IsProgram(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  return (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) !=
         fs::perms::none;
}

// The program's file in the first folder of path holding it; a name with
// a folder in it is taken as it stands.
std::optional<std::string> Lookup(const std::string& program, const std::string& path) {
  if (program.empty()) return std::nullopt;
  if (fs::path(program).has_parent_path())
    return IsProgram(program) ? std::optional<std::string>(program) : std::nullopt;
#ifdef _WIN32
  constexpr char kSep = ';';
#else
  constexpr char kSep = ':';
#endif
  size_t start = 0;
  for (;;) {
    size_t end = path.find(kSep, start);
    // An empty entry is the working folder.
    const std::string_view entry =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // For "/usr/bin:/bin" and resolvectl this tries /usr/bin/resolvectl, then /bin/resolvectl, and
    // the first match wins.
    fs::path file = (entry.empty() ? fs::path(".") : fs::path(entry)) / program;
    if (IsProgram(file)) return file.string();
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Runs the program with args (no shell); false, logged, on any failure.
bool Run(const std::string& program, std::vector<std::string> args) {
  // The program's name goes in front as the child's first argument, by the usual argv convention,
  // and opens the command line shown in the log.
  args.insert(args.begin(), program);
  std::string shown;
  for (const auto& a : args) shown += (shown.empty() ? "" : " ") + a;
  auto out = platform::RunChild(program, args, {}, kResolvectlDeadline, 4096);
  if (!out) {
    log::Warnln("[TUN] %s failed: %s", shown, out.error().Text());
    return false;
  }
  if (!out->started || out->timed_out || !out->exited || out->exit_code != 0) {
    log::Warnln("[TUN] %s failed: %s", shown,
                !out->started    ? std::string("not started")
                : out->timed_out ? std::string("timed out")
                                 : "exit status " + std::to_string(out->exit_code));
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ResolvedLink> ResolvedLink::Attach(const ResolvedOptions& o, const std::string& ifname,
                                                   const std::vector<std::string>& dns) {
  if (dns.empty() || ifname.empty() || !IsFolder(o.runtimeDir)) return nullptr;
  std::string path;
  if (o.path) {
    path = *o.path;
  } else if (const char* env = std::getenv("PATH")) {
    path = env;
  }
  auto program = Lookup(o.program, path);
  if (!program) {
    log::Warnln("[TUN] systemd-resolved runs but %s is not found, the link gets no DNS", o.program);
    return nullptr;
  }
  // A plain new, because the constructor is private and make_unique could not reach it. The link
  // is returned even if a command below fails, so that a setup that went through halfway is still
  // reverted.
  std::unique_ptr<ResolvedLink> link(new ResolvedLink(*program, ifname));
  std::vector<std::string> args = {"dns", ifname};
  args.insert(args.end(), dns.begin(), dns.end());
  (void)Run(*program, std::move(args));
  (void)Run(*program, {"domain", ifname, "~."});
  return link;
}

void ResolvedLink::Revert() {
  if (reverted_) return;
  // Set before the run, so a revert that fails is not tried again by a second call or by the
  // destructor.
  reverted_ = true;
  (void)Run(program_, {"revert", ifname_});
}

}  // namespace zarvo::sing_tun
