// Identity and ready-event checks of the elevated take-over.
#include "core-adapter/runtime/elevation.h"

namespace zarvo::coreadapter::runtime {

namespace {

constexpr size_t kMinNameTail = 32;
constexpr size_t kMaxNameBytes = 240;
constexpr std::string_view kNameAlphabet = "0123456789abcdefABCDEF-{}";

}  // namespace

Result<void> validateElevationIdentity(bool elevated, const Result<std::string>& user, std::string_view owner,
                                       std::string_view ready_event) {
  if (!elevated) return Fail(Error("新核心未获得管理员权限"));
  if (!user) return Fail(user.error());
  if (owner.empty() || owner != *user) return Fail(Error("提升权限的用户与原用户不一致，拒绝接管原核心"));
  const std::string prefix = "Local\\zarvo-uac-" + *user + "-";
  if (!ready_event.starts_with(prefix) || ready_event.size() < prefix.size() + kMinNameTail ||
      ready_event.size() > kMaxNameBytes)
    return Fail(Error("提升权限的私有握手标识无效"));
  for (char c : ready_event.substr(prefix.size()))
    if (kNameAlphabet.find(c) == std::string_view::npos) return Fail(Error("提升权限握手标识包含无效字符"));
  return {};
}

}  // namespace zarvo::coreadapter::runtime
