// The Snappy framing format over a stream: a stream identifier chunk
// (ff 06 00 00 "sNaPpY") first, then chunks of a type byte, a 24-bit
// little-endian length and, for data, a masked CRC-32C of the uncompressed
// bytes and the bytes (0x00 compressed by a Snappy block, 0x01 as they
// are); at most 65,536 uncompressed bytes a chunk. 0x80-0xfe are skipped,
// 0x02-0x7f refused. Blocks come from libsnappy; the framing is ours.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"

namespace zarvo::kcptun {

using net::Task;

inline constexpr size_t snappyMaxBlock = 65536;

uint32_t MaskedCRC32C(std::span<const uint8_t> data);

// "snappy: corrupt input"
const Error& ErrSnappyCorrupt();
// "snappy: unsupported input"
const Error& ErrSnappyUnsupported();

// Frames what is written: the stream identifier before the first chunk,
// then one chunk per 65,536 bytes, compressed when that saves at least an
// eighth.
class SnappyFrameWriter {
 public:
  void Append(std::span<const uint8_t> data, std::vector<uint8_t>& out);

 private:
  bool wrote_header_ = false;
  std::vector<uint8_t> scratch_;
};

// Takes stream bytes and gives back the decoded data.
class SnappyFrameReader {
 public:
  void Feed(std::span<const uint8_t> bytes);
  // Decoded bytes appended to out; false with the error once the stream is
  // corrupt (it stays so). Needs more input when nothing was appended.
  Result<void> Decode(std::vector<uint8_t>& out);

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool read_header_ = false;
  std::optional<Error> err_;
};

// The compressed stream of a KCP session: reads give what the framing
// reader decodes, every write leaves as complete chunks at once.
class CompStream final : public net::Conn {
 public:
  explicit CompStream(net::ConnPtr conn) : conn_(std::move(conn)) {}
  Task<Result<size_t>> Read(net::Bytes p) override;
  Task<Result<size_t>> Write(net::ConstBytes p) override;
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddrString() const override { return conn_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return conn_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }
  net::Conn* Upstream() const override { return conn_.get(); }
  const net::ConnPtr& Inner() const { return conn_; }

 private:
  net::ConnPtr conn_;
  SnappyFrameReader reader_;
  SnappyFrameWriter writer_;
  std::vector<uint8_t> decoded_;
  size_t decoded_off_ = 0;
  std::vector<uint8_t> rbuf_ = std::vector<uint8_t>(65536);
};

}  // namespace zarvo::kcptun
