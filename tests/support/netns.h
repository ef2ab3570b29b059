// Network namespaces a test makes for itself (`ip netns add`), each with its
// loopback up, deleted again with the lab whichever way the test ends.
// Names carry the process id and a counter, so tests running at the same
// time never meet; a new lab also deletes the namespaces of earlier runs
// that died before they could (an abort, a sanitizer's report).
//
//   testing::NetnsLab lab;
//   const std::string client = lab.Add("zc"), server = lab.Add("zs");
//   lab.Run({"ip -n " + client + " link add c0 type veth peer name s0 netns " + server, ...});
//   ZARVO_REQUIRE_NETNS(lab);  // skipped (failed in CI) with what went wrong
//
// Steps after a failed one do nothing, so a set-up is written straight
// through and checked once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/peers.h"

namespace zarvo::testing {

class NetnsLab {
 public:
  NetnsLab();
  // Deletes the namespaces (and the links made in them), then the host
  // links named by HostLink.
  ~NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;

  // Makes a namespace named after stem ("zn-<stem>-<pid>-<n>") with its
  // loopback up, and returns the name.
  std::string Add(std::string_view stem);
  // A name, unique per run, for a link the test makes in the namespace this
  // process runs in (interface names have at most 15 characters: keep stem
  // short); the link is deleted with the lab.
  std::string HostLink(std::string_view stem);
  // Runs shell commands in order (their output is discarded); false, with
  // Error() naming the command, at the first that fails.
  bool Run(const std::vector<std::string>& commands);
  // Gives a namespace of the lab its own resolver configuration: `ip netns
  // exec` shows /etc/netns/<ns>/resolv.conf in place of /etc/resolv.conf.
  // Removed with the lab (a dead run's with the next lab), and /etc/netns
  // too when the lab made it and it is empty then. A step like Run.
  bool ResolvConf(const std::string& ns, std::string_view text);

  // This test binary run again inside ns on the cases matching filter, the
  // "NAME=value" entries of env set: its exit status and everything it
  // printed.
  struct InnerRun {
    int status = -1;
    std::string output;
  };
  static InnerRun RunThisBinary(const std::string& ns, std::string_view filter,
                                const std::vector<std::string>& env);

  // True while every step so far has succeeded.
  bool Ok() const { return error_.empty(); }
  // What failed, for a skip message.
  const std::string& Error() const { return error_; }
  // The system refused to make the first namespace: this machine cannot
  // make any (no ip, not root, no CAP_SYS_ADMIN).
  bool Refused() const { return refused_; }

 private:
  std::vector<std::string> namespaces_, links_;
  std::string error_;
  bool made_etc_netns_ = false;
  bool refused_ = false;
};

}  // namespace zarvo::testing

// Ends the current test when the lab could not be made: skipped with the
// reason, or failed in CI (where the tests run as root).
#define ZARVO_REQUIRE_NETNS(lab) \
  do {                           \
    if (!(lab).Ok()) ZARVO_SKIP_OR_FAIL_IN_CI((lab).Error()); \
  } while (0)
