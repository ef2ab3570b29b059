// auth_sha1_v4: CRC-32 and Adler-32 framed packets behind a first packet
// signed with HMAC-SHA1 under the cipher IV and key.
#include <algorithm>
#include <cstring>

#include "engine/transport/ssr/protocol/internal.h"

namespace zarvo::ssr::protocol {

namespace {

// The largest piece of a write that one data packet carries. A piece above 1200 bytes gets no
// padding, so a full packet is 8100 + 9 = 8109 bytes, inside the 8191 that Decode accepts.
constexpr size_t kSha1PacketSize = 8100;

Error Sha1ErrCrc() { return Error("auth_sha1_v4 decode data wrong crc32"); }
Error Sha1ErrLength() { return Error("auth_sha1_v4 decode data wrong length"); }
Error Sha1ErrAdler() { return Error("auth_sha1_v4 decode data wrong adler32"); }

class AuthSHA1V4 final : public Framed {
 public:
  AuthSHA1V4(Base b, std::shared_ptr<AuthCounter> counter)
      : base_(std::move(b)), counter_(std::move(counter)) {}

  Result<void> Decode(ByteQueue& decoded, ByteQueue& under) override {
    if (PassThrough(decoded, under)) return {};
    // Five bytes cover the length, its checksum and the first padding byte, so p[4] can be read
    // below.
    while (under.size() >= 5) {
      const uint8_t* p = under.data();
      // A bad header checksum empties the buffer but leaves raw_ off, so the next bytes are parsed
      // as a new packet. The later errors go through Broken, which turns pass-through on for good.
      if (tools::LE16(p + 2) != static_cast<uint16_t>(tools::Crc32(ConstBytes(p, 2)))) {
        under.Clear();
        return Fail(Sha1ErrCrc());
      }
      const size_t length = tools::BE16(p);
      // The lower bound keeps length - 4 from wrapping and, once the whole packet is buffered,
      // keeps the two bytes at p + 5 inside it.
      if (length < 7 || length > 8191) return Broken(under, Sha1ErrLength());
      if (under.size() < length) break;
      if (tools::Adler32(ConstBytes(p, length - 4)) != tools::LE32(p + length - 4))
        return Broken(under, Sha1ErrAdler());
      // The padding header counts itself, and the 4 is the length and its checksum. With 128
      // padding bytes it reads 0xFF, then 131, so the data starts at 135.
      const size_t start =
          p[4] == 0xFF ? static_cast<size_t>(tools::BE16(p + 5)) + 4 : static_cast<size_t>(p[4]) + 4;
      // A padding header pointing past the checksum is no packet of ours.
      if (start > length - 4) return Broken(under, Sha1ErrLength());
      // p points into under, so the data is copied out before Drop.
      decoded.Append(ConstBytes(p + start, length - 4 - start));
      under.Drop(length);
    }
    return {};
  }

  Result<Bytes> DecodePacket(Bytes b) override { return b; }

  Result<void> Encode(std::vector<uint8_t>& out, ConstBytes b) override {
    return Split(
        out, b, kSha1PacketSize, *base_.Rand,
        [this](std::vector<uint8_t>& o, ConstBytes d) {
          PackAuthData(o, d);
          return true;
        },
        [this](std::vector<uint8_t>& o, ConstBytes d) { PackData(o, d); });
  }

  Result<void> EncodePacket(std::vector<uint8_t>& out, ConstBytes b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }

  net::ConnPtr StreamConn(net::ConnPtr c, std::vector<uint8_t> iv) override {
    // The new instance has its own header and error state but shares counter_, so connections of
    // one proxy draw their ids from one sequence.
    return Connect(std::make_shared<AuthSHA1V4>(base_, counter_), *counter_, *base_.Rand, std::move(c),
                   std::move(iv));
  }

 private:
  size_t RandDataLength(size_t n) {
    if (n > 1200) return 0;
    if (n > 400) return base_.Rand->Intn(256);
    return base_.Rand->Intn(512);
  }

  void PackData(std::vector<uint8_t>& out, ConstBytes d) {
    const size_t start = out.size();
    const size_t r = RandDataLength(d.size());
    // Length, CRC and Adler-32 take 8 bytes and the padding header 1 or 3. The threshold must
    // match PackRandData, or the length field disagrees with the bytes written.
    const size_t length = d.size() + r + (r < 128 ? 9 : 11);
    tools::PutBE16(out, static_cast<uint16_t>(length));
    tools::PutLE16(out, static_cast<uint16_t>(tools::Crc32(ConstBytes(out.data() + start, 2))));
    PackRandData(out, r, true, *base_.Rand);
    out.insert(out.end(), d.begin(), d.end());
    tools::PutLE32(out, tools::Adler32(ConstBytes(out.data() + start, length - 4)));
  }

  void PackAuthData(std::vector<uint8_t>& out, ConstBytes d) {
    const size_t start = out.size();
    // The 12 identity bytes count towards the size that picks the padding range.
    const size_t r = RandDataLength(d.size() + 12);
    const size_t length = d.size() + r + (r < 128 ? 29 : 31);
    tools::PutBE16(out, static_cast<uint16_t>(length));
    std::vector<uint8_t> check(out.begin() + static_cast<ptrdiff_t>(start), out.end());
    static constexpr std::string_view kSalt = "auth_sha1_v4";
    check.insert(check.end(), kSalt.begin(), kSalt.end());
    check.insert(check.end(), base_.Key.begin(), base_.Key.end());
    tools::PutLE32(out, tools::Crc32(check));
    PackRandData(out, r, true, *base_.Rand);
    auth_.PutAuthData(out, *base_.Rand);
    out.insert(out.end(), d.begin(), d.end());
    std::vector<uint8_t> key = iv_;
    key.insert(key.end(), base_.Key.begin(), base_.Key.end());
    // The tag covers the packet from its length field up to the tag itself, so it has to come
    // last.
    auto mac = tools::HmacSHA1(key, ConstBytes(out.data() + start, length - 10));
    out.insert(out.end(), mac.begin(), mac.begin() + 10);
  }

  Base base_;
  std::shared_ptr<AuthCounter> counter_;
};

}  // namespace

namespace detail {
ProtocolPtr NewAuthSHA1V4(Base b) {
  return std::make_shared<AuthSHA1V4>(std::move(b), std::make_shared<AuthCounter>());
}
}  // namespace detail

}  // namespace zarvo::ssr::protocol
