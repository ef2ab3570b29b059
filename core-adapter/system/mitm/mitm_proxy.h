// The HTTPS debugging proxy: a local CONNECT proxy on 127.0.0.1 that ends
// the tunnels to the chosen hosts itself with certificates of the debugging
// CA, forwards each decrypted request to the real host and records it.
#pragma once

#include "core-adapter/system/mitm/proxy.h"

namespace zarvo::coreadapter::mitm {

// Starts a proxy for the host list (entries that do not parse are skipped).
Result<std::shared_ptr<mitmProxy>> newMitmProxy(const std::vector<std::string>& hosts,
                                                std::shared_ptr<const OpenedCA> ca,
                                                std::shared_ptr<mitmRecorder> records);

}  // namespace zarvo::coreadapter::mitm
