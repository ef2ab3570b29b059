#include "core-adapter/system/mitm/mitm_proxy.h"

namespace zarvo::coreadapter::mitm {

Result<std::shared_ptr<mitmProxy>> newMitmProxy(const std::vector<std::string>&,
                                                std::shared_ptr<const OpenedCA>,
                                                std::shared_ptr<mitmRecorder>) {
  return Fail(Error("mitm proxy: not available in this build"));
}

}  // namespace zarvo::coreadapter::mitm
