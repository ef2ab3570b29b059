/*
 * Turns a user id and security name into keys, and wraps caller-opened streams as VMess requests.
 * Each dial goes through NewConn, which draws fresh body keys, derives the settings of both
 * directions and seals the header as a prefix that BodyConn sends ahead of its first write. The
 * early forms stop there, while the others push the prefix out with an empty write. The client
 * itself keeps no per-flow data.
 */
#include "engine/transport/vmess/protocol/client.h"

#include "engine/common/utils/utils.h"
#include "engine/transport/vmess/protocol/conn.h"

namespace zarvo::vmessproto {

namespace {

bool HasAesInstructions() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes");
#else
  // Off x86 nothing is probed, so "auto" resolves to AES-128-GCM there.
  return true;
#endif
}

// The legacy header's time is blurred by up to 30 s either way.
constexpr int kLegacyTimeSpread = 30;

}  // namespace

const Error& ErrResponseMismatch() {
  static const Error e("vmess: unexpected response header");
  return e;
}

Result<Security> ParseSecurity(std::string_view name) {
  if (name == "auto") return HasAesInstructions() ? Security::kAes128Gcm : Security::kChacha20Poly1305;
  if (name == "none") return Security::kNone;
  if (name == "zero") return Security::kZero;
  if (name == "aes-128-cfb") return Security::kLegacy;
  if (name == "aes-128-gcm") return Security::kAes128Gcm;
  if (name == "chacha20-poly1305") return Security::kChacha20Poly1305;
  return Fail(
      Error::Wrapping("vmess: unsupported security type: " + std::string(name), {ErrUnsupportedSecurity()}));
}

Client::Client(const Key16& id, Security security, bool zero, int alter_id, ClientOptions o)
    : id_(id),
      cmd_key_(CmdKey(id)),
      security_(security),
      zero_(zero),
      alter_ids_(AlterIDs(id, std::max(alter_id, 0))),
      options_(std::move(o)) {
  // Filling the defaults here lets NewConn call both functions without testing them.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.random) options_.random = SystemRandom();
}

Result<ClientPtr> Client::New(std::string_view user_id, std::string_view security, int alter_id,
                              ClientOptions options) {
  auto s = ParseSecurity(security);
  if (!s) return Fail(s.error());
  // Remembered separately because the wire value becomes kNone, and NewConn still has to tell
  // "zero" from "none".
  const bool zero = *s == Security::kZero;
  const Security wire = zero ? Security::kNone : *s;
  utils::UUID id = utils::UUIDMap(user_id);
  Key16 key;
  std::copy(id.bytes.begin(), id.bytes.end(), key.begin());
  return std::make_shared<const Client>(key, wire, zero, alter_id, std::move(options));
}

net::ConnPtr Client::NewConn(net::ConnPtr c, uint8_t command, const netip::Destination& dst) const {
  const RandomSource& random = options_.random;
  RequestHeader h;
  random(h.body_iv);
  random(h.body_key);
  uint8_t b[2];
  random(b);
  h.response_auth = b[0];
  // Gives 0 to 15 bytes of header padding: a random byte of 37 gives 5.
  h.padding.resize(b[1] % 16);
  random(h.padding);
  h.security = static_cast<uint8_t>(security_);
  h.command = command;
  h.destination = dst;
  // "zero" is the bare stream for TCP; datagrams keep their chunks.
  const bool chunked = !(zero_ && command == kCommandTCP);
  if (chunked) h.option |= kOptionChunkStream;
  // A legacy body needs no mask, since its cipher already covers the length bytes.
  if (chunked && security_ != Security::kLegacy) h.option |= kOptionChunkMasking;
  // For kLegacy the bit still goes into the header, but the body state ignores it and keeps plain
  // 2-byte lengths.
  if (options_.authenticated_length && chunked) h.option |= kOptionAuthenticatedLength;
  // Padding needs the masking stream, and the authenticated length has none.
  if (options_.global_padding && (h.option & kOptionChunkMasking) && !(h.option & kOptionAuthenticatedLength))
    h.option |= kOptionGlobalPadding;

  const bool aead = alter_ids_.empty();
  ConnSetup s;
  s.client = true;
  s.packet = command == kCommandUDP;
  s.response_auth = h.response_auth;
  s.response = aead ? ResponseForm::kAEAD : ResponseForm::kLegacy;
  s.write = BodyParams{security_, h.option, h.body_key, h.body_iv, false, s.packet};
  // The response uses keys derived from the request's. The cipher is marked as outside only when
  // both header and body are legacy: BodyConn then deciphers them as one stream, and a second pass
  // in the reader would garble the body.
  s.read = BodyParams{security_,
                      h.option,
                      ResponseKey(h.body_key, aead),
                      ResponseKey(h.body_iv, aead),
                      !aead && security_ == Security::kLegacy,
                      s.packet};

  auto plain = EncodeRequestHeader(h);
  if (plain) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(options_.now().time_since_epoch()).count();
    if (aead) {
      s.prefix = SealAEADHeader(cmd_key_, *plain, now, random);
    } else {
      uint8_t r[2];
      random(r);
      // The remainder of 61 covers 0 to 60, so the shift runs from -30 to +30: a byte of 200
      // leaves 17 and gives now - 13.
      const int64_t t = now + (int64_t(r[0]) % (2 * kLegacyTimeSpread + 1)) - kLegacyTimeSpread;
      // The second random byte picks which of the alter ids this request is sent under.
      s.prefix = SealLegacyHeader(alter_ids_[r[1] % alter_ids_.size()], cmd_key_, *plain, t);
    }
  }
  // A destination without a wire form leaves the request empty: the server
  // then refuses the flow, as it would a wrong one.
  return std::make_shared<BodyConn>(std::move(c), std::move(s));
}

namespace {
Task<Result<net::ConnPtr>> SendNow(net::ConnPtr c) {
  // BodyConn::Write sends a pending prefix even when given no payload, and adds no chunk, so the
  // stream is not ended by this.
  auto w = co_await c->Write({});
  if (!w) co_return Fail(w.error());
  co_return c;
}
}  // namespace

Task<Result<net::ConnPtr>> Client::DialNow(net::ConnPtr c, uint8_t command, netip::Destination dst) const {
  // A trial encoding, its result discarded, so that a bad address is reported before anything is
  // written. Mux requests are exempt because they are dialled with an empty destination.
  if (command != kCommandMux && !EncodeRequestHeader(RequestHeader{.destination = dst}))
    co_return Fail(Error("vmess: invalid destination address"));
  net::ConnPtr conn = NewConn(std::move(c), command, dst);
  auto r = co_await SendNow(std::move(conn));
  co_return r;
}

Task<Result<net::ConnPtr>> Client::DialConn(net::ConnPtr c, netip::Destination dst) const {
  return DialNow(std::move(c), kCommandTCP, std::move(dst));
}
// Nothing is written yet, and an address that cannot be encoded is not reported here, unlike in
// DialConn.
net::ConnPtr Client::DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const {
  return NewConn(std::move(c), kCommandTCP, dst);
}
Task<Result<net::ConnPtr>> Client::DialPacketConn(net::ConnPtr c, netip::Destination dst) const {
  return DialNow(std::move(c), kCommandUDP, std::move(dst));
}
net::ConnPtr Client::DialEarlyPacketConn(net::ConnPtr c, const netip::Destination& dst) const {
  return NewConn(std::move(c), kCommandUDP, dst);
}
Task<Result<net::ConnPtr>> Client::DialMuxConn(net::ConnPtr c) const {
  return DialNow(std::move(c), kCommandMux, {});
}
net::ConnPtr Client::DialEarlyMuxConn(net::ConnPtr c) const { return NewConn(std::move(c), kCommandMux, {}); }

}  // namespace zarvo::vmessproto
