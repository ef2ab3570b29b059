// A passive reader of the TLS records a node's outbound exchanges with the
// node, and the observer that reports the handshake it sees as node_tls:
// the ClientHello sent, the ServerHello read, alerts, the stream's end,
// and why a dial failed. Only the one handshake message wanted per
// direction is kept; record bodies are otherwise skipped.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core-adapter/diagnosis/wire.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/value/value.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::diagnosis {

using helloCallback = std::function<void(std::span<const uint8_t> body)>;
using alertCallback = std::function<void(std::span<const uint8_t> alert)>;

// The first handshake message of one direction, assembled across records.
struct diagnosticTLSHello {
  std::vector<uint8_t> bytes;  // handshake header and body so far
  size_t size = 0;             // body length + 4, once known
  uint64_t recordBytes = 0;    // stream offset past the record that completed it
  bool done = false;

  void read(std::span<const uint8_t> data, uint8_t wanted, uint64_t recordEnd, const helloCallback& hello);
};

// One direction of one connection.
struct diagnosticTLSRecords {
  std::array<uint8_t, 5> header{};
  size_t headerSize = 0;
  size_t remaining = 0;
  uint64_t recordEnd = 0;
  bool protected_ = false;  // change_cipher_spec or application data seen
  bool invalid = false;
  diagnosticTLSHello hello;
  std::array<uint8_t, 2> alert{};
  size_t alertSize = 0;

  // The client direction has no alert callback and stops once its hello
  // is done.
  void read(std::span<const uint8_t> data, uint8_t wanted, const helloCallback& hello,
            const alertCallback* onAlert);
};

struct diagnosticHelloFields {
  std::string sni;                // display form; empty: none
  std::vector<std::string> alpn;  // display form, at most 8 and "…"
  size_t alpnCount = 0;           // entries in the list
  std::optional<uint16_t> selectedVersion;
};
std::optional<diagnosticHelloFields> diagnosticHelloExtensions(std::span<const uint8_t> ext);

struct diagnosticClientHelloFields {
  std::string sni;
  std::vector<std::string> alpn;
};
std::optional<diagnosticClientHelloFields> diagnosticClientHello(std::span<const uint8_t> body);

struct diagnosticServerHelloFields {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  std::string alpn;  // the only entry of a one-entry list, else empty
};
std::optional<diagnosticServerHelloFields> diagnosticServerHello(std::span<const uint8_t> body);

// The observer of one node TCP connection of a TLS node.
class diagnosisTLSWire final : public diagnosisWireObserver {
 public:
  diagnosisTLSWire(protocolEmitter emit, Clock now, std::string address, bool anyTLS)
      : emit_(std::move(emit)), now_(std::move(now)), address_(std::move(address)), anyTLS_(anyTLS) {}

  void inspect(bool sent, std::span<const uint8_t> data) override;
  // A read of the connection failed; only its end or a reset is told,
  // once, after a ClientHello.
  void readClosed(const Error& err);
  // The dial over this connection returned (err: its error, or null).
  void finish(const Error* err);

 private:
  void sentClientHello(std::span<const uint8_t> body);
  void receivedServerHello(std::span<const uint8_t> body);
  void receivedAlert(std::span<const uint8_t> bytes);
  void anyTLSComplete();
  void dialFailure(const Error& err);
  void timed(const char* status, std::string message);

  std::mutex mu_;
  const protocolEmitter emit_;
  const Clock now_;
  const std::string address_;
  const bool anyTLS_;
  diagnosticTLSRecords client_, server_;
  std::optional<std::chrono::system_clock::time_point> start_;
  uint64_t serverBytes_ = 0;
  bool serverHello_ = false;
  bool clientALPNAbsent_ = false;
  bool serverALPNKnown_ = false;
  std::string serverALPN_;
  bool alert_ = false;
  bool fatalAlert_ = false;
  bool closed_ = false;
};

// Whether a node's settings let its TCP stream be observed: a plain, HTTP,
// h2 or WebSocket transport, and none of the options that put another
// layer (or another dialer) between the outbound and the stream.
bool supportsDiagnosticWire(const value::Mapping& node);

// Called once with the error of the dial made through a wrapped dialer, or
// null; never empty.
using wireFinish = std::function<void(const Error*)>;

// Every connection of this dialer passes its bytes to an observer: one
// plainHandshakeWire shared by all of them (plain mode), or a fresh
// diagnosisTLSWire each (TLS mode), stored in the dial's retry round when
// there is one and kept as the last one otherwise.
class tlsDiagnosticDialer final : public constant::Dialer,
                                  public std::enable_shared_from_this<tlsDiagnosticDialer> {
 public:
  // Plain mode.
  tlsDiagnosticDialer(constant::DialerPtr inner, std::shared_ptr<plainHandshakeWire> wire)
      : inner_(std::move(inner)), wire_(std::move(wire)) {}
  // TLS mode.
  tlsDiagnosticDialer(constant::DialerPtr inner, protocolEmitter emit, Clock now, bool anyTLS)
      : inner_(std::move(inner)), tlsEmit_(std::move(emit)), now_(std::move(now)), anyTLS_(anyTLS) {}

  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, std::string network,
                                                std::string address) override;
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, std::string network,
                                                       std::string address,
                                                       netip::AddrPort rAddrPort) override {
    return inner_->ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort);
  }
  // Finishes the wire of the last connection dialled outside a retry round.
  void finishTLS(const Error* err);

 private:
  static async::Task<Result<net::ConnPtr>> dial(std::shared_ptr<tlsDiagnosticDialer> self, async::Context ctx,
                                                std::string network, std::string address);
  const constant::DialerPtr inner_;
  const std::shared_ptr<plainHandshakeWire> wire_;
  const protocolEmitter tlsEmit_;
  const Clock now_;
  const bool anyTLS_ = false;
  std::mutex mu_;
  std::shared_ptr<diagnosisTLSWire> lastTLS_;
};

// A node connection whose completed writes and reads go to an observer;
// bytes and results are the connection's own.
class tlsDiagnosticSocket final : public net::ConnWrapper {
 public:
  tlsDiagnosticSocket(net::ConnPtr conn, std::shared_ptr<diagnosisWireObserver> wire, diagnosisTLSWire* tls)
      : ConnWrapper(std::move(conn)), wire_(std::move(wire)), tls_(tls) {}
  net::Task<Result<size_t>> Read(net::Bytes buf) override;
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override;

 private:
  const std::shared_ptr<diagnosisWireObserver> wire_;
  diagnosisTLSWire* const tls_;  // wire_ itself in TLS mode
};

struct diagnosisDialerWrap {
  constant::DialerPtr dialer;
  wireFinish finish;
};
// The dialer with the observer the node's settings call for (or the dialer
// itself and a finish that does nothing).
diagnosisDialerWrap wrapDiagnosisDialer(const value::Mapping& node, constant::DialerPtr dialer,
                                        const protocolEmitter& emit, const Clock& now);

// The diagnosed proxy: each stream dial is followed by the finish of the
// observer with that dial's error; everything else is the proxy's own.
class tlsDiagnosticProxy : public constant::Proxy {
 public:
  tlsDiagnosticProxy(constant::ProxyPtr proxy, wireFinish finish)
      : proxy_(std::move(proxy)), finish_(std::move(finish)) {}

  std::string Addr() const override { return proxy_->Addr(); }
  Result<void> Close() override { return proxy_->Close(); }
  async::Task<Result<constant::ConnPtr>> DialContext(async::Context ctx,
                                                     constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return proxy_->IsL3Protocol(m); }
  async::Task<Result<constant::PacketConnPtr>> ListenPacketContext(async::Context ctx,
                                                                   constant::MetadataPtr metadata) override {
    return proxy_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  Result<std::string> MarshalJSON() const override { return proxy_->MarshalJSON(); }
  std::string Name() const override { return proxy_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return proxy_->ProxyInfo(); }
  bool SupportUDP() const override { return proxy_->SupportUDP(); }
  bool SupportUOT() const override { return proxy_->SupportUOT(); }
  constant::AdapterType Type() const override { return proxy_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override {
    return proxy_->Unwrap(m, touch);
  }
  constant::ProxyAdapterPtr Adapter() const override { return proxy_->Adapter(); }
  bool AliveForTestUrl(const std::string& url) const override { return proxy_->AliveForTestUrl(url); }
  std::vector<constant::DelayHistory> DelayHistory() const override { return proxy_->DelayHistory(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override {
    return proxy_->ExtraDelayHistories();
  }
  uint16_t LastDelayForTestUrl(const std::string& url) const override {
    return proxy_->LastDelayForTestUrl(url);
  }
  async::Task<Result<uint16_t>> URLTest(async::Context ctx, std::string url,
                                        utils::IntRanges<uint16_t> expectedStatus) override {
    return proxy_->URLTest(std::move(ctx), std::move(url), std::move(expectedStatus));
  }

 private:
  static async::Task<Result<constant::ConnPtr>> dial(constant::ProxyPtr proxy, wireFinish finish,
                                                     async::Context ctx, constant::MetadataPtr metadata);
  const constant::ProxyPtr proxy_;
  const wireFinish finish_;
};

}  // namespace zarvo::coreadapter::diagnosis
