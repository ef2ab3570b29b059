#include "tests/support/netns.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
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
}

}  // namespace

NetnsLab::NetnsLab() { DeleteLeftovers(); }

NetnsLab::~NetnsLab() {
  // Deleting a namespace removes the links in it, and with them their veth
  // peers outside.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) Sh("ip netns del " + *it);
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

}  // namespace zarvo::testing
