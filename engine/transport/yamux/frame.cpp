/*
 * Turns yamux frames into bytes and back. The encoders are stateless and build a header field by
 * field, high byte first. The decoder gathers fed bytes of any cut in one buffer and gives out a
 * frame once the whole of it is there, so its caller alternates Feed with Next until Next has
 * nothing left.
 */
#include "engine/transport/yamux/frame.h"

#include <cstring>

namespace zarvo::yamux {

const Error& ErrInvalidVersion() {
  static const Error e("invalid protocol version");
  return e;
}
const Error& ErrInvalidMsgType() {
  static const Error e("invalid msg type");
  return e;
}
const Error& ErrRecvWindowExceeded() {
  static const Error e("recv window exceeded");
  return e;
}

std::array<uint8_t, headerSize> EncodeHeader(const Header& h) {
  std::array<uint8_t, headerSize> b{};
  b[0] = h.version;
  b[1] = h.type;
  b[2] = static_cast<uint8_t>(h.flags >> 8);
  b[3] = static_cast<uint8_t>(h.flags);
  // High byte first: stream 258 becomes 0, 0, 1, 2.
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(h.streamID >> (24 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(h.length >> (24 - 8 * i));
  }
  return b;
}

std::vector<uint8_t> EncodeFrame(Header h, std::span<const uint8_t> data) {
  if (h.type == typeData) h.length = static_cast<uint32_t>(data.size());
  auto hdr = EncodeHeader(h);
  std::vector<uint8_t> out(hdr.size() + data.size());
  std::copy(hdr.begin(), hdr.end(), out.begin());
  std::copy(data.begin(), data.end(), out.begin() + hdr.size());
  return out;
}

void FrameDecoder::Feed(std::span<const uint8_t> bytes) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 65536 && off_ * 2 > buf_.size()) {
    // Moves the rest down only when more than half is consumed: with 100000 of 150000 bytes used,
    // 50000 are moved, so the copying stays below the bytes already handled.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Frame>> FrameDecoder::Next() {
  // After a bad header the next frame's start is unknown, so the error is final.
  if (failed_) return Fail(*failed_);
  if (Buffered() < headerSize) return std::optional<Frame>{};
  const uint8_t* p = buf_.data() + off_;
  Frame f;
  f.hdr.version = p[0];
  f.hdr.type = p[1];
  f.hdr.flags = static_cast<uint16_t>(p[2] << 8 | p[3]);
  f.hdr.streamID = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
  f.hdr.length = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
  if (f.hdr.version != protoVersion) {
    failed_ = ErrInvalidVersion();
    return Fail(*failed_);
  }
  if (f.hdr.type > typeGoAway) {
    failed_ = ErrInvalidMsgType();
    return Fail(*failed_);
  }
  // Only data frames carry a payload; in the others length is a plain value, and they end after 12
  // bytes.
  size_t need = headerSize;
  if (f.hdr.type == typeData) {
    if (f.hdr.length > max_data_) {
      failed_ = ErrRecvWindowExceeded();
      return Fail(*failed_);
    }
    need += f.hdr.length;
  }
  if (Buffered() < need) return std::optional<Frame>{};
  if (f.hdr.type == typeData) f.data.assign(p + headerSize, p + need);
  off_ += need;
  return std::optional<Frame>(std::move(f));
}

}  // namespace zarvo::yamux
