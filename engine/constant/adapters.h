// The interfaces through which inbounds, the tunnel, proxies, groups,
// outbound connections, the UDP session table and the statistics meet. The
// implementations live elsewhere: the tunnel implements Tunnel and its
// PacketSender, the NAT table NatTable and WriteBackProxy, the proxy
// wrapper, outbounds and groups Proxy, ProxyAdapter, Conn and PacketConn,
// the inbounds UDPPacket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/packet/packet.h"
#include "engine/common/text/time.h"
#include "engine/common/utils/ranges.h"
#include "engine/constant/metadata.h"
#include "engine/constant/types.h"

namespace zarvo::once {
class Latch;
}

namespace zarvo::constant {

using async::Context;
using async::Task;

// ---- records ----

// The adapters a connection went through: the outbound that opened it
// first, then each group that handed it on.
class Chain : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // "" for none, the name for one, else "last[first]" ("Proxy[HK-01]").
  std::string String() const;
  // The adapter that actually carried the connection (the first name).
  std::string Last() const;
};

// Dial options an outbound reports about itself.
struct ProxyInfo {
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  bool SMUX = false;
  std::string Interface;
  int RoutingMark = 0;
  std::string ProviderName;
  std::string DialerProxy;
};

// One delay test; Delay 0 means the test failed.
struct DelayHistory {
  text::Time Time;
  uint16_t Delay = 0;
};

// Health of a proxy for one test URL.
struct ProxyState {
  bool Alive = false;
  std::vector<DelayHistory> History;
};

// ---- outbound connections ----

class ProxyAdapter;
class Proxy;
using ProxyAdapterPtr = std::shared_ptr<ProxyAdapter>;
using ProxyPtr = std::shared_ptr<Proxy>;

// The chain part shared by outbound stream and packet connections and
// their trackers. Chains are appended by the flow's own dial task, then
// only read. The defaults keep the chains in the object; a wrapper
// forwards to what it wraps.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Chain Chains() const { return chain_; }
  // Provider names parallel to Chains ("" for a proxy without provider).
  virtual Chain ProviderChains() const { return providerChain_; }
  // Adds the adapter's name, and its provider's name, at the end.
  virtual void AppendToChains(const ProxyAdapter& adapter);
  // The destination text the connection was opened to.
  virtual std::string RemoteDestination() const = 0;

 private:
  Chain chain_;
  Chain providerChain_;
};

// An outbound stream.
class Conn : public net::Conn, public Connection {};
using ConnPtr = std::shared_ptr<Conn>;

// An outbound packet session.
class PacketConn : public net::packet::EnhancePacketConn, public Connection {
 public:
  // Fills metadata's DstIP from its Host the way this outbound resolves
  // names, before the first write where the outbound needs an address.
  virtual Task<Result<void>> ResolveUDP(Context ctx, MetadataPtr metadata) = 0;
};
using PacketConnPtr = std::shared_ptr<PacketConn>;

// Dials "tcp"/"tcp4"/"tcp6"/"udp"/"udp4"/"udp6" to "host:port"; opens packet
// connections (rAddrPort, which may be the zero value, steers binding).
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                        netip::AddrPort rAddrPort) = 0;
};
using DialerPtr = std::shared_ptr<Dialer>;

// ---- proxies ----

// Every outbound protocol and group.
class ProxyAdapter {
 public:
  virtual ~ProxyAdapter() = default;
  // Server address "host:port" (empty for outbounds without a server).
  virtual std::string Addr() const = 0;
  virtual Result<void> Close() = 0;
  // A stream to the flow's destination; its chain names this adapter.
  virtual Task<Result<ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) = 0;
  // True for adapters that forward the flow at the IP layer.
  virtual bool IsL3Protocol(const Metadata& metadata) const = 0;
  virtual Task<Result<PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual std::string Name() const = 0;
  virtual constant::ProxyInfo ProxyInfo() const = 0;
  virtual bool SupportUDP() const = 0;
  // UDP over a stream.
  virtual bool SupportUOT() const = 0;
  virtual AdapterType Type() const = 0;
  // For a group, the member that would carry this flow now (touch: the
  // caller is about to dial through it); nothing for a plain outbound.
  virtual ProxyPtr Unwrap(const Metadata& metadata, bool touch) = 0;
};

// A usable proxy: an adapter with its health.
class Proxy : public ProxyAdapter {
 public:
  virtual ProxyAdapterPtr Adapter() const = 0;
  virtual bool AliveForTestUrl(const std::string& url) const = 0;
  // Recent delay tests of the default test URL.
  virtual std::vector<constant::DelayHistory> DelayHistory() const = 0;
  virtual std::map<std::string, ProxyState> ExtraDelayHistories() const = 0;
  virtual uint16_t LastDelayForTestUrl(const std::string& url) const = 0;
  // One delay through the proxy in milliseconds; expectedStatus empty
  // accepts any status.
  virtual Task<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                         utils::IntRanges<uint16_t> expectedStatus) = 0;
};
using ProxyMap = std::map<std::string, ProxyPtr>;

// ---- UDP ----

// Sends one reply datagram to a client, showing addr as its source.
class WriteBacker {
 public:
  virtual ~WriteBacker() = default;
  virtual Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) = 0;
};
using WriteBackPtr = std::shared_ptr<WriteBacker>;

// A write-back whose target may be replaced while replies flow; both calls
// may come from several tasks at once.
class WriteBackProxy : public WriteBacker {
 public:
  virtual void UpdateWriteBack(WriteBackPtr wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// One datagram received by an inbound.
class UDPPacket : public WriteBacker {
 public:
  virtual net::ConstBytes Data() const = 0;
  // Releases the payload buffer once the datagram is no longer needed
  // (sent on or refused); called once.
  virtual void Drop() = 0;
  // The client's address, where replies go. Its text keys the UDP session.
  virtual NetAddr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// A datagram that also knows the inbound's own address it arrived on.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual netip::AddrPort InAddr() const = 0;
};

// A datagram with its flow and session key.
class PacketAdapter : public UDPPacket {
 public:
  virtual const std::string& Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// One session per client address: the key is the text of the packet's
// LocalAddr; the other operations pass through to the packet.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

// The per-session sender between the tunnel's dispatch queue and the
// outbound packet session. Called from several tasks; guards itself.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Datagrams for origin's destination go to target's, and replies from
  // target are shown to the client as coming from origin.
  virtual void AddMapping(const Metadata& origin, const Metadata& target) = 0;
  // Stops the session and drops every datagram still queued.
  virtual void Close() = 0;
  // Called once by the session's dial task before the outbound is chosen;
  // returns when sniffing (if any) has finished; may rewrite metadata.
  virtual Task<Result<void>> DoSniff(MetadataPtr metadata) = 0;
  // The session's sending loop on the outbound packet session; returns
  // when the session ends.
  virtual Task<void> Process(PacketConnPtr conn, WriteBackProxyPtr proxy) = 0;
  // The origin address recorded for a reply source, or from itself.
  virtual netip::Addr RestoreReadFrom(const netip::Addr& from) const = 0;
  // Queues one datagram without waiting; one that cannot be queued at once
  // (queue full, session closed) is dropped with Drop.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The UDP session table.
class NatTable {
 public:
  virtual ~NatTable() = default;
  // The sender of key, made with maker when there is none; true when it
  // already existed.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  virtual void Delete(const std::string& key) = 0;

  // Per client address, the sockets opened toward each remote key. The
  // lock lets one task open a socket while others for the same pair wait
  // for it; true when the lock already existed.
  virtual std::pair<std::shared_ptr<once::Latch>, bool> GetOrCreateLockForLocalConn(
      const std::string& lAddr, const std::string& key) = 0;
  virtual net::PacketConnPtr GetForLocalConn(const std::string& lAddr, const std::string& key) = 0;
  virtual bool AddForLocalConn(const std::string& lAddr, const std::string& key, net::PacketConnPtr conn) = 0;
  // Visits the sockets of lAddr until f returns false.
  virtual void RangeForLocalConn(
      const std::string& lAddr,
      const std::function<bool(const std::string& key, const net::PacketConnPtr&)>& f) = 0;
  virtual void DeleteForLocalConn(const std::string& lAddr, const std::string& key) = 0;
  virtual void DeleteLockForLocalConn(const std::string& lAddr, const std::string& key) = 0;
};
using NatTablePtr = std::shared_ptr<NatTable>;

// ---- the tunnel ----

// Where inbound listeners hand flows over; called concurrently from
// listener tasks.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes the connection over (matching, dialling, relaying, closing) and
  // returns when the flow has ended.
  virtual Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) = 0;
  // Queues one datagram without blocking; a full queue drops it through
  // its Drop.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  // The UDP session table; may be none.
  virtual NatTablePtr NatTable() const = 0;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

// ---- statistics ----

// The statistic manager's trackers: the returned connection is registered
// with the connection list until it is closed.
class Statistic {
 public:
  virtual ~Statistic() = default;
  virtual net::ConnPtr NewTCPTracker(net::ConnPtr conn, MetadataPtr metadata) = 0;
  virtual PacketConnPtr NewUDPTracker(PacketConnPtr conn, MetadataPtr metadata) = 0;
};
using StatisticPtr = std::shared_ptr<Statistic>;

// The engine's statistic manager; empty until the pipeline installs it (a
// flow is then simply not counted).
StatisticPtr DefaultStatistic();
void SetDefaultStatistic(StatisticPtr s);

}  // namespace zarvo::constant
