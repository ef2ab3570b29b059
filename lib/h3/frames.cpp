/*
 * Writes and reads HTTP/3 frames and the SETTINGS payload. FrameReader pulls bytes through Fill
 * into buf_, where pos_ marks the first byte not handed out, while left_ counts the current
 * frame's unread payload. Next reads a header and sets left_; Payload or ReadPayload then use it
 * up, and the following Next skips whatever remains. The reading methods share this state across
 * suspensions, so one must finish before another starts.
 */
#include "lib/h3/frames.h"

#include <algorithm>
#include <cstring>

#include "lib/h3/errors.h"
#include "lib/quic/wire.h"

namespace zarvo::h3 {

bool IsHttp2OnlyFrame(uint64_t type) { return type == 0x2 || type == 0x6 || type == 0x8 || type == 0x9; }

// Writes no payload: the caller must follow it with exactly length bytes, or the peer loses the
// frame boundaries.
void AppendFrameHeader(std::vector<uint8_t>& out, uint64_t type, uint64_t length) {
  quic::Writer w(out);
  w.Varint(type);
  w.Varint(length);
}

void AppendFrame(std::vector<uint8_t>& out, uint64_t type, std::span<const uint8_t> payload) {
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// The payload is built apart because its length goes in front. With only enable_connect_protocol
// set, the payload is 08 01 and the frame 04 02 08 01.
std::vector<uint8_t> EncodeSettings(const Settings& s) {
  std::vector<uint8_t> p;
  quic::Writer w(p);
  // Zero values are the defaults and need not be sent.
  if (s.qpack_max_table_capacity) {
    w.Varint(kSettingQpackMaxTableCapacity);
    w.Varint(s.qpack_max_table_capacity);
  }
  // Tests presence, not value: a limit of 0 is sent, since leaving it out would mean unlimited.
  if (s.max_field_section_size) {
    w.Varint(kSettingMaxFieldSectionSize);
    w.Varint(*s.max_field_section_size);
  }
  if (s.qpack_blocked_streams) {
    w.Varint(kSettingQpackBlockedStreams);
    w.Varint(s.qpack_blocked_streams);
  }
  for (auto [id, on] : {std::pair{kSettingEnableConnectProtocol, s.enable_connect_protocol},
                        std::pair{kSettingH3Datagram, s.h3_datagram}}) {
    if (!on) continue;
    w.Varint(id);
    w.Varint(1);
  }
  // Written without checks, so extra must not repeat an identifier sent above; DecodeSettings
  // refuses repeats.
  for (const auto& [id, v] : s.extra) {
    w.Varint(id);
    w.Varint(v);
  }
  std::vector<uint8_t> out;
  AppendFrame(out, kFrameSettings, p);
  return out;
}

Result<Settings> DecodeSettings(std::span<const uint8_t> payload) {
  quic::Reader r(payload);
  Settings s;
  std::vector<uint64_t> seen;
  while (!r.Empty()) {
    uint64_t id = 0, v = 0;
    if (!r.Varint(id) || !r.Varint(v)) return Fail(ConnError(kFrameError, "malformed SETTINGS"));
    // Covers unknown identifiers as well, and a repeat fails even with the same value.
    if (std::find(seen.begin(), seen.end(), id) != seen.end())
      return Fail(ConnError(kSettingsError, "repeated setting"));
    seen.push_back(id);
    if (id >= 0x2 && id <= 0x5) return Fail(ConnError(kSettingsError, "HTTP/2 setting"));
    if (id == kSettingQpackMaxTableCapacity) s.qpack_max_table_capacity = v;
    if (id == kSettingMaxFieldSectionSize) s.max_field_section_size = v;
    if (id == kSettingQpackBlockedStreams) s.qpack_blocked_streams = v;
    if ((id == kSettingEnableConnectProtocol || id == kSettingH3Datagram) && v > 1)
      return Fail(ConnError(kSettingsError, "setting " + std::to_string(id) + " other than 0 or 1"));
    if (id == kSettingEnableConnectProtocol) s.enable_connect_protocol = v == 1;
    if (id == kSettingH3Datagram) s.h3_datagram = v == 1;
    if (id != kSettingQpackMaxTableCapacity && id != kSettingMaxFieldSectionSize &&
        id != kSettingQpackBlockedStreams && id != kSettingEnableConnectProtocol && id != kSettingH3Datagram)
      s.extra.emplace_back(id, v);
  }
  return s;
}

Result<uint64_t> DecodeIdPayload(std::span<const uint8_t> payload) {
  quic::Reader r(payload);
  uint64_t id = 0;
  // Both an empty payload and bytes after the integer are malformed.
  if (!r.Varint(id) || !r.Empty()) return Fail(ConnError(kFrameError, "malformed frame"));
  return id;
}

// Reads until n unread bytes are buffered. A stream end gives false only if nothing is left; a
// partial remainder is a truncated frame. Fill(0) succeeds without reading.
net::Task<Result<bool>> FrameReader::Fill(size_t n) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n) {
    if (eof_) {
      if (buf_.size() == pos_) co_return false;
      co_return Fail(ConnError(kFrameError, "truncated frame"));
    }
    // Moves the unread bytes to the front before growing. Afterwards pos_ is 0 and have is below
    // n, so n - have cannot wrap. Rewind can no longer reach the bytes erased here.
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const size_t have = buf_.size();
    // Asks for at least 4096 bytes: with n 8 and have 3 the buffer grows to 4099, then shrinks to
    // what really arrived.
    buf_.resize(have + std::max<size_t>(n - have, 4096));
    // The read writes straight into buf_, which must not be resized until it completes.
    auto rd = c_->Read(net::Bytes(buf_.data() + have, buf_.size() - have));
    auto got = co_await std::move(rd);
    if (!got) {
      buf_.resize(have);
      if (!Is(got.error(), errs::EOF_())) co_return Fail(got.error());
      eof_ = true;
      continue;
    }
    buf_.resize(have + *got);
  }
  co_return true;
}

net::Task<Result<std::optional<uint64_t>>> FrameReader::Varint(bool at_frame_start) {
  auto f = Fill(1);
  auto ok = co_await std::move(f);
  if (!ok) co_return Fail(ok.error());
  if (!*ok) {
    if (at_frame_start) co_return std::nullopt;
    co_return Fail(ConnError(kFrameError, "truncated frame"));
  }
  // The top two bits of the first byte give the length: 0x40 means 2 bytes, so 40 25 decodes to
  // 37.
  const size_t len = size_t{1} << (buf_[pos_] >> 6);
  auto f2 = Fill(len);
  auto ok2 = co_await std::move(f2);
  if (!ok2) co_return Fail(ok2.error());
  if (!*ok2) co_return Fail(ConnError(kFrameError, "truncated frame"));
  // Built only after the second Fill, which may have moved the buffer and changed pos_.
  quic::Reader r(std::span<const uint8_t>(buf_.data() + pos_, len));
  uint64_t v = 0;
  r.Varint(v);
  pos_ += len;
  co_return v;
}

net::Task<Result<std::optional<uint64_t>>> FrameReader::StreamType() {
  auto v = Varint(true);
  co_return co_await std::move(v);
}

// Later bytes must come from the connection itself; what is returned here is gone from the reader.
std::vector<uint8_t> FrameReader::TakeBuffered() {
  std::vector<uint8_t> out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return out;
}

net::Task<Result<std::optional<FrameReader::Header>>> FrameReader::Next() {
  // Skip what is left of the previous frame.
  std::vector<uint8_t> scratch;
  // ReadPayload lowers left_ by what it returns, so this ends exactly at the next frame's type,
  // using at most 16384 bytes of scratch at a time.
  while (left_ > 0) {
    scratch.resize(static_cast<size_t>(std::min<uint64_t>(left_, 16384)));
    auto rd = ReadPayload(scratch);
    auto n = co_await std::move(rd);
    if (!n) co_return Fail(n.error());
  }
  auto t = Varint(true);
  auto type = co_await std::move(t);
  if (!type) co_return Fail(type.error());
  if (!*type) co_return std::nullopt;
  // The type has been read, so a stream ending here is an error; len therefore holds a value
  // whenever it succeeds.
  auto l = Varint(false);
  auto len = co_await std::move(l);
  if (!len) co_return Fail(len.error());
  left_ = **len;
  co_return Header{**type, **len};
}

net::Task<Result<std::vector<uint8_t>>> FrameReader::Payload(uint64_t limit) {
  // Checked before buffering, so a huge announced length costs no memory. After a partial
  // ReadPayload, only the remainder is measured and returned.
  if (left_ > limit) co_return Fail(ConnError(kExcessiveLoad, "frame too large"));
  const auto n = static_cast<size_t>(left_);
  auto f = Fill(n);
  auto ok = co_await std::move(f);
  if (!ok) co_return Fail(ok.error());
  if (!*ok && n > 0) co_return Fail(ConnError(kFrameError, "truncated frame"));
  std::vector<uint8_t> out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                           buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  left_ = 0;
  co_return out;
}

net::Task<Result<size_t>> FrameReader::ReadPayload(net::Bytes buf) {
  if (left_ == 0 || buf.empty()) co_return size_t{0};
  if (pos_ == buf_.size()) {
    auto f = Fill(1);
    auto ok = co_await std::move(f);
    if (!ok) co_return Fail(ok.error());
    if (!*ok) co_return Fail(ConnError(kFrameError, "truncated frame"));
  }
  // Stops at left_ because buffered bytes beyond it belong to the next frame. With 1000 payload
  // bytes all buffered and a 700-byte buf, calls give 700, 300, then 0.
  const size_t n =
      std::min({buf.size(), buf_.size() - pos_, static_cast<size_t>(std::min<uint64_t>(left_, SIZE_MAX))});
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  left_ -= n;
  co_return n;
}

}  // namespace zarvo::h3
