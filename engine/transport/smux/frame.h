// The smux wire: an 8-byte header (version, command, payload length as
// 16-bit little-endian, stream id as 32-bit little-endian) and, for data
// frames only, the payload. Version 2 adds the window update, whose 8-byte
// body (bytes consumed, window, both 32-bit little-endian) follows its
// header whatever the length field says, as the peers send and read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::smux {

inline constexpr uint8_t cmdSYN = 0;  // stream open
inline constexpr uint8_t cmdFIN = 1;  // stream end
inline constexpr uint8_t cmdPSH = 2;  // data
inline constexpr uint8_t cmdNOP = 3;  // keep-alive
inline constexpr uint8_t cmdUPD = 4;  // window update (version 2)

inline constexpr size_t headerSize = 8;
inline constexpr size_t szCmdUPD = 8;
// The window a sender assumes before the peer's first update.
inline constexpr uint32_t initialPeerWindow = 262144;

struct Frame {
  uint8_t ver = 1;
  uint8_t cmd = cmdNOP;
  uint32_t sid = 0;
  // PSH: the payload; UPD: the 8-byte body; empty otherwise.
  std::vector<uint8_t> data;

  uint32_t Consumed() const;  // UPD only
  uint32_t Window() const;    // UPD only
};

// The bytes of one frame: header and data. Data longer than 65,535 bytes
// is the caller's fault (the length field has 16 bits).
std::vector<uint8_t> EncodeFrame(uint8_t ver, uint8_t cmd, uint32_t sid, std::span<const uint8_t> data = {});
// The body of a window update.
std::vector<uint8_t> EncodeUpdate(uint32_t consumed, uint32_t window);

// "invalid protocol": a frame of another version or an unknown command.
const Error& ErrInvalidProtocol();

// Cuts frames out of the bytes read from the connection; sans-I/O, so the
// session's read loop and the fuzz target run the same code.
class FrameDecoder {
 public:
  explicit FrameDecoder(uint8_t version) : version_(version) {}
  void Feed(std::span<const uint8_t> bytes);
  // The next whole frame, nothing when more bytes are needed, or the
  // protocol error (which stays: the stream cannot be resynchronised).
  Result<std::optional<Frame>> Next();
  // Bytes held that no whole frame has taken yet.
  size_t Buffered() const { return buf_.size() - off_; }

 private:
  uint8_t version_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool failed_ = false;
};

}  // namespace zarvo::smux
