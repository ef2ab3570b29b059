/*
 * Direct opens real sockets through the engine's dialer, while Reject and Rematch return a NopConn
 * without touching the network. Every connection made here gets its outbound appended to its chain
 * before it is handed back. Packet sessions need an IP address, so ResolveDirect fills it into the
 * flow's metadata, both when a session opens and when ResolveUDP is called later.
 */
#include "tests/support/pipeline/outbounds.h"

#include <boost/asio/system_executor.hpp>

#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::pipeline {

net::Task<Result<size_t>> NopConn::Read(net::Bytes) { co_return Fail(errs::EOF_()); }

net::Task<Result<size_t>> NopConn::Write(net::ConstBytes) { co_return Fail(errs::EOF_()); }

// No I/O ever runs on this connection, so it needs no runtime thread of its own.
net::Executor NopConn::GetExecutor() const { return boost::asio::system_executor(); }

Direct::Direct(std::string name) : StubProxy(std::move(name)), loopback_(loopback::NewDetector()) {}

constant::Task<Result<constant::ConnPtr>> Direct::DialContext(constant::Context ctx, constant::MetadataPtr metadata) {
  // Checked before dialing, against the same detector that wraps each dialed connection below;
  // that shared detector is how a flow coming back in is recognised.
  if (auto loop = loopback::CheckConn(loopback_, *metadata)) co_return Fail(*loop);
  const std::string address = metadata->RemoteAddress();
  std::vector<dialer::Option> options = {dialer::WithResolver(resolver::DirectDialResolver().Load())};
  const std::string network = "tcp";
  auto c = co_await dialer::DialContext(ctx, network, address, std::move(options));
  if (!c) co_return Fail(c.error());
  auto out = std::make_shared<PassThroughConn>(loopback::NewConn(loopback_, *c), address);
  out->AppendToChains(*this);
  co_return out;
}

constant::Task<Result<void>> ResolveDirect(constant::Context ctx, constant::MetadataPtr metadata) {
  // An address already present wins, and Host is then not looked up. A failed lookup leaves DstIP
  // as it was.
  if (metadata->DstIP.IsValid()) co_return Result<void>{};
  resolver::ResolverPtr r = resolver::DirectDialResolver().Load();
  auto ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, r);
  if (!ip) co_return Fail(ip.error());
  metadata->DstIP = *ip;
  co_return Result<void>{};
}

constant::Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(constant::Context ctx,
                                                                          constant::MetadataPtr metadata) {
  // Must come before ListenPacket, which is given the address and port from the metadata.
  if (auto r = co_await ResolveDirect(ctx, metadata); !r) co_return Fail(r.error());
  const std::string network = "udp";
  const std::string local;
  auto pc = co_await dialer::ListenPacket(ctx, network, local, metadata->AddrPort());
  if (!pc) co_return Fail(pc.error());
  auto out = std::make_shared<DirectPacketConn>(*pc, metadata->RemoteAddress());
  out->AppendToChains(*this);
  co_return out;
}

// e_ is built from the member c_, since the parameter has been moved from by then; this relies on
// c_ being declared before e_. Reads go through e_ and writes straight to c_, over the same
// socket.
DirectPacketConn::DirectPacketConn(net::PacketConnPtr c, std::string destination)
    : c_(std::move(c)), e_(net::packet::NewEnhancePacketConn(c_)), destination_(std::move(destination)) {}

constant::Task<Result<void>> DirectPacketConn::ResolveUDP(constant::Context ctx, constant::MetadataPtr metadata) {
  return ResolveDirect(std::move(ctx), std::move(metadata));
}

constant::Task<Result<constant::ConnPtr>> Reject::DialContext(constant::Context, constant::MetadataPtr) {
  auto c = std::make_shared<NopConn>(handshake_);
  c->AppendToChains(*this);
  co_return c;
}

constant::Task<Result<constant::ConnPtr>> Rematch::DialContext(constant::Context, constant::MetadataPtr metadata) {
  // The metadata is shared with the caller, which sees these changes once the dial returns. A
  // target that was not given leaves its field untouched.
  if (targetRematchName_) metadata->RematchName = *targetRematchName_;
  if (targetSubRule_) metadata->SpecialRules = *targetSubRule_;
  auto c = std::make_shared<NopConn>();
  c->AppendToChains(*this);
  co_return c;
}

std::shared_ptr<Direct> NewDirect() { return std::make_shared<Direct>(); }
std::shared_ptr<Reject> NewReject() { return std::make_shared<Reject>(); }
std::shared_ptr<Reject> NewPass() { return std::make_shared<Reject>("PASS", constant::AdapterType::Pass); }
std::shared_ptr<Reject> NewPassRule() { return std::make_shared<Reject>("PASS-RULE", constant::AdapterType::PassRule); }

}  // namespace zarvo::pipeline
