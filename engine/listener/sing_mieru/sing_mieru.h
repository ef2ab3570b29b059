// The mieru session handler behind the `mieru` inbound: every session the
// mieru server (engine/transport/mieru) authenticated is answered with a
// SOCKS5 success reply and becomes a tunnel flow, a TCP stream for CONNECT
// or a UDP association. Flows carry type MIERU and the session's user.
#pragma once

#include "engine/adapter/inbound/inbound.h"
#include "engine/constant/adapters.h"
#include "engine/transport/mieru/mieru.h"

namespace zarvo::sing_mieru {

// Consecutive read errors (other than the ends of the stream) after which a
// UDP association gives up.
inline constexpr int kMaxReadErrors = 16;

// Serves one request; returns when its flow has ended. Commands other than
// CONNECT and UDP ASSOCIATE close the session after the reply.
async::Task<void> Handle(mieru::Accepted session, constant::TunnelPtr tunnel, inbound::Additions additions);

// The same over any stream that reports the user (tests and fuzzing).
async::Task<void> HandleConn(net::ConnPtr conn, std::string user, constant::TunnelPtr tunnel,
                             mieru::Request request, inbound::Additions additions);

}  // namespace zarvo::sing_mieru
