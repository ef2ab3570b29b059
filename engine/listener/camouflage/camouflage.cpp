#include "engine/listener/camouflage/camouflage.h"

#include "engine/listener/inner/inner.h"
#include "engine/log/log.h"

namespace zarvo::camouflage {

namespace {

Task<Result<net::ConnPtr>> DialThroughTunnel(constant::TunnelPtr tunnel, std::string address,
                                             std::string proxy) {
  co_return inner::HandleTcp(std::move(tunnel), std::move(address), std::move(proxy));
}

}  // namespace

DialFunc TunnelDialer(constant::TunnelPtr tunnel, std::string proxy) {
  return [tunnel = std::move(tunnel), proxy = std::move(proxy)](std::string address) {
    return DialThroughTunnel(tunnel, std::move(address), proxy);
  };
}

std::string PanicText(std::string_view kind, std::string_view what, std::string_view trace) {
  return std::string(kind) + " server panic: " + std::string(what) + "\n" + std::string(trace);
}

std::shared_ptr<net::Listener> NewListener(std::shared_ptr<net::Listener> inner, net::HandshakeFunc handshake,
                                           std::string kind, std::chrono::milliseconds limit) {
  net::FaultHook fault;
  if (!kind.empty()) {
    // The fault has unwound by the time it is reported: no trace is left.
    fault = [kind](const std::string& what) { log::Errorln(PanicText(kind, what, "")); };
  }
  return net::NewHandleContextListener(async::Context::Background(), std::move(inner), std::move(handshake),
                                       std::move(fault), limit);
}

}  // namespace zarvo::camouflage
