// Stand-ins of the built-in outbounds for tests of the pipeline, written to
// what the tunnel relies on: DIRECT dials the flow's destination through
// the engine's dialer (names through the direct-dial resolver of the
// resolver front) and refuses flows that loop back into it; REJECT, PASS
// and PASS-RULE hand back connections that carry nothing (end of stream on
// read and write) and are told apart by their adapter type; REMATCH writes
// its targets into the flow's metadata. Each connection's chain names the
// outbound.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/component/loopback/loopback.h"
#include "engine/constant/adapters.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::pipeline {

using zarvo::testing::PassThroughConn;

// A stream that carries nothing: reads end at once, writes fail with end
// of stream. With handshake set it says its handshake is still to be made
// by its first write (an early-data outbound), which then fails.
class NopConn final : public constant::Conn {
 public:
  explicit NopConn(bool handshake = false) : handshake_(handshake) {}
  net::Task<Result<size_t>> Read(net::Bytes) override;
  net::Task<Result<size_t>> Write(net::ConstBytes) override;
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override;
  std::string RemoteDestination() const override { return ""; }
  bool NeedHandshake() const override { return handshake_; }

 private:
  bool handshake_;
};

// DIRECT's packet session: an unconnected UDP socket on the current
// executor. A destination given by name is resolved into the metadata
// first (direct-dial resolver), as the engine's DIRECT does.
class Direct final : public testing::StubProxy {
 public:
  explicit Direct(std::string name = "DIRECT");
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context ctx,
                                                        constant::MetadataPtr metadata) override;
  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::Context ctx,
                                                                      constant::MetadataPtr metadata) override;
  constant::AdapterType Type() const override { return constant::AdapterType::Direct; }

 private:
  std::shared_ptr<loopback::Detector> loopback_;
};

// REJECT (Reject), PASS (Pass) and PASS-RULE (PassRule): the same outbound
// under three adapter types. handshake: its connections want their first
// write as a handshake (see NopConn).
class Reject final : public testing::StubProxy {
 public:
  explicit Reject(std::string name = "REJECT", constant::AdapterType type = constant::AdapterType::Reject,
                  bool handshake = false)
      : StubProxy(std::move(name)), type_(type), handshake_(handshake) {}
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context ctx,
                                                        constant::MetadataPtr metadata) override;
  constant::AdapterType Type() const override { return type_; }

 private:
  constant::AdapterType type_;
  bool handshake_;
};

class Rematch final : public testing::StubProxy {
 public:
  // At least one target is given.
  Rematch(std::string name, std::optional<std::string> targetRematchName, std::optional<std::string> targetSubRule)
      : StubProxy(std::move(name)),
        targetRematchName_(std::move(targetRematchName)),
        targetSubRule_(std::move(targetSubRule)) {}
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context ctx,
                                                        constant::MetadataPtr metadata) override;
  constant::AdapterType Type() const override { return constant::AdapterType::Rematch; }

 private:
  std::optional<std::string> targetRematchName_, targetSubRule_;
};

// An outbound packet session over a plain packet connection; names are
// resolved with the direct-dial resolver.
class DirectPacketConn final : public constant::PacketConn {
 public:
  DirectPacketConn(net::PacketConnPtr c, std::string destination);
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes b) override { return e_->ReadFrom(b); }
  net::Task<Result<net::packet::PooledDatagram>> WaitReadFrom() override { return e_->WaitReadFrom(); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination to) override {
    return c_->WriteTo(b, std::move(to));
  }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  std::string RemoteDestination() const override { return destination_; }
  constant::Task<Result<void>> ResolveUDP(constant::Context ctx, constant::MetadataPtr metadata) override;

 private:
  net::PacketConnPtr c_;
  net::packet::EnhancePacketConnPtr e_;
  std::string destination_;
};

// Fills metadata's DstIP from its Host (direct-dial resolver) when unset.
constant::Task<Result<void>> ResolveDirect(constant::Context ctx, constant::MetadataPtr metadata);

std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();

}  // namespace zarvo::pipeline
