#include <algorithm>

#include "engine/common/text/format.h"
#include "engine/transport/masque/masque.h"
#include "lib/quic/wire.h"

namespace zarvo::masque {

Result<void> ValidatePacket(std::span<const uint8_t> p) {
  if (p.empty()) return Fail(Error("connect-ip: empty packet"));
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Fail(Error("connect-ip: malformed datagram: too short"));
  } else if (version == 6) {
    if (p.size() < 40) return Fail(Error("connect-ip: malformed datagram: too short"));
  } else {
    return Fail(text::Errorf("connect-ip: unknown IP versions: %d", version));
  }
  return {};
}

namespace {

uint16_t HeaderChecksum(std::span<const uint8_t> h) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < h.size(); i += 2) sum += uint32_t(h[i]) << 8 | h[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

Result<void> composeDatagram(std::span<uint8_t> p) {
  if (p.empty()) return {};
  const int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Fail(Error("connect-ip: IPv4 packet too short"));
    if (p[8] <= 1) return Fail(text::Errorf("connect-ip: datagram TTL too small: %d", int(p[8])));
    // The checksum covers the options too; a header length below the
    // minimum is taken as the minimum.
    const size_t ihl = std::max<size_t>(p[0] & 0x0f, 5) * 4;
    if (ihl > p.size()) return Fail(Error("connect-ip: IPv4 packet too short"));
    --p[8];
    p[10] = p[11] = 0;
    const uint16_t sum = HeaderChecksum(p.first(ihl));
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    return {};
  }
  if (version == 6) {
    if (p.size() < 40) return Fail(Error("connect-ip: IPv6 packet too short"));
    if (p[7] <= 1) return Fail(text::Errorf("connect-ip: datagram Hop Limit too small: %d", int(p[7])));
    --p[7];
    return {};
  }
  return Fail(text::Errorf("connect-ip: unknown IP versions: %d", version));
}

std::vector<uint8_t> EncodeCapsule(uint64_t type, std::span<const uint8_t> value) {
  std::vector<uint8_t> out;
  out.reserve(value.size() + 16);
  quic::Writer w(out);
  w.Varint(type);
  w.Varint(value.size());
  w.Bytes(value);
  return out;
}

std::vector<uint8_t> EncodeRouteAdvertisement(const std::vector<IPRoute>& routes) {
  std::vector<uint8_t> out;
  for (const auto& r : routes) {
    out.push_back(r.version);
    out.insert(out.end(), r.start.begin(), r.start.end());
    out.insert(out.end(), r.end.begin(), r.end.end());
    out.push_back(r.protocol);
  }
  return out;
}

std::vector<IPRoute> AllRoutes() {
  return {
      IPRoute{4, std::vector<uint8_t>(4, 0), std::vector<uint8_t>(4, 0xff), 0},
      IPRoute{6, std::vector<uint8_t>(16, 0), std::vector<uint8_t>(16, 0xff), 0},
  };
}

Result<void> CapsuleStream::Feed(std::span<const uint8_t> data, std::vector<std::vector<uint8_t>>& out) {
  while (!data.empty()) {
    switch (state_) {
      case State::Head: {
        // Type and length: at most two 8-byte varints.
        const size_t before = head_.size();
        const size_t take = std::min<size_t>(data.size(), 16 - before);
        head_.insert(head_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
        quic::Reader r(head_);
        uint64_t type = 0, length = 0;
        if (!r.Varint(type) || !r.Varint(length)) {
          // Not whole yet: all of data went into the head.
          data = data.subspan(take);
          continue;
        }
        data = data.subspan(r.Pos() - before);
        head_.clear();
        remaining_ = length;
        if (type != kCapsuleDatagram) {
          state_ = State::Skip;
          break;
        }
        if (length > kMaxDatagramCapsule)
          return Fail(text::Errorf("connect-ip: datagram capsule too large: %d", length));
        state_ = State::Datagram;
        payload_.clear();
        payload_.reserve(static_cast<size_t>(length));
        if (length == 0) {
          out.emplace_back();
          state_ = State::Head;
        }
        break;
      }
      case State::Skip: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        data = data.subspan(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::Head;
        break;
      }
      case State::Datagram: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
        payload_.insert(payload_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        data = data.subspan(n);
        remaining_ -= n;
        if (remaining_ == 0) {
          out.push_back(std::move(payload_));
          payload_ = {};
          state_ = State::Head;
        }
        break;
      }
    }
  }
  // A zero-length skipped capsule ends at its head.
  if (state_ == State::Skip && remaining_ == 0) state_ = State::Head;
  return {};
}

}  // namespace zarvo::masque
