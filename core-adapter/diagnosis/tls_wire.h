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

}  // namespace zarvo::coreadapter::diagnosis
