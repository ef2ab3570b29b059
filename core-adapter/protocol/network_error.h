// The four user-facing classes of a network error, for the delay test, the
// subscription download and the other routines that tell the user why a
// connection failed.
#pragma once

#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::protocol {

inline constexpr std::string_view kNetworkErrorDNS = "DNS 解析失败";
inline constexpr std::string_view kNetworkErrorCertificate = "TLS 证书验证失败";
inline constexpr std::string_view kNetworkErrorTimeout = "连接超时";
inline constexpr std::string_view kNetworkErrorOther = "连接或协议错误";

// Walks the chain of wrapped errors and answers the first class that holds,
// in this order: a DNS lookup failure (a lookup error record, or the
// resolver's "couldn't find ip"); a certificate the peer's chain failed
// verification with (either TLS stack); a time limit that passed or a
// network time-out; anything else.
std::string_view networkErrorKind(const Error& err);

}  // namespace zarvo::coreadapter::protocol
