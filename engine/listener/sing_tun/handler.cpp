/*
 * Sorts what the TUN stack delivers into DNS to answer here, flows for the shared listener
 * handler, and pings. TCP and UDP both ask ShouldHijackDns first; a match goes to the resolver's
 * relay and never reaches the tunnel. Other flows get "tun" metadata and pass to the shared
 * handler, with UDP replies coming back through StackReplies. For a ping, PrepareConnection
 * chooses between an empty result, which stands for the fake echo, and a direct ICMP socket.
 */
#include "engine/component/resolver/relay.h"
#include "engine/component/resolver/resolver.h"
#include "engine/listener/sing_tun/sing_tun.h"
#include "engine/log/log.h"

namespace zarvo::sing_tun {

namespace {

// One message of a hijacked DNS stream may take this long to arrive.
constexpr auto kDnsReadTimeout = std::chrono::seconds(10);
// Answers to hijacked datagrams are cut to this (and to the client's EDNS
// size, 512 without EDNS).
constexpr size_t kDnsAnswerLimit = 2048;

// The tunnel's replies of a UDP flow, handed to the stack's writer.
class StackReplies final : public sing::PacketWriter {
 public:
  StackReplies(netstack::PacketWriterPtr w, netip::AddrPort local) : w_(std::move(w)), local_(local) {}
  // The stack's writer takes an address and port, so a reply whose source is a domain name fails
  // here. On success the whole datagram counts as written.
  async::Task<Result<size_t>> WritePacket(net::ConstBytes b, netip::Destination from) override {
    if (!from.IsIP()) co_return Fail(Error("reply from a name: " + from.ToString()));
    auto r = w_->WritePacket(b, from.ToAddrPort());
    if (!r) co_return Fail(r.error());
    co_return b.size();
  }
  std::optional<netip::AddrPort> LocalAddr() const override { return local_; }

 private:
  netstack::PacketWriterPtr w_;
  netip::AddrPort local_;
};

// Takes the query by value because it runs detached from NewPacket. `from` is the address the
// client sent its query to, so the answer appears to come from the server it asked.
async::Task<void> AnswerHijackedPacket(std::vector<uint8_t> query, netstack::PacketWriterPtr writer,
                                       netip::AddrPort from) {
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), resolver::kRelayMessageTimeout);
  auto answer = co_await resolver::RelayDnsPacket(ctx, std::move(query), kDnsAnswerLimit);
  cancel();
  // A query that does not decode, or an answer that does not encode, is
  // dropped without a word; the client asks again.
  if (!answer) co_return;
  (void)writer->WritePacket(*answer, from);
}

}  // namespace

ListenerHandler::ListenerHandler(sing::ListenerHandlerPtr shared, std::vector<netip::AddrPort> dnsAddrPorts,
                                 std::vector<netip::Prefix> inet4, std::vector<netip::Prefix> inet6,
                                 bool disableICMPForwarding, std::function<async::Executor()> executors)
    : shared_(std::move(shared)),
      dns_(std::move(dnsAddrPorts)),
      inet4_(std::move(inet4)),
      inet6_(std::move(inet6)),
      disable_icmp_forwarding_(disableICMPForwarding),
      executors_(std::move(executors)) {}

bool ListenerHandler::ShouldHijackDns(const netip::AddrPort& destination) const {
  netip::AddrPort d(destination.addr().Unmap(), destination.port());
  for (const netip::AddrPort& e : dns_) {
    if (e.addr().IsUnspecified() && d.port() == 53) return true;
    if (e == d) return true;
  }
  return false;
}

async::Task<Result<void>> ListenerHandler::NewConnection(async::Context ctx, net::ConnPtr conn,
                                                         netip::AddrPort source,
                                                         netip::AddrPort destination) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack tcp:%s", destination.ToString());
    co_return co_await resolver::RelayDnsConn(std::move(ctx), std::move(conn), kDnsReadTimeout);
  }
  net::ProtocolMetadata md{"tun", netip::Destination(source), netip::Destination(destination)};
  // The local copy keeps the shared handler alive across the await, even if this object is
  // released while the connection still runs.
  auto shared = shared_;
  co_return co_await shared->NewConnection(std::move(ctx), std::move(conn), std::move(md));
}

void ListenerHandler::NewPacket(netip::AddrPort source, netip::AddrPort destination, buf::Buffer payload,
                                netstack::PacketWriterPtr writer) {
  if (ShouldHijackDns(destination)) {
    log::Debugln("[DNS] hijack udp:%s from %s", destination.ToString(), source.ToString());
    // The payload is gone once NewPacket returns, while the spawned task may run later, so the
    // query needs its own copy.
    auto bytes = payload.Bytes();
    std::vector<uint8_t> query(bytes.begin(), bytes.end());
    async::Spawn(executors_(), AnswerHijackedPacket(std::move(query), std::move(writer), destination));
    return;
  }
  net::ProtocolMetadata md{"tun", netip::Destination(source), netip::Destination(destination)};
  auto replies = std::make_shared<StackReplies>(std::move(writer), destination);
  // The callback ignores the connection it is given and returns the same writer at each call;
  // capturing `replies` by value keeps that writer alive as long as the callback.
  shared_->NewPacket(async::Context::Background(), source, std::move(payload), std::move(md),
                     [replies](net::PacketConnPtr) -> sing::PacketWriterPtr { return replies; });
}

bool ListenerHandler::FakePing(const netip::Addr& destination) const {
  if (disable_icmp_forwarding_) return true;
  for (const auto* list : {&inet4_, &inet6_})
    for (const netip::Prefix& p : *list)
      if (p.Masked().Contains(destination)) return true;
  auto enhancer = resolver::EngineEnhancer().Load();
  return enhancer && enhancer->IsFakeIP(destination);
}

Result<netstack::PingDestinationPtr> ListenerHandler::PrepareConnection(std::string_view network,
                                                                        netip::AddrPort source,
                                                                        netip::AddrPort destination,
                                                                        std::chrono::nanoseconds timeout) {
  // An empty pointer is a success, not an error: no direct destination was opened. Networks other
  // than "icmp" and faked pings both end this way, while a socket that cannot be opened gives a
  // failure.
  if (network != "icmp") return netstack::PingDestinationPtr();
  // Unmapping matters twice: the address is compared with the IPv4 prefixes, and its family later
  // selects the ICMP or ICMPv6 socket.
  const netip::Addr dst = destination.addr().Unmap();
  if (FakePing(dst)) {
    log::Infoln("[ICMP] %s %s --> %s using fake ping echo", std::string(network), source.addr().ToString(),
                dst.ToString());
    return netstack::PingDestinationPtr();
  }
  log::Infoln("[ICMP] %s %s --> %s using DIRECT", std::string(network), source.addr().ToString(),
              dst.ToString());
  auto dest = OpenDirectPing(dst, timeout, executors_());
  if (!dest) {
    log::Warnln("[ICMP] failed to connect to %s", dst.ToString());
    return Fail(dest.error());
  }
  log::Debugln("[ICMP] success connect to %s", dst.ToString());
  return *dest;
}

void ListenerHandler::NewError(const Error& err) { shared_->NewError(async::Context::Background(), err); }

}  // namespace zarvo::sing_tun
