// Protocol sniffers: find a flow's destination name in its first bytes (the
// server name of a TLS ClientHello, the host of an HTTP/1 or HTTP/2 request,
// the server name inside a QUIC client's Initial packets), and the
// dispatcher that runs them for the tunnel and writes what they find into
// the flow's Metadata.
//
// The stream sniffers are pure functions of the bytes they are given: each
// answer is a name, an exact "need at least" length (call again with that
// many bytes) or a plain error. They never read past the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"
#include "engine/constant/rule.h"
#include "engine/constant/sniffer/dispatcher.h"
#include "engine/constant/sniffer/sniffer.h"

namespace zarvo::sniff {

using ConstBytes = std::span<const uint8_t>;
using Kind = constant::sniffer::Type;

// ---- results other than a name ----

const Error& ErrNoClue();             // "not enough information for making a decision"
const Error& ErrNotTLSHeader();       // "not TLS header"
const Error& ErrNotClientHello();     // "not client hello"
const Error& ErrNotHTTP();            // "not an HTTP"
const Error& ErrHostIsIP();           // "host is ip"
const Error& ErrUnsupportedSniffer(); // "unsupported sniffer"
const Error& ErrAllSnifferFailed();   // "all sniffer failed"
const Error& ErrTODO();               // "TODO"
const Error& ErrNotQUIC();            // "not QUIC"
const Error& ErrNotQUICInitial();     // "not QUIC initial packet"
const Error& ErrQUICDecrypt();        // "QUIC decryption failed"
const Error& ErrShortBuffer();        // "short buffer"

// The payload of a need-more error: the total number of bytes wanted.
struct NeedAtLeast {
  size_t length = 0;
};
// "<reason>, need at least length: <length>", wrapping reason.
Error NeedMoreError(size_t length, const Error& reason);
// The wanted length of a need-more error; nothing for any other error.
std::optional<size_t> NeededLength(const Error& err);

// A sniffer's answer without building error objects (the hot path and the
// fuzz targets use it; the Result forms below are made from it).
struct Verdict {
  enum class Kind : uint8_t { Name, Need, Fail };
  Kind kind = Kind::Fail;
  std::string name;           // Name
  size_t need = 0;            // Need: total bytes wanted
  const Error* err = nullptr; // Fail: the error; Need: the reason

  static Verdict Found(std::string n) { return {Kind::Name, std::move(n), 0, nullptr}; }
  static Verdict Needs(size_t n) { return {Kind::Need, {}, n, &ErrNoClue()}; }
  static Verdict Failed(const Error& e) { return {Kind::Fail, {}, 0, &e}; }
  Result<std::string> ToResult() &&;
};

// ---- the stream sniffers (pure) ----

// The server name of a TLS ClientHello carried in handshake records.
Verdict SniffTLSVerdict(ConstBytes data);
Result<std::string> SniffTLS(ConstBytes data);
// The server name of one TLS handshake message (a ClientHello).
Verdict ReadClientHelloVerdict(ConstBytes data);
Result<std::string> ReadClientHello(ConstBytes data);
// The host of an HTTP/1 request or of the first HTTP/2 request.
Verdict SniffHTTPVerdict(ConstBytes data);
Result<std::string> SniffHTTP(ConstBytes data);

// A sniffed name the dispatcher may use: not ".", and a host name by the
// usual rules (labels of 1..63 letters, digits, '-' or '_', no label
// beginning or ending with '-', at most 253 bytes or 254 with a final dot,
// not digits and dots alone).
bool IsDomainName(std::string_view s);

// ---- sniffers ----

struct PortRange {
  uint16_t start = 0;
  uint16_t end = 0;  // inclusive
};

// Applies a sniffed name to a flow's Metadata.
using ReplaceDomain = std::function<void(constant::Metadata& metadata, const std::string& name)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string_view Protocol() const = 0;
  virtual Result<std::string> SniffData(ConstBytes data) = 0;
  virtual constant::NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
  // Sniffers that work across several datagrams wrap the session's sender
  // (MultiPacketSniffer); the others return nothing.
  virtual constant::PacketSenderPtr WrapperSender(constant::PacketSenderPtr sender, ReplaceDomain replace) {
    (void)sender;
    (void)replace;
    return nullptr;
  }
  virtual bool MultiPacket() const { return false; }
};
using SnifferPtr = std::shared_ptr<Sniffer>;

// Ports and transport shared by every sniffer; its own SniffData fails
// with "TODO".
class BaseSniffer : public Sniffer {
 public:
  BaseSniffer(std::vector<PortRange> ports, constant::NetWork network)
      : ports_(std::move(ports)), network_(network) {}
  std::string_view Protocol() const override { return "unknown"; }
  Result<std::string> SniffData(ConstBytes) override { return Fail(ErrTODO()); }
  constant::NetWork SupportNetwork() const override { return network_; }
  bool SupportPort(uint16_t port) const override;

 private:
  std::vector<PortRange> ports_;
  constant::NetWork network_;
};

// The sniffer of a kind with its ports (default 443 for TLS and QUIC, 80
// for HTTP when none are given); "unsupported sniffer" for other kinds.
Result<SnifferPtr> NewSniffer(Kind kind, bool overrideDest, std::vector<PortRange> ports);

// Wraps a UDP session's sender so that the QUIC Initials passing through
// it are read for the server name (see quic.cpp).
constant::PacketSenderPtr NewQUICPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace);

// ---- dispatcher ----

struct SnifferConfig {
  bool OverrideDest = false;
  std::vector<PortRange> Ports;
};

struct Config {
  bool Enable = false;
  // A key outside the three kinds makes NewDispatcher fail.
  std::map<Kind, SnifferConfig> Sniffers;
  std::vector<constant::DomainMatcherPtr> ForceDomain;
  std::vector<constant::IpMatcherPtr> SkipSrcAddress;
  std::vector<constant::IpMatcherPtr> SkipDstAddress;
  std::vector<constant::DomainMatcherPtr> SkipDomain;
  bool ForceDnsMapping = false;
  bool ParsePureIp = false;
};

class Dispatcher;
using DispatcherPtr = std::shared_ptr<Dispatcher>;

// Clock of the failure cache; injectable so tests need not wait 600 s.
using CacheClock = std::function<std::chrono::system_clock::time_point()>;

// A dispatcher for the settings. On a sniffer that cannot be made it logs
// "Sniffer name[<kind>] is error" and returns an empty dispatcher (sniffing
// off) together with the error.
std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config& config, CacheClock clock = nullptr);

class Dispatcher final : public constant::sniffer::SnifferDispatcher {
 public:
  struct Configured {
    Kind kind;
    SnifferPtr sniffer;
    SnifferConfig config;
  };

  bool Enable() const override { return enable_; }
  async::Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, constant::MetadataPtr metadata) override;
  constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender) override;

  // Whether a flow is to be sniffed at all.
  bool ShouldOverride(const constant::Metadata& m) const;
  bool DomainCanReplace(std::string_view name) const;
  // Writes a sniffed name into m (SniffHost; with override also Host, and
  // DstIP unset; DNSMode normal in any case).
  static void ApplyName(constant::Metadata& m, const std::string& name, bool overrideDest);
  // The failure count recorded for a destination (0 when none); for tests.
  uint8_t FailureCount(const netip::AddrPort& key);

  const std::vector<Configured>& Sniffers() const { return sniffers_; }

  struct Impl;  // the failure cache

 private:
  friend std::pair<DispatcherPtr, std::optional<Error>> NewDispatcher(const Config&, CacheClock);
  struct Sniffed {
    std::string name;
    const Configured* by = nullptr;
  };
  static async::Task<Result<Sniffed>> SniffDomain(const Dispatcher* self, std::shared_ptr<net::BufferedConn> conn,
                                                  constant::MetadataPtr metadata);
  ReplaceDomain MakeReplace(bool overrideDest) const;

  bool enable_ = false;
  std::vector<Configured> sniffers_;
  std::vector<constant::DomainMatcherPtr> forceDomain_;
  std::vector<constant::IpMatcherPtr> skipSrcAddress_;
  std::vector<constant::IpMatcherPtr> skipDstAddress_;
  std::vector<constant::DomainMatcherPtr> skipDomain_;
  std::shared_ptr<Impl> skipList_;
  bool forceDnsMapping_ = false;
  bool parsePureIp_ = false;
};

}  // namespace zarvo::sniff
