// A system user made for one test (peers such as dante's username method
// and sshd's password login check the system's password database), with a
// password drawn for this run so that no known login stays on the machine;
// the value never decides a verdict. Its name is "<stem>-<pid>", unique to
// the run, and it is removed when the object goes, however the test ends; a
// new one first removes the users of this stem whose run died before it
// could. Needs root: `ok()` is false otherwise, or when the user could not
// be made.
#pragma once

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace zarvo::testing {

class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& stem) : name_(stem + "-" + std::to_string(::getpid())) {
    if (::geteuid() != 0) return;
    RemoveLeftovers(stem);
    std::random_device rd;
    char pass[17];
    std::snprintf(pass, sizeof pass, "%08x%08x", rd(), rd());
    password_ = pass;
    // An existing account of the name is never taken over.
    made_ = std::system(("useradd -M -s /usr/sbin/nologin " + name_ + " >/dev/null 2>&1").c_str()) == 0;
    ok_ = made_ && std::system(("echo '" + name_ + ":" + password_ + "' | chpasswd").c_str()) == 0;
  }
  ~ThrowawayUser() {
    if (made_) Remove(name_);
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  // -f: a peer's session process may still run as the user for a moment.
  static void Remove(const std::string& name) {
    (void)std::system(("userdel -f " + name + " >/dev/null 2>&1").c_str());
  }
  // The users "<stem>-<pid>" whose process is gone.
  static void RemoveLeftovers(const std::string& stem) {
    std::vector<std::string> dead;
    ::setpwent();
    while (passwd* pw = ::getpwent()) {
      const std::string name = pw->pw_name;
      if (name.size() <= stem.size() + 1 || name.compare(0, stem.size() + 1, stem + "-") != 0) continue;
      const std::string pid = name.substr(stem.size() + 1);
      if (pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) dead.push_back(name);
    }
    ::endpwent();
    for (const auto& name : dead) Remove(name);
  }

  std::string name_;
  std::string password_;
  bool made_ = false;
  bool ok_ = false;
};

}  // namespace zarvo::testing
