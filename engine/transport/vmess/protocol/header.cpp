/*
 * Builds and reads the headers that open a VMess flow in each direction, working on byte buffers
 * and keeping no state between calls. On the sending side a plain header is encoded first and then
 * sealed, in the AEAD or the legacy form. On the receiving side the size functions answer 0 until
 * enough bytes have arrived, so a reader can grow its prefix and ask again before decoding. AEAD
 * forms open in two steps: the sealed length tells how many bytes to read next, then the sealed
 * header is opened with keys derived from the same inputs.
 */
#include "engine/transport/vmess/protocol/header.h"

#include <cstring>

#include "lib/crypto/aeads.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"

namespace zarvo::vmessproto {

namespace {

// Labels that start each KDF path. Length and header have separate labels for key and nonce, so no
// two seals within one message share either. Both ends must use the same bytes, so changing a
// letter breaks every peer.
constexpr std::string_view kHeaderLengthKey = "VMess Header AEAD Key_Length";
constexpr std::string_view kHeaderLengthIV = "VMess Header AEAD Nonce_Length";
constexpr std::string_view kHeaderKey = "VMess Header AEAD Key";
constexpr std::string_view kHeaderIV = "VMess Header AEAD Nonce";
constexpr std::string_view kResponseLengthKey = "AEAD Resp Header Len Key";
constexpr std::string_view kResponseLengthIV = "AEAD Resp Header Len IV";
constexpr std::string_view kResponseKey = "AEAD Resp Header Key";
constexpr std::string_view kResponseIV = "AEAD Resp Header IV";
// Hashed as text by AlterIDs, dashes included, not as the 16 bytes the digits would decode to.
constexpr std::string_view kAlterIDSuffix = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterIDRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

constexpr uint8_t kAddrIPv4 = 1, kAddrName = 2, kAddrIPv6 = 3;
// version, iv, key, response auth, option, padding|security, reserved, command
constexpr size_t kFixedPart = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads four bytes big-endian, undoing PutU32. The caller must make sure that four bytes are
// there.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The time as eight big-endian bytes: 258 becomes 0 0 0 0 0 0 1 2. The cast to unsigned keeps the
// shifts plain for a negative time as well.
std::array<uint8_t, 8> TimeBytes(int64_t t) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(t) >> (56 - 8 * i));
  return b;
}

// The first 12 of the KDF's 32 bytes, the nonce length that GCM takes here.
std::array<uint8_t, 12> Nonce12(ConstBytes key, std::initializer_list<ConstBytes> path) {
  auto full = KDF(key, path);
  std::array<uint8_t, 12> n;
  std::memcpy(n.data(), full.data(), n.size());
  return n;
}

std::unique_ptr<crypto::Aead> Gcm(const Key16& key) { return std::move(*crypto::NewAesGcm(key)); }

}  // namespace

// Built on first use and shared afterwards, so it does not depend on the order in which static
// objects are initialised. The other errors below work the same way.
const Error& ErrChecksum() {
  static const Error e("vmess: invalid request header checksum");
  return e;
}
const Error& ErrBadHeader() {
  static const Error e("vmess: invalid request header");
  return e;
}
const Error& ErrBadResponse() {
  static const Error e("vmess: invalid response header");
  return e;
}
const Error& ErrUnsupportedSecurity() {
  static const Error e("vmess: unsupported security type");
  return e;
}

RandomSource SystemRandom() {
  return [](Bytes out) {
    // The system source does not fail on the platforms we run on; should it,
    // the bytes stay zero and the peer refuses the flow.
    (void)crypto::RandomFill(out);
  };
}

Result<void> AppendAddress(std::vector<uint8_t>& out, const netip::Destination& d) {
  if (d.IsIP()) {
    PutU16(out, d.port());
    netip::Addr a = d.addr().Unmap();
    if (a.Is4()) {
      out.push_back(kAddrIPv4);
      auto b = a.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(kAddrIPv6);
      auto b = a.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
    return {};
  }
  // The length travels in a single byte, hence the limit of 255.
  if (d.IsName() && d.name().size() <= 255) {
    PutU16(out, d.port());
    out.push_back(kAddrName);
    out.push_back(static_cast<uint8_t>(d.name().size()));
    out.insert(out.end(), d.name().begin(), d.name().end());
    return {};
  }
  return Fail(Error("vmess: invalid destination address"));
}

// The answer is the full size wanted and may be larger than in, so callers compare the two. An
// 11-byte name gives 4 + 11 = 15 as soon as its length byte has arrived. The type sits behind the
// two port bytes, which is why fewer than three bytes tell nothing.
Result<size_t> AddressSize(ConstBytes in) {
  if (in.size() < 3) return 0;
  switch (in[2]) {
    case kAddrIPv4:
      return 3 + 4;
    case kAddrIPv6:
      return 3 + 16;
    case kAddrName:
      if (in.size() < 4) return 0;
      // A name without characters is refused here, so ParseAddress never builds an empty one.
      if (in[3] == 0) return Fail(ErrBadHeader());
      return 4 + size_t(in[3]);
    default:
      return Fail(ErrBadHeader());
  }
}

Result<netip::Destination> ParseAddress(ConstBytes in) {
  auto n = AddressSize(in);
  if (!n) return Fail(n.error());
  // Every copy below relies on this exact match: once it holds, the bytes for the type are all
  // present and nothing trails them.
  if (*n == 0 || *n != in.size()) return Fail(ErrBadHeader());
  const uint16_t port = static_cast<uint16_t>(in[0] << 8 | in[1]);
  if (in[2] == kAddrIPv4) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), in.data() + 3, 4);
    return netip::Destination(netip::Addr::V4(b), port);
  }
  if (in[2] == kAddrIPv6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), in.data() + 3, 16);
    return netip::Destination(netip::Addr::V6(b), port);
  }
  return netip::Destination::Name(std::string(reinterpret_cast<const char*>(in.data() + 4), in[3]), port);
}

Result<std::vector<uint8_t>> EncodeRequestHeader(const RequestHeader& h) {
  std::vector<uint8_t> out;
  // The longest header is 38 + 259 + 15 + 4 = 316 bytes, so this one allocation of 318 is enough
  // for each of them.
  out.reserve(kFixedPart + 4 + 256 + 16 + 4);
  out.push_back(h.version);
  out.insert(out.end(), h.body_iv.begin(), h.body_iv.end());
  out.insert(out.end(), h.body_key.begin(), h.body_key.end());
  out.push_back(h.response_auth);
  out.push_back(h.option);
  // The padding length shares a byte with the security number and has only the upper four bits, so
  // longer padding is cut to 15. Five bytes of padding with security 3 make 0x53.
  const size_t pad = std::min<size_t>(h.padding.size(), 15);
  out.push_back(static_cast<uint8_t>(pad << 4 | (h.security & 0x0f)));
  out.push_back(0);
  out.push_back(h.command);
  if (h.command != kCommandMux) {
    if (auto a = AppendAddress(out, h.destination); !a) return Fail(a.error());
  }
  out.insert(out.end(), h.padding.begin(), h.padding.begin() + static_cast<ptrdiff_t>(pad));
  // The checksum is computed before PutU32 appends it, so it covers everything ahead of itself,
  // padding included.
  PutU32(out, Fnv1a32(out));
  return out;
}

Result<size_t> RequestHeaderSize(ConstBytes in) {
  if (in.size() < kFixedPart) return 0;
  // Offset 35 follows version, IV, key, response auth and option (1 + 16 + 16 + 1 + 1). Byte 36 is
  // reserved and byte 37 is the command.
  const size_t pad = in[35] >> 4;
  const uint8_t command = in[37];
  size_t n = kFixedPart;
  if (command != kCommandMux) {
    auto a = AddressSize(in.subspan(n));
    if (!a) return Fail(a.error());
    if (*a == 0) return 0;
    n += *a;
  }
  // An IPv4 request with five bytes of padding gives 38 + 7 + 5 + 4 = 54. The total may exceed
  // what has been read so far.
  return n + pad + 4;
}

Result<RequestHeader> DecodeRequestHeader(ConstBytes in) {
  auto size = RequestHeaderSize(in);
  if (!size) return Fail(size.error());
  // From here on the fixed offsets, the address and the padding all lie within in, so the code
  // below reads them without further bounds checks.
  if (*size == 0 || *size != in.size()) return Fail(ErrBadHeader());
  // Checked before any field is taken over. The version, option, security and command values are
  // then copied as they came; judging them is left to the caller.
  if (Fnv1a32(in.first(in.size() - 4)) != GetU32(in.data() + in.size() - 4)) return Fail(ErrChecksum());
  RequestHeader h;
  h.version = in[0];
  std::memcpy(h.body_iv.data(), in.data() + 1, 16);
  std::memcpy(h.body_key.data(), in.data() + 17, 16);
  h.response_auth = in[33];
  h.option = in[34];
  h.security = in[35] & 0x0f;
  h.command = in[37];
  size_t at = kFixedPart;
  if (h.command != kCommandMux) {
    // Can be dereferenced unchecked: RequestHeaderSize has already accepted this same address.
    const size_t n = *AddressSize(in.subspan(at));
    auto d = ParseAddress(in.subspan(at, n));
    if (!d) return Fail(d.error());
    h.destination = std::move(*d);
    at += n;
  }
  const size_t pad = in[35] >> 4;
  h.padding.assign(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + pad));
  return h;
}

// The auth ID and nonce are drawn anew for each call and feed all four derivations, so sealing the
// same header twice gives different keys. The length field has two bytes, so header must not
// exceed 65535 bytes.
std::vector<uint8_t> SealAEADHeader(const Key16& cmd_key, ConstBytes header, int64_t unix_seconds,
                                    const RandomSource& random) {
  uint8_t rnd[4];
  random(rnd);
  const Key16 auth_id = CreateAuthID(cmd_key, unix_seconds, GetU32(rnd));
  std::array<uint8_t, 8> nonce;
  random(nonce);

  std::vector<uint8_t> out(kAEADFixedSize + header.size() + 16);
  std::memcpy(out.data(), auth_id.data(), 16);
  const uint8_t len[2] = {static_cast<uint8_t>(header.size() >> 8), static_cast<uint8_t>(header.size())};
  auto lk = KDF16(cmd_key, {AsBytes(kHeaderLengthKey), auth_id, nonce});
  auto ln = Nonce12(cmd_key, {AsBytes(kHeaderLengthIV), auth_id, nonce});
  // Two length bytes plus a 16-byte tag fill 18 bytes. The auth ID goes in as associated data, so
  // a length or header moved behind another auth ID fails to open.
  Gcm(lk)->Seal(Bytes(out.data() + 16, 18), ln, len, auth_id);
  // The nonce goes out unencrypted because the receiver needs it to derive the keys for both
  // sealed parts.
  std::memcpy(out.data() + 34, nonce.data(), 8);
  auto hk = KDF16(cmd_key, {AsBytes(kHeaderKey), auth_id, nonce});
  auto hn = Nonce12(cmd_key, {AsBytes(kHeaderIV), auth_id, nonce});
  Gcm(hk)->Seal(Bytes(out.data() + kAEADFixedSize, header.size() + 16), hn, header, auth_id);
  return out;
}

Result<size_t> OpenAEADHeaderLength(const Key16& cmd_key, ConstBytes fixed) {
  if (fixed.size() < kAEADFixedSize) return Fail(ErrBadHeader());
  ConstBytes auth_id = fixed.first(16), sealed = fixed.subspan(16, 18), nonce = fixed.subspan(34, 8);
  auto lk = KDF16(cmd_key, {AsBytes(kHeaderLengthKey), auth_id, nonce});
  auto ln = Nonce12(cmd_key, {AsBytes(kHeaderLengthIV), auth_id, nonce});
  uint8_t len[2];
  if (auto r = Gcm(lk)->Open(len, ln, sealed, auth_id); !r) return Fail(r.error());
  // Adds the tag to the plain length: a 54-byte header is announced as 00 36 and gives 70, the
  // number of bytes to read for OpenAEADHeader.
  return size_t(len[0] << 8 | len[1]) + 16;
}

Result<std::vector<uint8_t>> OpenAEADHeader(const Key16& cmd_key, ConstBytes fixed, ConstBytes sealed) {
  // The lower bound on sealed keeps the size - 16 below from wrapping around.
  if (fixed.size() < kAEADFixedSize || sealed.size() < 16) return Fail(ErrBadHeader());
  ConstBytes auth_id = fixed.first(16), nonce = fixed.subspan(34, 8);
  auto hk = KDF16(cmd_key, {AsBytes(kHeaderKey), auth_id, nonce});
  auto hn = Nonce12(cmd_key, {AsBytes(kHeaderIV), auth_id, nonce});
  std::vector<uint8_t> out(sealed.size() - 16);
  if (auto r = Gcm(hk)->Open(out, hn, sealed, auth_id); !r) return Fail(r.error());
  return out;
}

// The time itself is not sent, so a receiver can recognise this value only by computing it for the
// same id and the same second. HMAC-MD5 yields exactly 16 bytes, so nothing is cut off.
Key16 LegacyAuth(const Key16& id, int64_t unix_seconds) {
  auto t = TimeBytes(unix_seconds);
  auto mac = crypto::Hmac(crypto::Digest::MD5, id, t);
  Key16 out;
  std::memcpy(out.data(), mac.data(), out.size());
  return out;
}

// MD5 over the eight time bytes repeated four times, 32 bytes in all.
Key16 LegacyHeaderIV(int64_t unix_seconds) {
  auto t = TimeBytes(unix_seconds);
  std::vector<uint8_t> in;
  for (int i = 0; i < 4; ++i) in.insert(in.end(), t.begin(), t.end());
  return Md5(in);
}

std::vector<uint8_t> SealLegacyHeader(const Key16& id, const Key16& cmd_key, ConstBytes header,
                                      int64_t unix_seconds) {
  Key16 auth = LegacyAuth(id, unix_seconds);
  // The authentication, then the header, in a buffer of their size.
  std::vector<uint8_t> out(auth.size() + header.size());
  std::copy(auth.begin(), auth.end(), out.begin());
  std::copy(header.begin(), header.end(), out.begin() + auth.size());
  // Encryption starts behind the authentication, which stays readable. Both come from the same
  // second, so a receiver that matched the authentication knows the time for the IV.
  AesCfb(cmd_key, LegacyHeaderIV(unix_seconds), true).Apply(Bytes(out.data() + 16, header.size()));
  return out;
}

// A chain: each id is hashed from the one before it, so the first ids stay the same when count
// grows. A count of zero or less gives none.
std::vector<Key16> AlterIDs(const Key16& id, int count) {
  std::vector<Key16> out;
  Key16 prev = id;
  for (int i = 0; i < count; ++i) {
    std::vector<uint8_t> in(prev.begin(), prev.end());
    in.insert(in.end(), kAlterIDSuffix.begin(), kAlterIDSuffix.end());
    Key16 next = Md5(in);
    // Two equal neighbours would stop the chain from moving on, so the input is lengthened until
    // the hash differs.
    while (next == prev) {
      in.insert(in.end(), kAlterIDRetry.begin(), kAlterIDRetry.end());
      next = Md5(in);
    }
    out.push_back(next);
    prev = next;
  }
  return out;
}

Key16 ResponseKey(const Key16& request, bool aead) {
  if (!aead) return Md5(request);
  auto h = Sha256(request);
  Key16 out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

std::vector<uint8_t> EncodeResponseHeader(const ResponseHeader& h) {
  // Four fixed bytes, then at most 255 of the command's data.
  const size_t n = std::min<size_t>(h.command_data.size(), 255);
  std::vector<uint8_t> out(4 + n);
  out[0] = h.response_auth;
  out[1] = h.option;
  out[2] = h.command;
  out[3] = static_cast<uint8_t>(n);
  std::copy(h.command_data.begin(), h.command_data.begin() + n, out.begin() + 4);
  return out;
}

Result<ResponseHeader> DecodeResponseHeader(ConstBytes in) {
  // The size is tested first so that in[3] exists. Four bytes ending in 0 are the shortest valid
  // header, one without command data.
  if (in.size() < 4 || in.size() != 4u + in[3]) return Fail(ErrBadResponse());
  ResponseHeader h;
  h.response_auth = in[0];
  h.option = in[1];
  h.command = in[2];
  h.command_data.assign(in.begin() + 4, in.end());
  return h;
}

// Keys and nonces depend only on resp_key and resp_iv, with nothing random mixed in, so one such
// pair must seal only one response. The two length bytes limit plain to 65535.
std::vector<uint8_t> SealAEADResponse(const Key16& resp_key, const Key16& resp_iv, ConstBytes plain) {
  std::vector<uint8_t> out(kAEADResponseLengthSize + plain.size() + 16);
  const uint8_t len[2] = {static_cast<uint8_t>(plain.size() >> 8), static_cast<uint8_t>(plain.size())};
  Gcm(KDF16(resp_key, {AsBytes(kResponseLengthKey)}))
      ->Seal(Bytes(out.data(), 18), Nonce12(resp_iv, {AsBytes(kResponseLengthIV)}), len, {});
  Gcm(KDF16(resp_key, {AsBytes(kResponseKey)}))
      ->Seal(Bytes(out.data() + 18, plain.size() + 16), Nonce12(resp_iv, {AsBytes(kResponseIV)}), plain, {});
  return out;
}

Result<size_t> OpenAEADResponseLength(const Key16& resp_key, const Key16& resp_iv, ConstBytes sealed_length) {
  if (sealed_length.size() != kAEADResponseLengthSize) return Fail(ErrBadResponse());
  uint8_t len[2];
  auto r = Gcm(KDF16(resp_key, {AsBytes(kResponseLengthKey)}))
               ->Open(len, Nonce12(resp_iv, {AsBytes(kResponseLengthIV)}), sealed_length, {});
  if (!r) return Fail(r.error());
  return size_t(len[0] << 8 | len[1]) + 16;
}

Result<ResponseHeader> OpenAEADResponse(const Key16& resp_key, const Key16& resp_iv, ConstBytes sealed) {
  // Anything shorter than a tag is refused before the subtraction below could wrap.
  if (sealed.size() < 16) return Fail(ErrBadResponse());
  std::vector<uint8_t> plain(sealed.size() - 16);
  auto r = Gcm(KDF16(resp_key, {AsBytes(kResponseKey)}))
               ->Open(plain, Nonce12(resp_iv, {AsBytes(kResponseIV)}), sealed, {});
  if (!r) return Fail(r.error());
  return DecodeResponseHeader(plain);
}

}  // namespace zarvo::vmessproto
