// For tests that run a step without one right: drops a capability from this
// process (meant for a forked child) and checks that it is gone.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarvo::platform::testing {

inline bool DropCapability(int cap) {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  data[cap / 32].effective &= ~(1u << (cap % 32));
  data[cap / 32].permitted &= ~(1u << (cap % 32));
  if (::syscall(SYS_capset, &hdr, data) != 0) return false;
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return ((data[cap / 32].effective >> (cap % 32)) & 1) == 0;
}

}  // namespace zarvo::platform::testing
