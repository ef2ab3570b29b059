/*
 * Sets the process-wide values and reads them back from freshly filled dialer and listen
 * configurations, in the default, changed and disabled states.
 */
#include "engine/component/keepalive/keepalive.h"

#include <gtest/gtest.h>

namespace zarvo::keepalive {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, SettingsReachDialersAndListenConfigs) {
  sockopt::SocketDialer d;
  SetNetDialer(d);
  EXPECT_TRUE(d.KeepAliveCfg.Enable);
  EXPECT_EQ(d.KeepAliveCfg.Idle, 0s);  // the socket layer reads 0 as 15 s
  EXPECT_EQ(d.KeepAliveCfg.Count, SupportTCPKeepAliveCount() ? 0 : -1);

  SetKeepAliveIdle(30s);
  SetKeepAliveInterval(10s);
  sockopt::ListenConfig lc;
  SetNetListenConfig(lc);
  EXPECT_EQ(lc.KeepAliveCfg.Idle, 30s);
  EXPECT_EQ(lc.KeepAliveCfg.Interval, 10s);

  SetDisableKeepAlive(true);
  sockopt::SocketDialer off;
  SetNetDialer(off);
  EXPECT_FALSE(off.KeepAliveCfg.Enable);
  EXPECT_LT(off.KeepAlive, 0s);
  // The settings outlive the test, so they are put back to the defaults that the first checks rely
  // on.
  SetDisableKeepAlive(false);
  SetKeepAliveIdle(0s);
  SetKeepAliveInterval(0s);
  EXPECT_TRUE(SupportTCPKeepAliveCount());  // every Linux can set it
}

}  // namespace
}  // namespace zarvo::keepalive
