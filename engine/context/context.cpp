#include "engine/context/context.h"

namespace zarvo::context {

ConnContext::ConnContext(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata)
    : id_(utils::NewUUIDV4()), metadata_(std::move(metadata)), conn_(std::move(conn)) {}

std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata) {
  return std::make_shared<ConnContext>(net::BufferedConn::New(std::move(conn)), std::move(metadata));
}

DNSContext::DNSContext(async::Context ctx) : ctx_(std::move(ctx)), id_(utils::NewUUIDV4()) {}

}  // namespace zarvo::context
