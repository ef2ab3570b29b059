// The constructors of the registry (one file each).
#pragma once

#include "engine/transport/ssr/obfs/obfs.h"

namespace zarvo::ssr::obfs {
using async::Task;
using net::Bytes;
using net::ConstBytes;
}  // namespace zarvo::ssr::obfs

namespace zarvo::ssr::obfs::detail {

ObfsPtr NewPlain(Base b);
ObfsPtr NewHTTPSimple(Base b);
ObfsPtr NewHTTPPost(Base b);
ObfsPtr NewRandomHead(Base b);
ObfsPtr NewTLS12Ticket(Base b);
size_t UserAgentCount();

}  // namespace zarvo::ssr::obfs::detail
