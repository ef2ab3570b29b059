// The version 5 side of one connection accepted by the TUIC server: the
// Authenticate decides (streams and packets that came first wait for it),
// Connect streams become TCP flows, Packets UDP datagrams of associations
// named "tuic-<connection uuid>-<id>", answered the way they came.
#pragma once

#include <map>

#include "engine/common/utils/utils.h"
#include "engine/transport/tuic/types/types.h"
#include "engine/transport/tuic/v5/protocol.h"

namespace zarvo::tuic::v5 {

struct ServerOption {
  types::HandleTcpFn HandleTcpFn;
  types::HandleUdpFn HandleUdpFn;
  std::map<std::array<uint8_t, 16>, std::string> Users;
  int MaxUdpRelayPacketSize = static_cast<int>(kMaxFragmentPayload);
  // Packets held while the authentication is undecided; more are dropped.
  size_t MaxPendingPackets = 256;
  size_t FragmentBytes = 4 << 20;  // per connection
  Defragger::Limits Reassembly;
};

types::ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, types::QuicConnPtr conn,
                                         utils::UUID connUUID);

}  // namespace zarvo::tuic::v5
