// The TUN pre-check under real credentials: the probe program runs it as
// another user, with and without CAP_NET_ADMIN (setpriv from util-linux).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/tun_preflight.h"
#include "platform/privilege.h"
#include "tests/support/dirs.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::runtime {
namespace {

using namespace protocol;

// Compared with the probe program's whole output, so the final newline and the retryable field
// belong to it.
constexpr char kRefused[] =
    "PERMISSION_REQUIRED TUN 需要管理员权限，请以管理员身份启动 Zarvo；当前代理不会关闭 retryable=0\n";

// One line per result, in the same form the probe's output is compared in, so both kinds of check
// share their expected strings.
std::string outcome(const Result<void>& r) {
  if (r) return "ok\n";
  const APIError* api = AsAPIError(r.error());
  if (!api) return "error " + r.error().Text() + "\n";
  return api->code + " " + api->message + " retryable=" + (api->retryable ? "1" : "0") + "\n";
}

std::string probePath() {
  return std::string(zarvo::testing::BuildDir()) + "/bin/core_adapter_tun_probe";
}

TEST(TunPreflight, NeedsRootOrNetAdmin) {
  // Switching to other users needs root, so an ordinary user can only check the process as it is.
  if (::geteuid() != 0) {
    // Not root: this process alone, by its own capability set.
    std::ifstream in("/proc/self/status");
    std::stringstream status;
    status << in.rdbuf();
    // If the capability line cannot be read, the test expects a refusal.
    bool netAdmin = platform::NetAdminInCapEff(status.str()).value_or(false);
    EXPECT_EQ(outcome(preflightTun()), netAdmin ? std::string("ok\n") : std::string(kRefused));
    return;
  }
  EXPECT_EQ(outcome(preflightTun()), "ok\n");
  auto setpriv = zarvo::testing::FindProgram("setpriv");
  if (!setpriv) {
    // In CI a missing tool fails the test, so the credential cases cannot drop out unnoticed;
    // elsewhere they are skipped.
    if (zarvo::testing::InCI()) FAIL() << "setpriv (util-linux) is missing";
    GTEST_SKIP() << "setpriv (util-linux) is missing";
  }
  // Ends in a space because each case appends its capability options directly.
  const std::string nobody = *setpriv + " --reuid=65534 --regid=65534 --clear-groups ";
  // Ambient capabilities are what a non-root program keeps across exec, and Linux accepts them
  // only if they are inheritable too, hence both options. Root with all capabilities removed still
  // passes, because user 0 is enough.
  const struct {
    const char* what;
    std::string prefix;
    std::string want;
  } cases[] = {
      {"another user", nobody + "--inh-caps=-all", kRefused},
      {"another user with CAP_NET_ADMIN",
       nobody + "--inh-caps=-all,+net_admin --ambient-caps=-all,+net_admin", "ok\n"},
      {"another user with other capabilities",
       nobody + "--inh-caps=-all,+net_raw,+sys_admin --ambient-caps=-all,+net_raw,+sys_admin", kRefused},
      {"root without capabilities", *setpriv + " --inh-caps=-all --bounding-set=-all", "ok\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zarvo::testing::ShellOutput(c.prefix + " " + probePath() + " 2>&1"), c.want) << c.what;
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
