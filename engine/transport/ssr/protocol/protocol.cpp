/*
 * Looks a plugin up by name, builds it, and carries stream and datagram traffic through it. Conn
 * gathers raw bytes in under_, lets the plugin move plaintext to decoded_, and serves reads from
 * there; writes are encoded into one buffer and sent at once. PacketConn does the same per
 * datagram, without buffering between calls. The rest are building blocks for the plugins:
 * connection identities from a locked counter, the user identity from the parameter string, the
 * size of the first packet and the padding format.
 */
#include "engine/transport/ssr/protocol/protocol.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "engine/log/log.h"
#include "engine/transport/ssr/protocol/internal.h"

namespace zarvo::ssr::protocol {

namespace {

struct Row {
  int overhead;
  ProtocolPtr (*make)(Base);
};

// The transparent comparator lets find take a string_view without building a string. The table is
// a function-local static, so it is built on first use and its initialisation is thread-safe.
const std::map<std::string, Row, std::less<>>& Registry() {
  static const std::map<std::string, Row, std::less<>> rows = {
      {"origin", {0, detail::NewOrigin}},
      {"auth_sha1_v4", {7, detail::NewAuthSHA1V4}},
      {"auth_aes128_md5", {9, detail::NewAuthAES128MD5}},
      {"auth_aes128_sha1", {9, detail::NewAuthAES128SHA1}},
      {"auth_chain_a", {4, detail::NewAuthChainA}},
      {"auth_chain_b", {4, detail::NewAuthChainB}},
  };
  return rows;
}

// "origin": no framing at all.
class Origin final : public Protocol, public std::enable_shared_from_this<Origin> {
 public:
  Result<void> Decode(ByteQueue& decoded, ByteQueue& under) override {
    under.MoveTo(decoded);
    return {};
  }
  Result<Bytes> DecodePacket(Bytes b) override { return b; }
  Result<void> Encode(std::vector<uint8_t>& out, ConstBytes b) override {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  }
  Result<void> EncodePacket(std::vector<uint8_t>& out, ConstBytes b) override { return Encode(out, b); }
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::vector<uint8_t>) override { return c; }
};

constexpr size_t kReadSize = 32768;

}  // namespace

namespace detail {
ProtocolPtr NewOrigin(Base) { return std::make_shared<Origin>(); }
}  // namespace detail

int RegisteredOverhead(std::string_view name) {
  auto it = Registry().find(name);
  return it == Registry().end() ? -1 : it->second.overhead;
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base b) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return Fail(Error("protocol " + std::string(name) + " not supported"));
  // b is this call's own copy, so the caller's Overhead stays as it was. A passed 5 becomes 14 for
  // auth_aes128_md5.
  b.Overhead += it->second.overhead;
  if (!b.Rand) b.Rand = tools::SystemSources(nullptr);
  return it->second.make(std::move(b));
}

Task<Result<size_t>> Conn::Read(Bytes b) {
  if (b.empty()) co_return 0;
  for (;;) {
    // Plaintext left from an earlier decode goes out before the connection below is read again, so
    // a small b loses nothing.
    if (!decoded_.empty()) co_return decoded_.Take(b);
    if (rbuf_.empty()) rbuf_.resize(kReadSize);
    auto n = co_await conn_->Read(rbuf_);
    if (!n) co_return Fail(n.error());
    under_.Append(ConstBytes(rbuf_.data(), *n));
    if (auto d = p_->Decode(decoded_, under_); !d) {
      // The flow ends here, and a relay says nothing of a read error: the
      // refused packet leaves its line.
      log::Warnln("[SSR] %s refused a packet: %s", conn_->RemoteAddr().ToString(), d.error().Text());
      co_return Fail(d.error());
    }
    // An incomplete packet leaves nothing to hand out: read on.
  }
}

Task<Result<size_t>> Conn::Write(ConstBytes b) {
  std::vector<uint8_t> out;
  if (auto e = p_->Encode(out, b); !e) co_return Fail(e.error());
  if (!out.empty()) {
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
  }
  // The count is that of the caller's plaintext, not of the longer framed output.
  co_return b.size();
}

Task<Result<net::Datagram>> PacketConn::ReadFrom(Bytes buf) {
  auto d = co_await pc_->ReadFrom(buf);
  if (!d) co_return Fail(d.error());
  auto p = p_->DecodePacket(Bytes(buf.data(), d->size));
  // A refused datagram leaves the association usable.
  if (!p) co_return Fail(net::BadDatagram(p.error()));
  // The payload is a view into buf and may start past its front, so source and target can overlap;
  // memcpy would not do here.
  std::memmove(buf.data(), p->data(), p->size());
  co_return net::Datagram{p->size(), std::move(d->from)};
}

Task<Result<size_t>> PacketConn::WriteTo(ConstBytes buf, netip::Destination to) {
  std::vector<uint8_t> out;
  if (auto e = p_->EncodePacket(out, buf); !e) co_return Fail(e.error());
  auto w = co_await pc_->WriteTo(out, std::move(to));
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

void AuthData::PutAuthData(std::vector<uint8_t>& out, tools::Sources& src) const {
  tools::PutLE32(out, static_cast<uint32_t>(src.Now()));
  out.insert(out.end(), clientID.begin(), clientID.end());
  tools::PutLE32(out, connectionID);
}

Result<void> AuthData::PutEncryptedData(std::vector<uint8_t>& out, ConstBytes userKey, std::string_view salt,
                                        uint16_t p0, uint16_t p1, tools::Sources& src) const {
  std::vector<uint8_t> block;
  block.reserve(16);
  // The identity's 12 bytes and the two 16-bit values fill exactly one 16-byte AES block. out is
  // touched only after encryption succeeds.
  PutAuthData(block, src);
  tools::PutLE16(block, p0);
  tools::PutLE16(block, p1);
  const std::string password = tools::Base64(userKey) + std::string(salt);
  const std::vector<uint8_t> key = tools::Kdf(password, 16);
  auto enc = tools::Aes128Block(key, block);
  if (!enc) {
    log::Warnln("New cipher error: " + enc.error().Text());
    return Fail(enc.error());
  }
  out.insert(out.end(), enc->begin(), enc->end());
  return {};
}

AuthData AuthCounter::Next(tools::Sources& src) {
  std::lock_guard lk(mu_);
  // An id of 0 means not yet seeded. The start is cut to 24 bits and incremented before use, so
  // the first id lies between 1 and 0x1000000 and 0 is not handed out.
  if (cur_.connectionID == 0 || cur_.connectionID > 0xFF000000u) {
    src.Fill(Bytes(cur_.clientID.data(), cur_.clientID.size()));
    cur_.connectionID = static_cast<uint32_t>(src.Uint64() >> 32) & 0xFFFFFFu;
  }
  ++cur_.connectionID;
  return cur_;
}

UserData InitUserData(const Base& b, std::string_view name, std::vector<uint8_t> (*digest)(ConstBytes)) {
  UserData u;
  const size_t colon = b.Param.find(':');
  if (colon != std::string::npos) {
    std::string_view id = std::string_view(b.Param).substr(0, colon);
    std::string_view rest = std::string_view(b.Param).substr(colon + 1);
    std::string_view pass = rest.substr(0, rest.find(':'));
    uint32_t uid = 0;
    auto [ptr, ec] = std::from_chars(id.data(), id.data() + id.size(), uid);
    // The whole part before the colon must parse: "12ab" stops early, and a number above 32 bits
    // reports a range error. Both fall back to the default identity below.
    if (id.empty() || ec != std::errc() || ptr != id.data() + id.size()) {
      log::Warnln("Wrong protocol-param for " + std::string(name) + ", only digits are expected before ':'");
    } else {
      for (int i = 0; i < 4; ++i) u.userID[static_cast<size_t>(i)] = static_cast<uint8_t>(uid >> (8 * i));
      ConstBytes raw(reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
      u.userKey = digest ? digest(raw) : std::vector<uint8_t>(raw.begin(), raw.end());
    }
  }
  // Reached without a colon, after a bad id, or with an empty password taken raw. The id is then
  // random even if one was parsed.
  if (u.userKey.empty()) {
    u.userKey = b.Key;
    b.Rand->Fill(Bytes(u.userID.data(), u.userID.size()));
  }
  return u;
}

size_t GetHeadSize(ConstBytes b, size_t def) {
  if (b.size() < 2) return def;
  // Only the low three bits select the address type, so 0x11 counts as 1. The sizes are type,
  // address and port: 1 + 4 + 2 for IPv4, 1 + 16 + 2 for IPv6, and 4 plus the name length for a
  // domain.
  switch (b[0] & 7) {
    case 1:
      return 7;
    case 4:
      return 19;
    case 3:
      return 4 + b[1];
    default:
      return def;
  }
}

size_t GetDataLength(ConstBytes b, tools::Sources& src) {
  // Up to 31 bytes beyond the address join the first packet, capped by the write. A 10-byte domain
  // with a draw of 31 gives 14 + 31 = 45.
  return std::min(b.size(), GetHeadSize(b, 30) + static_cast<size_t>(src.Intn(32)));
}

void PackRandData(std::vector<uint8_t>& out, size_t r, bool big_endian, tools::Sources& src) {
  if (r > 127) {
    out.push_back(0xFF);
    // The value includes the three header bytes, as r + 1 includes the single one, so a reader can
    // skip header and padding in one step.
    const auto v = static_cast<uint16_t>(r + 3);
    if (big_endian) {
      tools::PutBE16(out, v);
    } else {
      tools::PutLE16(out, v);
    }
  } else {
    out.push_back(static_cast<uint8_t>(r + 1));
  }
  src.Append(out, r);
}

}  // namespace zarvo::ssr::protocol
