// XTLS Vision, the VLESS flow "xtls-rprx-vision": while the inner TLS
// handshake runs, every write goes in a padded frame (the first one of each
// side carrying the user's UUID); once the inner connection carries TLS 1.3
// application data with a suitable suite, that direction goes direct: the
// writer sends on the raw socket beneath the outer TLS, the reader drains
// the outer TLS's buffers and then reads the raw socket, and the relay may
// copy socket to socket. Both ends run this same connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/vless/vless.h"

namespace zarvo::ssl {
class TlsConn;
}
namespace zarvo::tlsengine {
class TlsConn;
}
namespace zarvo::encryption {
class CommonConn;
}

namespace zarvo::vision {

using net::Bytes;
using net::ConstBytes;
using net::Task;

inline constexpr uint8_t kCommandPaddingContinue = 0;
inline constexpr uint8_t kCommandPaddingEnd = 1;
inline constexpr uint8_t kCommandPaddingDirect = 2;

// The name of a TLS 1.3 suite Vision knows; empty for any other.
std::string_view CipherSuiteName(uint16_t id);

// What the TLS filter has learnt about the inner traffic. Both directions
// run the filter; its results only turn flags on and counters down.
struct TrafficState {
  std::atomic<int> packetsToFilter{8};
  std::atomic<bool> isTLS{false};
  std::atomic<bool> isTLS12orAbove{false};
  std::atomic<bool> enableXTLS{false};
  std::atomic<uint16_t> cipher{0};
  std::atomic<int> remainingServerHello{0};
};
// Inspects one payload (while packetsToFilter is above 0).
void FilterTLS(TrafficState& s, ConstBytes p);

// Cuts a payload of 8,171 bytes or more at the last application-data
// record start of each remaining part (when it lies in (20, 8171]) or at
// 4,096 bytes.
std::vector<ConstBytes> ReshapeBuffer(ConstBytes p);

class Conn final : public net::Conn {
 public:
  // vlessConn: the VLESS stream; transport: the stream beneath the VLESS
  // layer, walked down to the outer TLS.
  static Result<std::shared_ptr<Conn>> New(net::ConnPtr vlessConn, net::ConnPtr transport,
                                           vless::UUIDBytes uuid);

  Task<Result<size_t>> Read(Bytes buf) override;
  Task<Result<size_t>> Write(ConstBytes buf) override;
  Task<Result<void>> CloseWrite() override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override;
  bool ReaderReplaceable() const override { return ReadDirect(); }
  bool WriterReplaceable() const override { return writeDirect_.load(); }
  bool ReaderPossiblyReplaceable() const override { return readProcess_.load(); }
  bool NeedHandshake() const override { return !uuidSent_.load(); }
  bool NeedAdditionalReadDeadline() const override { return true; }

  const TrafficState& State() const { return state_; }

 private:
  Conn(net::ConnPtr vlessConn, vless::UUIDBytes uuid);
  bool ReadDirect() const { return !readProcess_.load() && readLastCommand_.load() == kCommandPaddingDirect; }
  std::vector<uint8_t> Pad(uint8_t command, ConstBytes payload, bool tlsPadding);
  Task<Result<size_t>> ReadFramed(Bytes buf);

  net::ConnPtr conn_;
  net::ConnPtr reader_, writer_;
  vless::UUIDBytes uuid_;
  net::ConnPtr netConn_;
  std::shared_ptr<ssl::TlsConn> ssl_;
  std::shared_ptr<tlsengine::TlsConn> engine_;
  std::shared_ptr<encryption::CommonConn> common_;
  TrafficState state_;

  // Read side.
  std::vector<uint8_t> remaining_;
  size_t remainingAt_ = 0;
  size_t readRemainingContent_ = 0;
  size_t readRemainingPadding_ = 0;
  std::atomic<bool> readProcess_{true};
  bool readFilterUUID_ = true;
  std::atomic<uint8_t> readLastCommand_{0};
  // Write side.
  bool writeFilterApplicationData_ = true;
  std::atomic<bool> writeDirect_{false};
  std::atomic<bool> uuidSent_{false};
  std::minstd_rand rng_;
};

// "failed to use vision, maybe "tls" is not enable and "encryption" is empty"
const Error& ErrNotTLS();
// "XTLS Vision based on TLS 1.3 outer connection"
const Error& ErrNotTLS13();

}  // namespace zarvo::vision
