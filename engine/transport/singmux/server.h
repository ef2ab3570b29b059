// The multiplex server: serves one carrier whose client asked for the
// sentinel destination. It reads the session request, refuses an unpadded
// session when padding is required ("non-padded connection rejected"),
// runs the session and hands every inner stream and UDP association to
// the flow handler with its own destination; a stream to the Brutal
// exchange name is answered here.
#pragma once

#include <memory>

#include "engine/common/async/context.h"
#include "engine/common/net/flow_handler.h"
#include "engine/transport/singmux/client.h"
#include "engine/transport/singmux/protocol.h"

namespace zarvo::singmux {

struct ServiceOptions {
  bool Padding = false;
  BrutalOptions Brutal;  // SendBPS is this server's sending rate
  RandomInt Random = SystemRandom();
  // Sets Brutal on the carrier (SetBrutalOptions; replaced in tests).
  std::function<Result<void>(net::Conn*, uint64_t)> SetBrutal = SetBrutalOptions;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(ServiceOptions opts) : opts_(std::move(opts)) {}
  // Serves the carrier until its session ends (or ctx does); each inner
  // flow goes to handler in a task of its own. A bad session request is
  // the returned error.
  Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md,
                                   std::shared_ptr<net::FlowHandler> handler);

 private:
  static Task<void> ServeStream(std::shared_ptr<Service> self, async::Context ctx, net::ConnPtr carrier,
                                net::ConnPtr stream, net::ProtocolMetadata md,
                                std::shared_ptr<net::FlowHandler> handler);
  Task<Result<void>> Brutal(net::Conn* carrier, net::ConnPtr conn, std::shared_ptr<Reader> in) const;

  ServiceOptions opts_;
};

using ServicePtr = std::shared_ptr<Service>;

// The server end of one stream: the success status goes out in front of
// the first bytes written.
net::ConnPtr NewServerConn(net::ConnPtr in);

}  // namespace zarvo::singmux
