// The redirect inbound: connections that the packet filter redirected to
// this port (netfilter REDIRECT) become flows of type Redir to the
// destination they were meant for. Where the system cannot tell that
// destination (Windows), every accepted connection is closed at once.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"

namespace zarvo::redir {

inline constexpr const char* kDefaultName = "DEFAULT-REDIR";

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(std::string addr, constant::TunnelPtr tunnel,
                                               inbound::Additions additions);
  ~Listener();
  std::string Address() const;
  netip::AddrPort Addr() const;
  const std::string& RawAddress() const { return addr_; }
  Result<void> Close();
  struct State;

 private:
  Listener() = default;
  std::shared_ptr<State> st_;
  std::string addr_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace zarvo::redir
