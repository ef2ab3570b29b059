/*
 * Turns frames into wire bytes and cuts them back out of a byte stream that may arrive in pieces
 * of any size. The decoder appends what Feed gets to one buffer and moves an offset past each
 * frame Next returns, so a caller follows a Feed with Next calls until no frame comes.
 */
#include "engine/transport/smux/frame.h"

namespace zarvo::smux {

namespace {

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

const Error& ErrInvalidProtocol() {
  static const Error e("invalid protocol");
  return e;
}

// A body shorter than 8 bytes reads as 0 instead of running past the end of data.
uint32_t Frame::Consumed() const { return data.size() >= szCmdUPD ? LoadLE32(data.data()) : 0; }
uint32_t Frame::Window() const { return data.size() >= szCmdUPD ? LoadLE32(data.data() + 4) : 0; }

std::vector<uint8_t> EncodeFrame(uint8_t ver, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data) {
  std::vector<uint8_t> out(headerSize + data.size());
  out[0] = ver;
  out[1] = cmd;
  out[2] = static_cast<uint8_t>(data.size());
  out[3] = static_cast<uint8_t>(data.size() >> 8);
  StoreLE32(out.data() + 4, sid);
  std::copy(data.begin(), data.end(), out.begin() + headerSize);
  return out;
}

std::vector<uint8_t> EncodeUpdate(uint32_t consumed, uint32_t window) {
  std::vector<uint8_t> out(szCmdUPD);
  StoreLE32(out.data(), consumed);
  StoreLE32(out.data() + 4, window);
  return out;
}

void FrameDecoder::Feed(std::span<const uint8_t> bytes) {
  if (off_ > 0 && off_ == buf_.size()) {
    buf_.clear();
    off_ = 0;
  } else if (off_ > 65536) {
    // Used bytes stay at the front until more than 65536 have gathered, so the rest is not moved
    // down for every frame.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
    off_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

Result<std::optional<Frame>> FrameDecoder::Next() {
  if (failed_) return Fail(ErrInvalidProtocol());
  size_t have = buf_.size() - off_;
  if (have < headerSize) return std::optional<Frame>{};
  const uint8_t* h = buf_.data() + off_;
  if (h[0] != version_) {
    failed_ = true;
    return Fail(ErrInvalidProtocol());
  }
  size_t body = 0;
  switch (h[1]) {
    case cmdSYN:
    case cmdFIN:
    case cmdNOP:
      break;
    case cmdPSH:
      // The low byte comes first: bytes 44 and 1 give 44 + 256 = 300, so 308 bytes must be
      // buffered before the frame is cut.
      body = size_t{h[2]} | (size_t{h[3]} << 8);
      break;
    case cmdUPD:
      body = szCmdUPD;
      break;
    default:
      failed_ = true;
      return Fail(ErrInvalidProtocol());
  }
  // Nothing is consumed here, so the next call reads the same header again with more bytes behind
  // it.
  if (have < headerSize + body) return std::optional<Frame>{};
  Frame f;
  f.ver = h[0];
  f.cmd = h[1];
  f.sid = LoadLE32(h + 4);
  f.data.assign(h + headerSize, h + headerSize + body);
  off_ += headerSize + body;
  return std::optional<Frame>(std::move(f));
}

}  // namespace zarvo::smux
