// auth_aes128_md5 and auth_aes128_sha1: packets signed with an HMAC under
// the user key and a packet counter, opened by a first packet carrying an
// AES-encrypted identity block.
#include <algorithm>
#include <cstring>

#include "engine/transport/ssr/protocol/internal.h"

namespace zarvo::ssr::protocol {

namespace {

constexpr size_t kAesPacketSize = 8100;

Error AesErrMac() { return Error("auth_aes128 decode data wrong mac"); }
Error AesErrLength() { return Error("auth_aes128 decode data wrong length"); }
Error AesErrChecksum() { return Error("auth_aes128 decode data wrong checksum"); }

struct AesFunction {
  std::string salt;
  std::vector<uint8_t> (*hmac)(ConstBytes, ConstBytes);
  std::vector<uint8_t> (*digest)(ConstBytes);
};

struct AesShared {
  Base base;
  AesFunction fn;
  UserData user;
  AuthCounter counter;
};

class AuthAES128 final : public Framed {
 public:
  explicit AuthAES128(std::shared_ptr<AesShared> s) : s_(std::move(s)) {}

  Result<void> Decode(ByteQueue& decoded, ByteQueue& under) override {
    if (PassThrough(decoded, under)) return {};
    while (under.size() > 4) {
      const uint8_t* p = under.data();
      const std::vector<uint8_t> key = CounterKey(recv_id_);
      auto head = s_->fn.hmac(key, ConstBytes(p, 2));
      if (std::memcmp(head.data(), p + 2, 2) != 0) {
        under.Clear();
        return Fail(AesErrMac());
      }
      const size_t length = tools::LE16(p);
      if (length < 7 || length > 8191) return Broken(under, AesErrLength());
      if (under.size() < length) break;
      auto sum = s_->fn.hmac(key, ConstBytes(p, length - 4));
      if (std::memcmp(sum.data(), p + length - 4, 4) != 0) return Broken(under, AesErrChecksum());
      ++recv_id_;
      const size_t start =
          p[4] == 0xFF ? static_cast<size_t>(tools::LE16(p + 5)) + 4 : static_cast<size_t>(p[4]) + 4;
      // A padding header pointing past the checksum is no packet of ours.
      if (start > length - 4) return Broken(under, AesErrLength());
      decoded.Append(ConstBytes(p + start, length - 4 - start));
      under.Drop(length);
    }
    return {};
  }

  Result<Bytes> DecodePacket(Bytes b) override {
    if (b.size() < 4) return Fail(AesErrLength());
    auto sum = s_->fn.hmac(s_->base.Key, b.first(b.size() - 4));
    if (std::memcmp(sum.data(), b.data() + b.size() - 4, 4) != 0) return Fail(AesErrChecksum());
    return b.first(b.size() - 4);
  }

  Result<void> Encode(std::vector<uint8_t>& out, ConstBytes b) override {
    const size_t whole = b.size();
    return Split(
        out, b, kAesPacketSize, *s_->base.Rand,
        [this](std::vector<uint8_t>& o, ConstBytes d) {
          if (PackAuthData(o, d)) return true;
          o.clear();
          return false;
        },
        [this, whole](std::vector<uint8_t>& o, ConstBytes d) { PackData(o, d, whole); });
  }

  Result<void> EncodePacket(std::vector<uint8_t>& out, ConstBytes b) override {
    const size_t start = out.size();
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), s_->user.userID.begin(), s_->user.userID.end());
    auto sum = s_->fn.hmac(s_->user.userKey, ConstBytes(out.data() + start, out.size() - start));
    out.insert(out.end(), sum.begin(), sum.begin() + 4);
    return {};
  }

  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override {
    return std::make_shared<protocol::PacketConn>(std::move(pc), std::make_shared<AuthAES128>(s_));
  }

  net::ConnPtr StreamConn(net::ConnPtr c, std::vector<uint8_t> iv) override {
    return Connect(std::make_shared<AuthAES128>(s_), s_->counter, *s_->base.Rand, std::move(c),
                   std::move(iv));
  }

 private:
  std::vector<uint8_t> CounterKey(uint32_t id) const {
    std::vector<uint8_t> k = s_->user.userKey;
    tools::PutLE32(k, id);
    return k;
  }

  size_t TrapezoidRandom(int64_t m) {
    return static_cast<size_t>(static_cast<double>(m) * s_->base.Rand->Float64());
  }

  size_t DataPadding(size_t n, size_t whole) {
    tools::Sources& rnd = *s_->base.Rand;
    if (static_cast<int64_t>(whole) >= 32768 - s_->base.Overhead) return 0;
    const int64_t v = 1451 - static_cast<int64_t>(n);
    if (v == 0) return 0;
    if (v < 0) {
      if (v > -1460) return TrapezoidRandom(v + 1460);
      return rnd.Intn(32);
    }
    if (n > 900) return rnd.Intn(static_cast<uint64_t>(v));
    return TrapezoidRandom(v);
  }

  void PackData(std::vector<uint8_t>& out, ConstBytes d, size_t whole) {
    const size_t start = out.size();
    const size_t r = DataPadding(d.size(), whole);
    const std::vector<uint8_t> key = CounterKey(pack_id_++);
    const size_t length = d.size() + r + (r < 128 ? 9 : 11);
    tools::PutLE16(out, static_cast<uint16_t>(length));
    auto head = s_->fn.hmac(key, ConstBytes(out.data() + start, 2));
    out.insert(out.end(), head.begin(), head.begin() + 2);
    PackRandData(out, r, false, *s_->base.Rand);
    out.insert(out.end(), d.begin(), d.end());
    auto sum = s_->fn.hmac(key, ConstBytes(out.data() + start, length - 4));
    out.insert(out.end(), sum.begin(), sum.begin() + 4);
  }

  Result<void> PackAuthData(std::vector<uint8_t>& out, ConstBytes d) {
    if (d.empty()) return {};
    tools::Sources& rnd = *s_->base.Rand;
    const size_t start = out.size();
    const size_t r = d.size() <= 400 ? rnd.Intn(1024) : rnd.Intn(512);
    std::vector<uint8_t> k1 = iv_;
    k1.insert(k1.end(), s_->base.Key.begin(), s_->base.Key.end());
    out.push_back(static_cast<uint8_t>(rnd.Intn(256)));
    auto mac1 = s_->fn.hmac(k1, ConstBytes(out.data() + start, 1));
    out.insert(out.end(), mac1.begin(), mac1.begin() + 6);
    const size_t uid_at = out.size();
    out.insert(out.end(), s_->user.userID.begin(), s_->user.userID.end());
    if (auto e =
            auth_.PutEncryptedData(out, s_->user.userKey, s_->fn.salt,
                                   static_cast<uint16_t>(d.size() + r + 35), static_cast<uint16_t>(r), rnd);
        !e)
      return Fail(e.error());
    auto mac2 = s_->fn.hmac(k1, ConstBytes(out.data() + uid_at, 20));
    out.insert(out.end(), mac2.begin(), mac2.begin() + 4);
    rnd.Append(out, r);
    out.insert(out.end(), d.begin(), d.end());
    auto mac3 = s_->fn.hmac(s_->user.userKey, ConstBytes(out.data() + start, out.size() - start));
    out.insert(out.end(), mac3.begin(), mac3.begin() + 4);
    return {};
  }

  std::shared_ptr<AesShared> s_;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

ProtocolPtr NewAes128(Base b, AesFunction fn, std::string_view name) {
  auto s = std::make_shared<AesShared>();
  s->user = InitUserData(b, name, fn.digest);
  s->base = std::move(b);
  s->fn = std::move(fn);
  return std::make_shared<AuthAES128>(std::move(s));
}

}  // namespace

namespace detail {
ProtocolPtr NewAuthAES128MD5(Base b) {
  return NewAes128(std::move(b), {"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum}, "auth_aes128_md5");
}
ProtocolPtr NewAuthAES128SHA1(Base b) {
  return NewAes128(std::move(b), {"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum}, "auth_aes128_sha1");
}
}  // namespace detail

}  // namespace zarvo::ssr::protocol
