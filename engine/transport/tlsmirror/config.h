// Settings of the TLS mirror shared by the client and the server half, the
// primary key and the per-connection key schedule.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::ech {
struct Config;
}

namespace zarvo::tlsmirror {

using async::Context;
using async::Task;
using Key32 = std::array<uint8_t, 32>;
using Random32 = std::array<uint8_t, 32>;

struct TimeSpec {
  uint64_t BaseNanoseconds = 0;
  uint64_t UniformRandomMultiplierNanoseconds = 0;
  // Base plus a uniform draw in [0, multiplier) from the system's random
  // source; the random source's error when it fails.
  Result<std::chrono::nanoseconds> Duration() const;
};
struct TransportLayerPadding {
  bool Enabled = false;
};
struct ConnectionEnrolment {
  std::string PrimaryIngressOutbound;
  std::string PrimaryEgressOutbound;
};
struct TrafficHeader {
  std::string Name;
  std::string Value;
  std::vector<std::string> Values;
};
struct TrafficTransferCandidate {
  int32_t Weight = 0;
  int64_t GotoLocation = 0;
};
struct TrafficStep {
  std::string Name;
  std::string Host;
  std::string Path;
  std::string Method;
  std::vector<TrafficHeader> Headers;
  std::vector<TrafficTransferCandidate> NextStep;
  bool ConnectionReady = false;
  bool ConnectionRecallExit = false;
  TimeSpec WaitTime;
  bool H2DoNotWaitForDownloadFinish = false;
};
struct TrafficGenerator {
  std::vector<TrafficStep> Steps;
};
struct Config {
  std::string PrimaryKey;  // standard base64, decoded when a carrier starts
  std::vector<uint16_t> ExplicitNonceCipherSuites;
  TimeSpec DeferInstanceDerivedWrite;
  tlsmirror::TransportLayerPadding TransportLayerPadding;
  std::optional<tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
  bool SequenceWatermarkingEnabled = false;
  std::shared_ptr<const TrafficGenerator> EmbeddedTrafficGenerator;  // none: no generator
};
// Dials the enrolment control connections (context, network, address).
using Dialer = std::function<Task<Result<net::ConnPtr>>(Context, std::string, std::string)>;
struct ClientConfig {
  tlsmirror::Config Config;
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::vector<std::string> ALPN;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  std::string ForwardAddressHint;
  std::shared_ptr<const ech::Config> ECH;  // none: no ECH
  Dialer EnrollmentDialer;
};

// "missing tlsmirror primary key" for an empty text; anything but padded
// standard base64 of exactly 32 bytes fails with the second text.
Result<Key32> DecodePrimaryKey(std::string_view text);

// The weights of a step's candidates added up in 32 bits, as the draw of
// the next step adds them; "tlsmirror: invalid next-step weight total N"
// when candidates exist and the total is not positive.
Result<int32_t> NextStepWeightTotal(const TrafficStep& step);

// What a client can refuse before it dials: the primary key, and a step
// whose candidates could never be drawn (the generator would stop there).
Result<void> CheckClientConfig(const Config& cfg);

}  // namespace zarvo::tlsmirror
