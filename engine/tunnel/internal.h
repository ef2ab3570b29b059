// Pieces the tunnel's sources share (package-internal).
#pragma once

#include <random>

#include "engine/common/async/context.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/metadata.h"

namespace zarvo::tunnel {

// One of ips (not empty), picked at random: spreads flows over the
// addresses a name resolved to.
inline netip::Addr RandomOf(const resolver::IPs& ips) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ips[std::uniform_int_distribution<size_t>(0, ips.size() - 1)(rng)];
}

// A flow that a mode switch does not retire: one of the engine's own (inner)
// or one bound to a named special proxy.
inline bool Detached(const constant::Metadata& m) { return m.Type == constant::Type::INNER || !m.SpecialProxy.empty(); }

// Cancels its context when the scope it guards ends, however it ends.
struct CancelOnExit {
  async::CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace zarvo::tunnel
