// The TUIC server behind the "tuic" inbound and the general `tuic-server`
// setting: one TUIC server (engine/transport/tuic) per UDP listen address;
// TCP flows go to the shared flow handler, UDP datagrams to the tunnel.
#pragma once

#include <memory>

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/listener.h"
#include "engine/listener/sing/sing.h"
#include "engine/transport/tuic/tuic.h"

namespace zarvo::sing_tuic {

// Concurrent streams a client may hold open per direction; credit comes
// back as streams end.
inline constexpr uint64_t kMaxIncomingStreams = 1024;
// The header a relayed packet needs in a QUIC datagram.
inline constexpr int kPacketHeaderOverhead = 27;

// The server core's settings for cfg (defaults applied, users parsed).
Result<tuic::ServerOption> ServerOptionOf(const sing::TuicServer& cfg);

// Starts a server on every address of cfg.Listen; with no additions those
// of the general setting. On failure nothing stays open.
Result<sing::MultiAddrListenerPtr> New(const sing::TuicServer& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions);

}  // namespace zarvo::sing_tuic
