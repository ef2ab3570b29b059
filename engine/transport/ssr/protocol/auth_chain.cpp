// auth_chain_a and auth_chain_b: every packet's length is masked with the
// previous packet's MAC, its padding drawn from xorshift128+ seeded with
// that MAC, and its payload RC4-encrypted under a key from the user key and
// the first client MAC.
#include <algorithm>
#include <cstring>

#include "engine/transport/ssr/protocol/internal.h"
#include "lib/crypto/rc4.h"

namespace zarvo::ssr::protocol {

namespace {

constexpr size_t kChainPacketSize = 2800;

Error ChainErrLength() { return Error("auth_chain decode data wrong length"); }
Error ChainErrChecksum() { return Error("auth_chain decode data wrong checksum"); }

struct ChainShared {
  Base base;
  std::string salt;
  UserData user;
  AuthCounter counter;
  bool variant_b = false;
};

Result<crypto::Rc4> ChainRc4(const std::vector<uint8_t>& userKey, ConstBytes hash) {
  const std::vector<uint8_t> k = tools::Kdf(tools::Base64(userKey) + tools::Base64(hash), 16);
  return crypto::Rc4::New(k);
}

uint64_t RandStartPos(tools::XorShift128Plus& g, size_t r) {
  if (r == 0) return 0;
  return (g.Next() % 8589934609ull) % r;
}

size_t BandLength(size_t n, tools::XorShift128Plus& g) {
  if (n > 1300) return g.Next() % 31;
  if (n > 900) return g.Next() % 127;
  if (n > 400) return g.Next() % 521;
  return g.Next() % 1021;
}

class AuthChain final : public Framed {
 public:
  explicit AuthChain(std::shared_ptr<ChainShared> s) : s_(std::move(s)) {}

  Result<void> Decode(ByteQueue& decoded, ByteQueue& under) override {
    if (PassThrough(decoded, under)) return {};
    while (under.size() > 4) {
      uint8_t* p = under.data();
      std::vector<uint8_t> key = s_->user.userKey;
      tools::PutLE32(key, recv_id_);
      const size_t f = tools::LE16(p) ^ tools::LE16(last_server_.data() + 14);
      const size_t r = RandLength(f, last_server_, random_server_);
      const size_t h = f + r;
      if (h >= 4096) return Broken(under, ChainErrLength());
      if (under.size() < h + 4) break;
      auto mac = tools::HmacMD5(key, ConstBytes(p, h + 2));
      if (std::memcmp(mac.data(), p + h + 2, 2) != 0) return Broken(under, ChainErrChecksum());
      std::memcpy(last_server_.data(), mac.data(), 16);
      size_t pos = 2;
      if (f > 0 && r > 0) pos = 2 + RandStartPos(random_server_, r);
      if (!decrypter_) return Broken(under, ChainErrLength());
      Bytes data(p + pos, f);
      decrypter_->XorKeyStream(data, data);
      if (recv_id_ == 1) {
        // The server's first packet leads with two bytes that are not data.
        if (f < 2) return Broken(under, ChainErrLength());
        data = data.subspan(2);
      }
      decoded.Append(data);
      ++recv_id_;
      under.Drop(h + 4);
    }
    return {};
  }

  Result<Bytes> DecodePacket(Bytes b) override {
    if (b.size() < 9) return Fail(ChainErrLength());
    auto check = tools::HmacMD5(s_->user.userKey, b.first(b.size() - 1));
    if (check[0] != b.back()) return Fail(ChainErrChecksum());
    auto hash = tools::HmacMD5(s_->base.Key, b.subspan(b.size() - 8, 7));
    random_server_.InitFromBin(hash);
    const size_t r = random_server_.Next() % 127;
    if (b.size() < r + 8) return Fail(ChainErrLength());
    auto rc4 = ChainRc4(s_->user.userKey, hash);
    if (!rc4) return Fail(rc4.error());
    Bytes data = b.first(b.size() - r - 8);
    rc4->XorKeyStream(data, data);
    return data;
  }

  Result<void> Encode(std::vector<uint8_t>& out, ConstBytes b) override {
    return Split(
        out, b, kChainPacketSize, *s_->base.Rand,
        [this](std::vector<uint8_t>& o, ConstBytes d) {
          const size_t start = o.size();
          if (!PackAuthData(o)) {
            o.resize(start);
            return false;
          }
          PackData(o, d);
          return true;
        },
        [this](std::vector<uint8_t>& o, ConstBytes d) { PackData(o, d); });
  }

  Result<void> EncodePacket(std::vector<uint8_t>& out, ConstBytes b) override {
    tools::Sources& rnd = *s_->base.Rand;
    uint8_t a[3];
    rnd.Fill(Bytes(a, 3));
    auto hash = tools::HmacMD5(s_->base.Key, ConstBytes(a, 3));
    random_client_.InitFromBin(hash);
    const size_t r = random_client_.Next() % 127;
    auto rc4 = ChainRc4(s_->user.userKey, hash);
    if (!rc4) return Fail(rc4.error());
    const size_t start = out.size();
    out.insert(out.end(), b.begin(), b.end());
    Bytes data(out.data() + start, b.size());
    rc4->XorKeyStream(data, data);
    rnd.Append(out, r);
    out.insert(out.end(), a, a + 3);
    for (size_t i = 0; i < 4; ++i) out.push_back(s_->user.userID[i] ^ hash[i]);
    auto check = tools::HmacMD5(s_->user.userKey, ConstBytes(out.data() + start, out.size() - start));
    out.push_back(check[0]);
    return {};
  }

  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override {
    return std::make_shared<protocol::PacketConn>(std::move(pc), std::make_shared<AuthChain>(s_));
  }

  net::ConnPtr StreamConn(net::ConnPtr c, std::vector<uint8_t> iv) override {
    auto p = std::make_shared<AuthChain>(s_);
    if (s_->variant_b) p->InitDataSize();
    return Connect(std::move(p), s_->counter, *s_->base.Rand, std::move(c), std::move(iv));
  }

 private:
  void InitDataSize() {
    random_server_.InitFromBin(s_->base.Key);
    auto fill = [this](std::vector<int64_t>& list, uint64_t count) {
      for (uint64_t i = 0; i < count; ++i)
        list.push_back(static_cast<int64_t>(random_server_.Next() % 2340 % 2040 % 1440));
      std::sort(list.begin(), list.end());
    };
    fill(sizes_, random_server_.Next() % 8 + 4);
    fill(sizes2_, random_server_.Next() % 16 + 8);
  }

  size_t RandLength(size_t n, const std::array<uint8_t, 16>& hash, tools::XorShift128Plus& g) {
    if (!s_->variant_b) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, n);
      return BandLength(n, g);
    }
    if (n >= 1440) return 0;
    if (sizes_.empty()) InitDataSize();  // an instance used without StreamConn
    g.InitFromBinAndLength(hash, n);
    const int64_t t = static_cast<int64_t>(n) + s_->base.Overhead;
    auto pick = [&](const std::vector<int64_t>& list, int64_t* out, size_t* q_out, size_t* f_out) {
      const size_t len = list.size();
      const size_t q = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), t) - list.begin());
      const size_t f = q + static_cast<size_t>(g.Next() % len);
      *q_out = q;
      *f_out = f;
      if (f < len) {
        *out = list[f] - t;
        return true;
      }
      return false;
    };
    int64_t v = 0;
    size_t q = 0, f = 0;
    if (pick(sizes_, &v, &q, &f)) return static_cast<size_t>(v);
    if (pick(sizes2_, &v, &q, &f)) return static_cast<size_t>(v);
    if (f < q + sizes2_.size() - 1) return 0;
    return BandLength(n, g);
  }

  Result<void> PackAuthData(std::vector<uint8_t>& out) {
    tools::Sources& rnd = *s_->base.Rand;
    std::vector<uint8_t> k1 = iv_;
    k1.insert(k1.end(), s_->base.Key.begin(), s_->base.Key.end());
    const size_t start = out.size();
    rnd.Append(out, 4);
    auto h = tools::HmacMD5(k1, ConstBytes(out.data() + start, 4));
    std::memcpy(last_client_.data(), h.data(), 16);
    auto enc = ChainRc4(s_->user.userKey, last_client_);
    if (!enc) return Fail(enc.error());
    encrypter_.emplace(*enc);
    decrypter_.emplace(*enc);
    out.insert(out.end(), last_client_.begin(), last_client_.begin() + 8);
    const size_t uid_at = out.size();
    for (size_t i = 0; i < 4; ++i) out.push_back(s_->user.userID[i] ^ last_client_[8 + i]);
    if (auto e = auth_.PutEncryptedData(out, s_->user.userKey, s_->salt,
                                        static_cast<uint16_t>(s_->base.Overhead), 0, rnd);
        !e)
      return Fail(e.error());
    auto hs = tools::HmacMD5(s_->user.userKey, ConstBytes(out.data() + uid_at, 20));
    std::memcpy(last_server_.data(), hs.data(), 16);
    out.insert(out.end(), last_server_.begin(), last_server_.begin() + 4);
    return {};
  }

  void PackData(std::vector<uint8_t>& out, ConstBytes d) {
    tools::Sources& rnd = *s_->base.Rand;
    const size_t start = out.size();
    std::vector<uint8_t> key = s_->user.userKey;
    tools::PutLE32(key, pack_id_++);
    tools::PutLE16(out, static_cast<uint16_t>(d.size() ^ tools::LE16(last_client_.data() + 14)));
    const size_t r = RandLength(d.size(), last_client_, random_client_);
    auto put_data = [&] {
      const size_t at = out.size();
      out.insert(out.end(), d.begin(), d.end());
      Bytes data(out.data() + at, d.size());
      encrypter_->XorKeyStream(data, data);
    };
    if (d.empty()) {
      rnd.Append(out, r);
    } else if (r < 1) {
      put_data();
    } else {
      const size_t p = RandStartPos(random_client_, r);
      rnd.Append(out, p);
      put_data();
      rnd.Append(out, r - p);
    }
    auto mac = tools::HmacMD5(key, ConstBytes(out.data() + start, out.size() - start));
    std::memcpy(last_client_.data(), mac.data(), 16);
    out.insert(out.end(), mac.begin(), mac.begin() + 2);
  }

  std::shared_ptr<ChainShared> s_;
  std::array<uint8_t, 16> last_client_{}, last_server_{};
  std::optional<crypto::Rc4> encrypter_, decrypter_;
  tools::XorShift128Plus random_client_, random_server_;
  std::vector<int64_t> sizes_, sizes2_;
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

ProtocolPtr NewChain(Base b, std::string salt, bool variant_b) {
  auto s = std::make_shared<ChainShared>();
  s->user = InitUserData(b, salt, nullptr);
  s->base = std::move(b);
  s->salt = std::move(salt);
  s->variant_b = variant_b;
  return std::make_shared<AuthChain>(std::move(s));
}

}  // namespace

namespace detail {
ProtocolPtr NewAuthChainA(Base b) { return NewChain(std::move(b), "auth_chain_a", false); }
ProtocolPtr NewAuthChainB(Base b) { return NewChain(std::move(b), "auth_chain_b", true); }
}  // namespace detail

}  // namespace zarvo::ssr::protocol
