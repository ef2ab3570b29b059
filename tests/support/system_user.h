// A system user made for one test (peers such as dante's username method
// and sshd's password login check the system's password database), with a
// password drawn for this run so that no known login stays on the machine;
// the value never decides a verdict. Removed when the object goes. Needs
// root: `ok()` is false otherwise, or when the user could not be made.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace zarvo::testing {

class ThrowawayUser {
 public:
  explicit ThrowawayUser(std::string name) : name_(std::move(name)) {
    if (::geteuid() != 0) return;
    std::random_device rd;
    char pass[17];
    std::snprintf(pass, sizeof pass, "%08x%08x", rd(), rd());
    password_ = pass;
    ok_ =
        std::system(
            ("id " + name_ + " >/dev/null 2>&1 || useradd -M -s /usr/sbin/nologin " + name_).c_str()) == 0 &&
        std::system(("echo '" + name_ + ":" + password_ + "' | chpasswd").c_str()) == 0;
  }
  ~ThrowawayUser() {
    if (ok_) (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& password() const { return password_; }

 private:
  std::string name_;
  std::string password_;
  bool ok_ = false;
};

}  // namespace zarvo::testing
