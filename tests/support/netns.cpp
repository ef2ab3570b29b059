#include "tests/support/netns.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zarvo::testing {

namespace {

constexpr std::string_view kPrefix = "zn-";

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Names already handed out in this process: with the process id, unique
// among every run on the machine.
int NextIndex() {
  static std::atomic<int> next{0};
  return next++;
}

// Deletes the namespaces "zn-<stem>-<pid>-<n>" whose process is gone.
void DeleteLeftovers() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const size_t last = name.rfind('-');
    const size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('-', last - 1);
    if (before == std::string::npos || before < kPrefix.size()) continue;
    const std::string pid = name.substr(before + 1, last - before - 1);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!std::filesystem::exists("/proc/" + pid, ec)) Sh("ip netns del " + name);
  }
  // Resolver configurations of namespaces that are gone.
  for (const auto& e : std::filesystem::directory_iterator("/etc/netns", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(kPrefix) && !std::filesystem::exists("/run/netns/" + name, ec))
      std::filesystem::remove_all(e.path(), ec);
  }
}

}  // namespace

NetnsLab::NetnsLab() { DeleteLeftovers(); }

NetnsLab::~NetnsLab() {
  // Deleting a namespace removes the links in it, and with them their veth
  // peers outside.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    Sh("ip netns del " + *it);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + *it, ec);
  }
  // The folder itself when this lab made it and no other lab uses it now.
  if (made_etc_netns_) (void)::rmdir("/etc/netns");
  for (const auto& l : links_) Sh("ip link del " + l);
}

std::string NetnsLab::Add(std::string_view stem) {
  const std::string name =
      std::string(kPrefix) + std::string(stem) + "-" + std::to_string(::getpid()) + "-" + std::to_string(NextIndex());
  if (!Ok()) return name;
  if (!FindProgram("ip")) {
    refused_ = namespaces_.empty();
    error_ = "ip is not installed (iproute2)";
    return name;
  }
  if (Sh("ip netns add " + name) != 0) {
    refused_ = namespaces_.empty();
    error_ = ::geteuid() != 0 ? "network namespaces need root (ip netns add failed)"
                              : "network namespaces are refused here (ip netns add failed)";
    return name;
  }
  namespaces_.push_back(name);
  Run({"ip -n " + name + " link set lo up"});
  return name;
}

std::string NetnsLab::HostLink(std::string_view stem) {
  std::string name = std::string(stem) + std::to_string(::getpid()) + "-" + std::to_string(NextIndex());
  links_.push_back(name);
  return name;
}

bool NetnsLab::Run(const std::vector<std::string>& commands) {
  for (const auto& c : commands) {
    if (!Ok()) return false;
    if (Sh(c) != 0) error_ = "this machine does not allow the network set-up: " + c;
  }
  return Ok();
}

bool NetnsLab::ResolvConf(const std::string& ns, std::string_view text) {
  if (!Ok()) return false;
  std::error_code ec;
  const std::string dir = "/etc/netns/" + ns;
  if (!std::filesystem::exists("/etc/netns", ec)) made_etc_netns_ = true;
  std::filesystem::create_directories(dir, ec);
  std::ofstream(dir + "/resolv.conf") << text;
  if (ec || !std::filesystem::exists(dir + "/resolv.conf", ec)) error_ = "cannot write " + dir + "/resolv.conf";
  return Ok();
}

NetnsLab::InnerRun NetnsLab::RunThisBinary(const std::string& ns, std::string_view filter,
                                           const std::vector<std::string>& env) {
  std::string cmd;
  for (const auto& e : env) cmd += e + " ";
  cmd += "ip netns exec " + ns + " /proc/" + std::to_string(::getpid()) + "/exe --gtest_filter='" +
         std::string(filter) + "' 2>&1";
  InnerRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return run;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) run.output.append(buf, n);
  run.status = ::pclose(p);
  return run;
}

}  // namespace zarvo::testing
