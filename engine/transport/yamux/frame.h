// The yamux wire: a 12-byte header (version 0, type, flags as 16-bit
// big-endian, stream id and length as 32-bit big-endian) and, for data
// frames only, `length` payload bytes. For a window update the length is
// the window increment, for a ping its opaque value, for a go-away its
// reason code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::yamux {

inline constexpr uint8_t protoVersion = 0;

inline constexpr uint8_t typeData = 0;
inline constexpr uint8_t typeWindowUpdate = 1;
inline constexpr uint8_t typePing = 2;
inline constexpr uint8_t typeGoAway = 3;

inline constexpr uint16_t flagSYN = 1;  // opens a stream; a ping request
inline constexpr uint16_t flagACK = 2;  // accepts a stream; a ping answer
inline constexpr uint16_t flagFIN = 4;  // the sender's half is done
inline constexpr uint16_t flagRST = 8;  // the stream is reset

inline constexpr uint32_t goAwayNormal = 0;
inline constexpr uint32_t goAwayProtoErr = 1;
inline constexpr uint32_t goAwayInternalErr = 2;

inline constexpr size_t headerSize = 12;
// Every stream starts with this window in both directions.
inline constexpr uint32_t initialStreamWindow = 256 * 1024;

struct Header {
  uint8_t version = protoVersion;
  uint8_t type = typeData;
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};

struct Frame {
  Header hdr;
  std::vector<uint8_t> data;  // data frames only
};

std::array<uint8_t, headerSize> EncodeHeader(const Header& h);
// Header and payload of one frame (a data frame's length is the payload's).
std::vector<uint8_t> EncodeFrame(Header h, std::span<const uint8_t> data = {});

const Error& ErrInvalidVersion();      // "invalid protocol version"
const Error& ErrInvalidMsgType();      // "invalid msg type"
const Error& ErrRecvWindowExceeded();  // "recv window exceeded"

// Cuts frames out of the bytes read from the connection; sans-I/O, so the
// session's read loop and the fuzz target run the same code. A data frame
// longer than maxData (the largest window this end ever grants) cannot be
// legal and fails before its payload is awaited.
class FrameDecoder {
 public:
  explicit FrameDecoder(uint32_t maxData) : max_data_(maxData) {}
  void Feed(std::span<const uint8_t> bytes);
  // The next whole frame, nothing when more bytes are needed, or the
  // protocol error (which stays).
  Result<std::optional<Frame>> Next();
  size_t Buffered() const { return buf_.size() - off_; }

 private:
  uint32_t max_data_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  std::optional<Error> failed_;
};

}  // namespace zarvo::yamux
