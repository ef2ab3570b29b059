// The connection layers of versions 2 and 3 and the TLS record helpers
// both halves share. Every layer wraps the connection it is given and
// answers Upstream with it; closing a layer closes what it wraps.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/async/mutex.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/shadowtls/hmac.h"

namespace zarvo::shadowtls {

using async::Task;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;
inline constexpr size_t kHeaderLen = 5;
inline constexpr size_t kTagLen = 4;
inline constexpr size_t kHashLen = 8;
inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kRandomLen = 32;
inline constexpr size_t kAlertLen = 31;

using Key = std::array<uint8_t, 32>;

// One whole TLS record (header included); read errors as they come.
Task<Result<std::vector<uint8_t>>> ReadFrame(net::ConnPtr c);
// The version 3 masking key: SHA-256 over the password and the server
// random.
Key Kdf(std::string_view password, std::span<const uint8_t> serverRandom);
// Writes one alert record of 26 fresh random bytes; nothing when the random
// source fails. The write's result is ignored.
Task<void> SendAlert(net::ConnPtr w);
// The alert record as SendAlert sends it (for the writers that hold a lock).
std::optional<std::vector<uint8_t>> AlertRecord();
// A version 3 data record whose tag matches h fed with its payload (and,
// with chain, the computed tag too). h runs on either way.
bool VerifyApplicationData(std::span<const uint8_t> record, Hmac& h, bool chain);
bool IsServerHelloSupportTLS13(std::span<const uint8_t> record);
void HmacReset(Hmac& h, std::span<const uint8_t> serverRandom, uint8_t b);
// Equal in time independent of where they differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);
// header (type 23, 03 03, length) in front of parts, as one buffer.
std::vector<uint8_t> DataRecord(std::span<const uint8_t> tag, std::span<const uint8_t> payload);

// Version 2 client, during the handshake: every byte read from the server
// goes into the HMAC.
class HashReadConn final : public net::ConnWrapper {
 public:
  HashReadConn(net::ConnPtr c, std::string_view password) : ConnWrapper(std::move(c)), hmac_(password) {}
  Task<Result<size_t>> Read(net::Bytes buf) override;
  Hmac::Sum Sum() const;

 private:
  mutable std::mutex mu_;
  Hmac hmac_;
};

// Version 2 server, during the handshake: every byte written to the client
// goes into the HMAC, which keeps the hashcode before the latest write too.
class HashWriteConn final : public net::ConnWrapper {
 public:
  using Code = std::array<uint8_t, kHashLen>;
  struct Sums {
    std::optional<Code> current;  // none after Fallback
    Code last{};
    bool hasContent = false;
  };
  HashWriteConn(net::ConnPtr c, std::string_view password)
      : ConnWrapper(std::move(c)), hmac_(Hmac(password)) {}
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Sums sums() const;
  void Fallback();

 private:
  async::Mutex writeMu_;
  mutable std::mutex mu_;
  std::optional<Hmac> hmac_;
  bool hasContent_ = false;
  Code lastSum_{};
};

// Version 2 data: inner bytes in application-data records.
class ShadowConn : public net::ConnWrapper {
 public:
  explicit ShadowConn(net::ConnPtr c) : ConnWrapper(std::move(c)) {}
  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;

 protected:
  Task<Result<size_t>> WriteRecords(std::vector<uint8_t> data);

 private:
  size_t readRemaining_ = 0;
  std::array<uint8_t, kHeaderLen> readHeader_{};
  size_t readHeaderOffset_ = 0;
  async::Mutex writeMu_;
};

// The version 2 client's data connection: its first write leads with the
// hashcode of everything the server sent during the handshake.
class ClientConn final : public ShadowConn {
 public:
  ClientConn(net::ConnPtr c, std::shared_ptr<HashReadConn> hash)
      : ShadowConn(std::move(c)), hash_(std::move(hash)) {}
  Task<Result<size_t>> Write(net::ConstBytes buf) override;

 private:
  async::Mutex mu_;
  std::shared_ptr<HashReadConn> hash_;
};

// Version 3 client, during the handshake: takes the server random from the
// ServerHello and checks and unmasks the records the server signed, so the
// TLS client sees the cover server's records unchanged.
class StreamWrapper final : public net::ConnWrapper {
 public:
  StreamWrapper(net::ConnPtr c, std::string password)
      : ConnWrapper(std::move(c)), password_(std::move(password)) {}
  Task<Result<size_t>> Read(net::Bytes buf) override;

  const std::array<uint8_t, kRandomLen>& ServerRandom() const { return serverRandom_; }
  bool IsTLS13() const { return isTLS13_; }
  bool Authorized() const { return authorized_; }
  // The handshake chain (none before a ServerHello).
  const std::optional<Hmac>& ReadHMAC() const { return readHMAC_; }

 private:
  std::string password_;
  std::vector<uint8_t> pending_;
  size_t pendingOff_ = 0;
  std::array<uint8_t, kRandomLen> serverRandom_{};
  std::optional<Hmac> readHMAC_;
  Key readHMACKey_{};
  bool isTLS13_ = false;
  bool authorized_ = false;
};

// Version 3 data: application-data records with chained 4-byte tags.
class VerifiedConn final : public net::ConnWrapper {
 public:
  VerifiedConn(net::ConnPtr c, Hmac add, Hmac verify, std::optional<Hmac> ignore)
      : ConnWrapper(std::move(c)),
        hmacAdd_(std::move(add)),
        hmacVerify_(std::move(verify)),
        hmacIgnore_(std::move(ignore)) {}
  Task<Result<size_t>> Read(net::Bytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;

 private:
  // The next whole record, inside readBuffer_; valid until the next call.
  Task<Result<std::span<uint8_t>>> ReadRecord();
  Task<void> Alert();

  async::Mutex writeMu_;
  Hmac hmacAdd_, hmacVerify_;
  std::optional<Hmac> hmacIgnore_;
  // Bytes read ahead: [readStart_, readEnd_) of readBuffer_ are not yet
  // taken as records; a record cut by a failed read stays there, so the
  // next read after a time-out goes on with it. The payload of the current
  // record not yet read is [pendingOff_, pendingEnd_).
  std::unique_ptr<uint8_t[]> readBuffer_;
  size_t readCap_ = 0, readStart_ = 0, readEnd_ = 0;
  size_t pendingOff_ = 0, pendingEnd_ = 0;
};

}  // namespace zarvo::shadowtls
