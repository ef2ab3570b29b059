#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/socket.h"
#include "platform/tests/drop_capability.h"

namespace zarvo::platform {
namespace {

// The dialer binds a socket for IPv6 and then for IPv4; on Linux both are
// the one device binding, and binding a bound socket again needs
// CAP_NET_RAW. A process without it (the elevated core has CAP_NET_ADMIN
// alone) must still get both steps through. In a child that dropped the
// right (and checked that it is gone).
TEST(SocketBind, BothFamiliesBindWithoutRawRights) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!zarvo::platform::testing::DropCapability(CAP_NET_RAW)) ::_exit(3);
    int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) ::_exit(3);
    const uint32_t lo = ::if_nametoindex("lo");
    if (!BindToInterface6(fd, lo, "lo")) ::_exit(1);
    if (!BindToInterface4(fd, lo, "lo")) ::_exit(2);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop CAP_NET_RAW";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the first binding failed, 2: the second";
}

}  // namespace
}  // namespace zarvo::platform
