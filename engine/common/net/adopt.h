// Adopting a socket the system made non-blocking into Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "platform/socket.h"

namespace zarvo::net {

// Adopts a TCP socket that was made non-blocking where it was created
// (platform::OpenTcpSocketNonBlocking, platform::AcceptNonBlocking) and whose
// descriptor nothing else shares. Asio is told both: it neither switches
// the socket again nor removes it from epoll before closing it (the close
// does that). On failure the descriptor is closed.
Result<boost::asio::ip::tcp::socket> AdoptTcpSocket(const async::Executor& ex, platform::SocketHandle fd,
                                                    bool v6);

}  // namespace zarvo::net
