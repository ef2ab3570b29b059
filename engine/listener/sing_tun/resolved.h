// Telling systemd-resolved about the adapter: where it runs (its runtime
// folder exists), the link gets the TUN's DNS addresses and the routing
// domain "~." through resolvectl, and Revert takes them back. No resolver
// file is touched; a failure is logged and never ends the TUN.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::sing_tun {

struct ResolvedOptions {
  std::string runtimeDir = "/run/systemd/resolve";
  std::string program = "resolvectl";
  // The folders the program is looked up in, ':'-separated; none: $PATH.
  std::optional<std::string> path;
};

class ResolvedLink {
 public:
  // Nothing when systemd-resolved does not run, the program is not found
  // or no address is given; else the link after
  // `resolvectl dns <ifname> <addr...>` and `resolvectl domain <ifname> ~.`.
  static std::unique_ptr<ResolvedLink> Attach(const ResolvedOptions& o, const std::string& ifname,
                                              const std::vector<std::string>& dns);
  ~ResolvedLink() { Revert(); }
  // `resolvectl revert <ifname>`, once.
  void Revert();

 private:
  ResolvedLink(std::string program, std::string ifname)
      : program_(std::move(program)), ifname_(std::move(ifname)) {}
  std::string program_, ifname_;
  bool reverted_ = false;
};

}  // namespace zarvo::sing_tun
