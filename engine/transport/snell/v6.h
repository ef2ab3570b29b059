// Version 6 records: a 7-byte header 04 00 00 P L in three modes. "unsafe-raw"
// sends headers and payloads in clear (no key); "unshaped" seals them
// (salt first); the default mode shapes every record with the profile of
// profile.h: salt block, prefix, padding and mixed sealed payload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/snell/profile.h"
#include "engine/transport/snell/snell.h"
#include "engine/transport/snell/v4.h"

namespace zarvo::snell {

enum class V6Mode : int { kDefault = 0, kUnshaped = 1, kUnsafeRaw = 2 };
std::string ToString(V6Mode m);
Result<V6Mode> ParseV6Mode(std::string_view text);
inline constexpr size_t kV6MinPSK = 12, kV6MaxPSK = 255;
Result<void> ValidateV6PSK(std::string_view psk);

using UnixClock = std::function<int64_t()>;

class V6RecordReader {
 public:
  virtual ~V6RecordReader() = default;
  virtual Task<Result<std::vector<uint8_t>>> readRecord() = 0;
};

class V6RecordWriter {
 public:
  virtual ~V6RecordWriter() = default;
  virtual Task<Result<void>> write(ConstBytes p) = 0;
  virtual Task<Result<void>> writePacket(ConstBytes p) = 0;
  virtual Task<Result<void>> writeZeroChunk() = 0;
};

class V6Conn final : public net::ConnWrapper, public PacketFrameWriter {
 public:
  V6Conn(net::ConnPtr c, std::string psk, V6Mode mode, UnixClock now = {}, RandomSource rnd = {});

  Task<Result<size_t>> Read(Bytes p) override;
  Task<Result<size_t>> Write(ConstBytes p) override;
  Task<Result<size_t>> WritePacketFrame(ConstBytes packet) override;

  // The next record's payload; "zero chunk" for the peer's empty record.
  Task<Result<std::vector<uint8_t>>> ReadRecord();
  V6Mode mode() const { return mode_; }

 private:
  Result<void> InitWriter();
  std::string psk_;
  V6Mode mode_;
  std::shared_ptr<const V6Profile> profile_;
  UnixClock now_;
  RandomSource rnd_;
  async::Mutex rMux_, wMux_;
  std::unique_ptr<V6RecordReader> r_;
  std::vector<uint8_t> rBuf_;
  size_t rOff_ = 0;
  std::unique_ptr<V6RecordWriter> w_;
};

net::ConnPtr NewV6Conn(net::ConnPtr c, std::string psk, V6Mode mode);
// The server's session: a Snell whose reply counts as read.
SnellPtr ServerStreamConnV6(net::ConnPtr c, std::string psk, V6Mode mode);

}  // namespace zarvo::snell
