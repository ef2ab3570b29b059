// Client connections for tests of the pipeline.
#pragma once

#include <memory>

#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"

namespace zarvo::pipeline {

// The address test clients connect from. DIRECT refuses a flow whose
// source is the local end of one of its own open connections (a loop back
// into the engine); clients on 127.0.0.1 could be handed such a port by
// chance, clients on this address never are.
netip::Addr ClientIP();

// Connects to `to` from ClientIP() (port chosen by the system), from the
// current executor.
net::Task<Result<net::ConnPtr>> DialFromClientIP(netip::AddrPort to);

}  // namespace zarvo::pipeline
