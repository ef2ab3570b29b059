#include "engine/listener/sing_tun/resolved.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "engine/log/log.h"
#include "platform/child.h"

namespace zarvo::sing_tun {

namespace {

constexpr auto kResolvectlDeadline = std::chrono::seconds(10);

bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program's file in the first folder of path holding an executable
// one; a name with '/' is taken as it stands.
std::optional<std::string> Lookup(const std::string& program, const std::string& path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? std::optional<std::string>(program) : std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string file = dir + "/" + program;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Runs the program with args (no shell); false, logged, on any failure.
bool Run(const std::string& program, std::vector<std::string> args) {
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
  std::unique_ptr<ResolvedLink> link(new ResolvedLink(*program, ifname));
  std::vector<std::string> args = {"dns", ifname};
  args.insert(args.end(), dns.begin(), dns.end());
  (void)Run(*program, std::move(args));
  (void)Run(*program, {"domain", ifname, "~."});
  return link;
}

void ResolvedLink::Revert() {
  if (reverted_) return;
  reverted_ = true;
  (void)Run(program_, {"revert", ifname_});
}

}  // namespace zarvo::sing_tun
