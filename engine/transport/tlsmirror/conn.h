// The hidden connection: a stream whose bytes travel as extra application
// data records inside the carrier. Writes seal chunks and queue them in the
// own direction of the relay; the relay shows every record of the peer's
// direction to HandleInboundRecord, which takes out those that open under
// the next expected sequence number.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/async/mutex.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/tlsmirror/crypto.h"
#include "engine/transport/tlsmirror/mirror.h"

namespace zarvo::tlsmirror {

inline constexpr size_t kReadQueue = 32;

class HiddenConn final : public net::Conn, public std::enable_shared_from_this<HiddenConn> {
 public:
  // The delay of the first write is drawn here; its random source's error
  // fails the call.
  static Result<std::shared_ptr<HiddenConn>> New(Context parent, std::shared_ptr<MirrorConn> mirror,
                                                 Key32 primaryKey, bool isServer, Config cfg);
  ~HiddenConn() override;

  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  void Close() override;
  netip::AddrPort LocalAddr() const override { return Network()->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return Network()->RemoteAddr(); }
  std::string LocalAddrString() const override { return Network()->LocalAddrString(); }
  std::string RemoteAddrString() const override { return Network()->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override;
  Result<void> SetWriteDeadline(net::Deadline d) override;
  net::Executor GetExecutor() const override { return Network()->GetExecutor(); }

  // The relay's hook for records of the peer's direction: true when the
  // record was a hidden one (it is not forwarded).
  Task<Result<bool>> HandleInboundRecord(Record* r);
  // The relay's write hook of the own direction (sequence watermark): true
  // to drop the record.
  Result<bool> HandleOutboundRecordTx(Record& r);

  void RemoveEnrollment();
  void SetEnrollmentRemove(std::function<void()> f);
  // Set by the dialer before the connection is handed out.
  void SetRecallTrafficGenerator(std::function<void()> f) { recall_ = std::move(f); }

  const Context& ctx() const { return ctx_; }
  const std::shared_ptr<MirrorConn>& mirror() const { return mirror_; }
  const Config& config() const { return config_; }
  const Key32& primaryKey() const { return primaryKey_; }

 private:
  HiddenConn() = default;
  net::ConnPtr Network() const { return isServer_ ? mirror_->clientConn() : mirror_->serverConn(); }
  Result<void> EnsureCryptoLocked(std::array<uint8_t, 2> version);
  Stops WriteStops() const;

  Context ctx_ = Context::Background();
  async::CancelFunc cancel_;
  std::shared_ptr<MirrorConn> mirror_;
  Key32 primaryKey_{};
  bool isServer_ = false;
  Config config_;

  std::mutex mu_;
  async::Mutex readMu_, writeMu_;
  std::optional<Encryptor> encryptor_;
  std::optional<Decryptor> decryptor_;
  std::array<uint8_t, 2> protocolVersion_{};
  bool firstWrite_ = true;
  std::chrono::nanoseconds firstWriteDelay_{0};
  std::optional<crypto::ChaChaStream> watermarkTx_, watermarkRx_;
  Chan<std::vector<uint8_t>> readCh_{kReadQueue};
  std::vector<uint8_t> readBuffer_;
  size_t readPos_ = 0;
  std::function<void()> recall_;
  std::mutex enrollmentMu_;
  std::function<void()> enrollmentRemove_;
  bool enrollmentRemoved_ = false;
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
  std::atomic<bool> closed_{false};
};

// The padding trailer of hidden plaintexts: data, padding, 4-byte length.
std::vector<uint8_t> PackPadding(net::ConstBytes data);
// The data, or nothing for a plaintext whose trailer does not fit.
std::optional<net::ConstBytes> UnpackPadding(net::ConstBytes plaintext);

}  // namespace zarvo::tlsmirror
