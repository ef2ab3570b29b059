/*
 * Turns the platform's answer about network rights into success or an API error, without opening
 * an adapter to find out.
 */
#include "core-adapter/runtime/tun_preflight.h"

#include "core-adapter/protocol/api_error.h"
#include "platform/privilege.h"

namespace zarvo::coreadapter::runtime {

Result<void> preflightTun() {
  if (platform::CanAdministerNetwork()) return {};
  return Fail(protocol::NewAPIError("PERMISSION_REQUIRED",
                                    "TUN 需要管理员权限，请以管理员身份启动 Zarvo；当前代理不会关闭", false));
}

}  // namespace zarvo::coreadapter::runtime
