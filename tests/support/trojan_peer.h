// The `trojan` program (Debian's 1.16) as a black-box peer, in any of its
// run types (server, client, forward), and a throw-away certificate for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/peers.h"

namespace zarvo::testing {

// A self-signed P-256 certificate for `name` (also valid for 127.0.0.1),
// written to dir/<name>.crt and dir/<name>.key by openssl. False when
// openssl failed.
bool MakeTestCertificate(const std::string& dir, const std::string& name);

// Starts trojan with the configuration `make_config` returns for a port
// chosen here (its local_port, free for TCP and UDP: forward mode takes
// both), written to dir/trojan.json; output goes to dir/trojan.log. Waits until the port accepts connections; a port taken in
// the meantime is retried with a new one.
std::optional<Peer> StartTrojan(const std::string& dir,
                                const std::function<std::string(uint16_t port)>& make_config, uint16_t* port);

}  // namespace zarvo::testing
