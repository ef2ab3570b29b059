// Debian's kcptun programs as black-box peers on 127.0.0.1, each on a port
// chosen here and waited for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace zarvo::testing {

// kcptun-server: KCP on UDP *port, streams forwarded to 127.0.0.1:target_port.
// `extra` goes last (--crypt, --key, --nocomp, --smuxver ...).
std::optional<Peer> StartKcptunServer(uint16_t target_port, const std::vector<std::string>& extra,
                                      uint16_t* port, const std::string& log_file = {});
// kcptun-client: TCP on *local_port, KCP towards 127.0.0.1:server_port.
std::optional<Peer> StartKcptunClient(uint16_t server_port, const std::vector<std::string>& extra,
                                      uint16_t* local_port, const std::string& log_file = {});

}  // namespace zarvo::testing
