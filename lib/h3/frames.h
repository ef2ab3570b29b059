// HTTP/3 frames (RFC 9114 section 7), SETTINGS, and a frame reader over a
// QUIC stream.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/net/conn.h"

namespace zarvo::h3 {

enum FrameType : uint64_t {
  kFrameData = 0x0,
  kFrameHeaders = 0x1,
  kFrameCancelPush = 0x3,
  kFrameSettings = 0x4,
  kFramePushPromise = 0x5,
  kFrameGoAway = 0x7,
  kFrameMaxPushId = 0xd,
};
// Types HTTP/2 uses that HTTP/3 reserves (PRIORITY, PING, WINDOW_UPDATE,
// CONTINUATION): receiving one is H3_FRAME_UNEXPECTED.
bool IsHttp2OnlyFrame(uint64_t type);

enum StreamType : uint64_t {
  kStreamControl = 0x0,
  kStreamPush = 0x1,
  kStreamQpackEncoder = 0x2,
  kStreamQpackDecoder = 0x3,
};

enum SettingId : uint64_t {
  kSettingQpackMaxTableCapacity = 0x1,
  kSettingMaxFieldSectionSize = 0x6,
  kSettingQpackBlockedStreams = 0x7,
  kSettingEnableConnectProtocol = 0x8,  // extended CONNECT (RFC 9220)
  kSettingH3Datagram = 0x33,            // HTTP datagrams (RFC 9297)
};

struct Settings {
  uint64_t qpack_max_table_capacity = 0;
  uint64_t qpack_blocked_streams = 0;
  // Absent: unlimited.
  std::optional<uint64_t> max_field_section_size;
  bool enable_connect_protocol = false;
  bool h3_datagram = false;
  // Other settings: sent as given; received ones we do not know, in order.
  std::vector<std::pair<uint64_t, uint64_t>> extra;
};

// A frame: type, length, payload.
void AppendFrame(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> payload);
void AppendFrameHeader(std::vector<uint8_t>& out, uint64_t type, uint64_t length);
std::vector<uint8_t> EncodeSettings(const Settings& s);
// Unknown identifiers are ignored; a repeated one or an HTTP/2 setting
// (0x2 to 0x5) is H3_SETTINGS_ERROR; a malformed payload H3_FRAME_ERROR.
Result<Settings> DecodeSettings(std::span<const uint8_t> payload);
// GOAWAY and the push frames carry one variable-length integer.
Result<uint64_t> DecodeIdPayload(std::span<const uint8_t> payload);

// Reads frames from a stream with its own buffer. A frame payload that is
// not DATA is read whole, up to a limit; DATA is handed out piecewise.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}

  struct Header {
    uint64_t type = 0, length = 0;
  };
  // The next frame's header; nothing at a clean end of the stream between
  // frames. An end inside a frame is H3_FRAME_ERROR.
  net::Task<Result<std::optional<Header>>> Next();
  // The whole payload of the frame Next returned (at most `limit` bytes,
  // else H3_EXCESSIVE_LOAD).
  net::Task<Result<std::vector<uint8_t>>> Payload(uint64_t limit);
  // Part of the current frame's payload into buf (0 when it is used up).
  net::Task<Result<size_t>> ReadPayload(net::Bytes buf);
  uint64_t PayloadLeft() const { return left_; }
  // A variable-length integer at the start of a unidirectional stream;
  // nothing at a clean end.
  net::Task<Result<std::optional<uint64_t>>> StreamType();
  // The bytes read ahead and not handed out yet (for streams that carry no
  // frames after their type).
  std::vector<uint8_t> TakeBuffered();
  // A copy of those bytes, left in place.
  std::vector<uint8_t> Buffered() const {
    return {buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end()};
  }
  // Back to the first byte of a reader that has read only its first
  // variable-length integer (a peek at a stream's first frame type).
  void Rewind() { pos_ = 0; }

 private:
  // At least n bytes buffered (false at a clean end with nothing buffered).
  net::Task<Result<bool>> Fill(size_t n);
  net::Task<Result<std::optional<uint64_t>>> Varint(bool at_frame_start);

  std::shared_ptr<net::Conn> c_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t left_ = 0;  // payload bytes of the current frame not yet read
  bool eof_ = false;
};

}  // namespace zarvo::h3
