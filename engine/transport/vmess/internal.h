// Small helpers the package's sources share.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/common/net/conn.h"

namespace zarvo::vmess::internal {

// The bytes of a text, for writes.
inline net::ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace zarvo::vmess::internal
