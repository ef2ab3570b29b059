// The per-request records of the pipeline: ConnContext, the form in which a
// TCP flow enters the tunnel, and DNSContext, the context of one request to
// the engine's DNS server.
#pragma once

#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/listener.h"
#include "engine/constant/metadata.h"

namespace zarvo::context {

class ConnContext final : public constant::ConnContext {
 public:
  ConnContext(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata);

  std::shared_ptr<net::BufferedConn> Conn() const override { return conn_; }
  utils::UUID ID() const override { return id_; }
  constant::MetadataPtr Metadata() const override { return metadata_; }

 private:
  utils::UUID id_;
  constant::MetadataPtr metadata_;
  std::shared_ptr<net::BufferedConn> conn_;
};

// A fresh UUID, the metadata as handed in, the connection in a buffered
// connection (the same one when it already is buffered).
std::shared_ptr<ConnContext> NewConnContext(net::ConnPtr conn, constant::MetadataPtr metadata);

// How a DNS answer was made.
inline constexpr const char* kDNSTypeHost = "host";
inline constexpr const char* kDNSTypeFakeIP = "fakeip";
inline constexpr const char* kDNSTypeRaw = "raw";

// Owned by the one task serving the request; not shared.
class DNSContext {
 public:
  // The request's own context: its deadline, cancellation and values are
  // this record's.
  explicit DNSContext(async::Context ctx);

  const async::Context& Context() const { return ctx_; }
  utils::UUID ID() const { return id_; }
  void SetType(std::string tp) { tp_ = std::move(tp); }
  // Empty until a handler sets it.
  const std::string& Type() const { return tp_; }

 private:
  async::Context ctx_;
  utils::UUID id_;
  std::string tp_;
};

}  // namespace zarvo::context
