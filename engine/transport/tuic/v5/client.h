// A TUIC version 5 client: one QUIC connection at a time (dialled under a
// lock, so concurrent first uses share one dial), authenticated on a
// unidirectional stream without waiting, a bidirectional stream per TCP
// flow and 16-bit UDP associations relayed in datagrams or on streams.
#pragma once

#include <array>
#include <chrono>
#include <string>

#include "engine/transport/tuic/types/types.h"
#include "engine/transport/tuic/v5/protocol.h"

namespace zarvo::tuic::v5 {

struct ClientOption {
  std::array<uint8_t, 16> Uuid{};
  std::string Password;
  types::UdpRelayMode UdpRelayMode = types::UdpRelayModeNative;
  int MaxUdpRelayPacketSize = static_cast<int>(kMaxFragmentPayload);
  int64_t MaxOpenStreams = 100;
  // How long a closed stream or association still counts as open.
  Clock::duration ReleaseDelay = std::chrono::seconds(5);
  types::SleepFunc Sleep;  // empty: a real timer
  // Complete datagrams an association holds for its reader; more are dropped.
  size_t AssociationQueue = 128;
  // Fragment bytes held for reassembly per connection.
  size_t FragmentBytes = 4 << 20;
  Defragger::Limits Reassembly;
};

// The client's handle: connections and packet connections it hands out
// keep it alive; when the last holder lets go its connection is closed.
types::ClientPtr NewClient(ClientOption option, bool udp, types::DialFunc dial);

}  // namespace zarvo::tuic::v5
