#include "engine/common/sockopt/sockopt.h"

#include "engine/common/net/udp.h"

namespace zarvo::sockopt {

Result<void> RawConn::Control(const std::function<void(platform::SocketHandle)>& f) const {
  if (!valid_ || handle_ < 0) return Fail(Error::FromErrno(9 /* EBADF */));
  f(handle_);
  return {};
}

void AddControl(ControlFn& slot, ControlFn step) {
  if (!slot) {
    slot = std::move(step);
    return;
  }
  slot = [prev = std::move(slot), step = std::move(step)](const async::Context& ctx, std::string_view network,
                                                          std::string_view address,
                                                          const RawConn& c) -> Result<void> {
    if (auto r = prev(ctx, network, address, c); !r) return r;
    return step(ctx, network, address, c);
  };
}

Result<void> ApplyKeepAlive(platform::SocketHandle s, std::chrono::nanoseconds keep_alive,
                            const KeepAliveConfig& cfg) {
  return platform::SetKeepAlive(s, KeepAliveSettingsFor(keep_alive, cfg));
}

platform::KeepAliveSettings KeepAliveSettingsFor(std::chrono::nanoseconds keep_alive,
                                                 const KeepAliveConfig& cfg) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  platform::KeepAliveSettings ka;
  if (!cfg.Enable && keep_alive < std::chrono::nanoseconds::zero()) {
    ka.enable = false;
    return ka;
  }
  // Go's rule: zero means the default of 15 s / 9 probes, negative keeps
  // what the system has; sub-second values round up to one second.
  auto secs = [](std::chrono::nanoseconds d) -> int64_t {
    if (d < std::chrono::nanoseconds::zero()) return -1;
    if (d == std::chrono::nanoseconds::zero()) return 15;
    auto s = duration_cast<seconds>(d + std::chrono::nanoseconds(999'999'999)).count();
    return s < 1 ? 1 : s;
  };
  ka.enable = true;
  if (cfg.Enable) {
    ka.idle_seconds = secs(cfg.Idle);
    ka.interval_seconds = secs(cfg.Interval);
    ka.count = cfg.Count < 0 ? -1 : cfg.Count == 0 ? 9 : cfg.Count;
  } else {
    ka.idle_seconds = ka.interval_seconds = secs(keep_alive);
  }
  return ka;
}

Result<void> reuseControl(platform::SocketHandle fd) { return platform::SetReuseAddr(fd); }

Result<void> RawConnReuseaddr(const RawConn& c) {
  Result<void> inner;
  auto outer = c.Control([&](platform::SocketHandle fd) { inner = reuseControl(fd); });
  if (!inner) return inner;
  return outer;
}

Result<void> UDPReuseaddr(net::PacketConn& pc) {
  auto* udp = dynamic_cast<net::UdpConn*>(&pc);
  if (!udp) return {};
  if (!udp->Socket().is_open()) return Fail(errs::Closed());
  return RawConnReuseaddr(RawConn(static_cast<platform::SocketHandle>(udp->Socket().native_handle())));
}

Result<void> RawConnMark(const RawConn& c, int mark) {
  Result<void> inner;
  auto outer = c.Control([&](platform::SocketHandle fd) {
    if (platform::RoutingMarkSupported() && mark != 0)
      inner = platform::SetRoutingMark(fd, static_cast<uint32_t>(mark));
  });
  if (!inner) return inner;
  return outer;
}

}  // namespace zarvo::sockopt
