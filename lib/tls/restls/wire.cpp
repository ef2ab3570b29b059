#include "lib/tls/restls/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/crypto/blake3.h"
#include "lib/crypto/random.h"

namespace zarvo::tlsengine::restls {

namespace {

ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// server_random ‖ label ‖ counter: what every record hash starts with.
void Prefix(crypto::Blake3& h, const RecordKeys& k, uint64_t counter) {
  uint8_t c[8];
  PutBe64(counter, c);
  h.Update(ConstBytes(k.server_random));
  h.Update(AsBytes(k.label));
  h.Update(ConstBytes(c, 8));
}

std::array<uint8_t, kMaskLen> Mask(const RecordKeys& k, uint64_t counter, ConstBytes body) {
  auto h = crypto::Blake3::Keyed(k.key);
  Prefix(h, k, counter);
  h.Update(body.first(std::min<size_t>(32, body.size())));
  auto d = h.Sum();
  std::array<uint8_t, kMaskLen> m;
  std::memcpy(m.data(), d.data(), kMaskLen);
  return m;
}

// The tag over prefix ‖ F ‖ header (with the nonce) ‖ masked ‖ body.
std::array<uint8_t, kTagLen> Tag(const RecordKeys& k, uint64_t counter, ConstBytes finished, ConstBytes hdr,
                                 ConstBytes masked, ConstBytes body) {
  auto h = crypto::Blake3::Keyed(k.key);
  Prefix(h, k, counter);
  h.Update(finished);
  h.Update(hdr);
  h.Update(masked);
  h.Update(body);
  auto d = h.Sum();
  std::array<uint8_t, kTagLen> t;
  std::memcpy(t.data(), d.data(), kTagLen);
  return t;
}

bool ConstantTimeEqual(ConstBytes a, ConstBytes b) {
  if (a.size() != b.size()) return false;
  uint8_t d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= a[i] ^ b[i];
  return d == 0;
}

Error Bad(const char* what) { return Error(std::string("restls: ") + what); }

}  // namespace

void PutBe64(uint64_t v, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

RandomSource SystemRandom() {
  return [](Bytes b) {
    // The system source does not fail on this platform; should it, the
    // bytes must still not be predictable, so the process stops.
    if (!crypto::RandomFill(b)) std::abort();
  };
}

uint32_t Uniform(const RandomSource& rand, uint32_t n) {
  if (n <= 1) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = (uint64_t{1} << 32) - ((uint64_t{1} << 32) % n);
  for (;;) {
    uint8_t b[4];
    rand(b);
    uint64_t v = uint64_t{b[0]} << 24 | uint64_t{b[1]} << 16 | uint64_t{b[2]} << 8 | b[3];
    if (v < limit) return static_cast<uint32_t>(v % n);
  }
}

Key DeriveKey(std::string_view password) {
  Key k;
  crypto::Blake3DeriveKey("restls-traffic-key", AsBytes(password), k);
  return k;
}

std::array<uint8_t, 32> KeyedHash(const Key& key, std::initializer_list<ConstBytes> parts) {
  auto h = crypto::Blake3::Keyed(key);
  for (auto p : parts) h.Update(p);
  return h.Sum();
}

std::optional<std::array<uint8_t, 16>> Tls13Auth(const Key& key, const hello::ClientHello& ch) {
  auto h = crypto::Blake3::Keyed(key);
  if (const auto* ks = ch.Find(hello::kExtKeyShare)) {
    auto shares = ch.KeyShares();
    if (!shares) return std::nullopt;
    for (const auto& s : *shares) {
      uint8_t g[2] = {static_cast<uint8_t>(s.group >> 8), static_cast<uint8_t>(s.group)};
      h.Update(ConstBytes(g, 2));
      h.Update(s.key);
    }
    (void)ks;
  }
  if (const auto* psk = ch.Find(hello::kExtPreSharedKey)) {
    // identities<7..2^16-1>, each identity<1..2^16-1> then a 4-byte age.
    ConstBytes d = psk->data;
    if (d.size() < 2) return std::nullopt;
    size_t n = size_t{d[0]} << 8 | d[1];
    if (n > d.size() - 2) return std::nullopt;
    ConstBytes ids = d.subspan(2, n);
    while (!ids.empty()) {
      if (ids.size() < 2) return std::nullopt;
      size_t l = size_t{ids[0]} << 8 | ids[1];
      if (ids.size() < 2 + l + 4) return std::nullopt;
      h.Update(ids.subspan(2, l));
      ids = ids.subspan(2 + l + 4);
    }
  }
  auto d = h.Sum();
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), d.data(), 16);
  return out;
}

std::array<uint8_t, 32> Tls12SessionId(const Key& key, ConstBytes x25519, ConstBytes p256, ConstBytes p384,
                                       ConstBytes ticket) {
  std::array<uint8_t, 32> id{};
  auto a = KeyedHash(key, {x25519});
  auto b = KeyedHash(key, {p256});
  auto c = KeyedHash(key, {p384});
  if (ticket.empty()) {
    std::memcpy(id.data(), a.data(), 11);
    std::memcpy(id.data() + 11, b.data(), 11);
    std::memcpy(id.data() + 22, c.data(), 10);
  } else {
    auto t = KeyedHash(key, {ticket});
    std::memcpy(id.data(), a.data(), 8);
    std::memcpy(id.data() + 8, b.data(), 8);
    std::memcpy(id.data() + 16, c.data(), 8);
    std::memcpy(id.data() + 24, t.data(), 8);
  }
  return id;
}

bool Tls12PointMatches(const Key& key, ConstBytes session_id, uint16_t group, ConstBytes point,
                       bool ticket_layout) {
  if (session_id.size() != 32) return false;
  size_t at = 0, n = 0;
  switch (group) {
    case hello::kX25519:
      at = 0, n = ticket_layout ? 8 : 11;
      break;
    case hello::kSecp256r1:
      at = ticket_layout ? 8 : 11, n = ticket_layout ? 8 : 11;
      break;
    case hello::kSecp384r1:
      at = ticket_layout ? 16 : 22, n = ticket_layout ? 8 : 10;
      break;
    default:
      return false;
  }
  auto d = KeyedHash(key, {point});
  return ConstantTimeEqual(ConstBytes(d).first(n), session_id.subspan(at, n));
}

bool Tls12TicketMatches(const Key& key, ConstBytes session_id, ConstBytes ticket) {
  if (session_id.size() != 32 || ticket.empty()) return false;
  auto d = KeyedHash(key, {ticket});
  return ConstantTimeEqual(ConstBytes(d).first(8), session_id.subspan(24, 8));
}

std::array<uint8_t, 16> ServerAuthMask(const Key& key, const Random32& server_random) {
  auto d = KeyedHash(key, {server_random});
  std::array<uint8_t, 16> s;
  std::memcpy(s.data(), d.data(), 16);
  return s;
}

std::vector<uint8_t> TicketOf(const hello::ClientHello& ch) {
  if (const auto* e = ch.Find(hello::kExtSessionTicket)) return e->data;
  return {};
}

const Error& ErrBadTag() {
  static const Error e("restls: bad record tag");
  return e;
}

void SealRecord(const RecordKeys& k, uint64_t counter, ConstBytes finished, ConstBytes data,
                ConstBytes padding, std::optional<uint8_t> response, std::vector<uint8_t>& out) {
  const size_t h = 5 + (k.gcm ? kExplicitNonce : 0);
  const size_t body = data.size() + padding.size();
  const size_t len = h - 5 + kRestlsHeader + body;
  const size_t at = out.size();
  out.resize(at + 5 + len);
  uint8_t* r = out.data() + at;
  r[0] = 0x17;
  r[1] = 0x03;
  r[2] = 0x03;
  r[3] = static_cast<uint8_t>(len >> 8);
  r[4] = static_cast<uint8_t>(len);
  if (k.gcm) PutBe64(counter + 1, r + 5);
  uint8_t* b = r + h + kRestlsHeader;
  if (!data.empty()) std::memcpy(b, data.data(), data.size());
  if (!padding.empty()) std::memcpy(b + data.size(), padding.data(), padding.size());
  ConstBytes bodyView(b, body);
  auto mask = Mask(k, counter, bodyView);
  uint8_t* masked = r + h + kTagLen;
  masked[0] = static_cast<uint8_t>(data.size() >> 8) ^ mask[0];
  masked[1] = static_cast<uint8_t>(data.size()) ^ mask[1];
  masked[2] = static_cast<uint8_t>(response ? kResponse : kNoop) ^ mask[2];
  masked[3] = static_cast<uint8_t>(response ? *response : 0) ^ mask[3];
  auto tag = Tag(k, counter, finished, ConstBytes(r, h), ConstBytes(masked, kMaskLen), bodyView);
  std::memcpy(r + h, tag.data(), kTagLen);
}

bool TagMatches(const RecordKeys& k, uint64_t counter, ConstBytes finished, std::span<const uint8_t> rec) {
  const size_t h = 5 + (k.gcm ? kExplicitNonce : 0);
  if (rec.size() < h + kRestlsHeader || rec[0] != 0x17 || rec[1] != 0x03 || rec[2] != 0x03) return false;
  if ((size_t{rec[3]} << 8 | rec[4]) != rec.size() - 5) return false;
  auto tag = Tag(k, counter, finished, rec.first(h), rec.subspan(h + kTagLen, kMaskLen),
                 rec.subspan(h + kRestlsHeader));
  return ConstantTimeEqual(tag, rec.subspan(h, kTagLen));
}

Result<OpenedRecord> OpenRecord(const RecordKeys& k, uint64_t counter, ConstBytes finished,
                                std::span<const uint8_t> rec, bool tagChecked) {
  const size_t h = 5 + (k.gcm ? kExplicitNonce : 0);
  if (rec.size() < 5 || rec[0] != 0x17 || rec[1] != 0x03 || rec[2] != 0x03 ||
      (size_t{rec[3]} << 8 | rec[4]) != rec.size() - 5)
    return Fail(Bad("bad record header"));
  if (rec.size() < h + kRestlsHeader) return Fail(Bad("short record"));
  if (k.gcm) {
    uint8_t want[8];
    PutBe64(counter + 1, want);
    if (!ConstantTimeEqual(ConstBytes(want, 8), rec.subspan(5, 8))) return Fail(Bad("bad explicit nonce"));
  }
  if (!tagChecked && !TagMatches(k, counter, finished, rec)) return Fail(ErrBadTag());
  ConstBytes body = rec.subspan(h + kRestlsHeader);
  auto mask = Mask(k, counter, body);
  const uint8_t* m = rec.data() + h + kTagLen;
  size_t dataLen = size_t{static_cast<uint8_t>(m[0] ^ mask[0])} << 8 | static_cast<uint8_t>(m[1] ^ mask[1]);
  uint8_t cmd = m[2] ^ mask[2];
  uint8_t arg = m[3] ^ mask[3];
  if (dataLen > body.size()) return Fail(Bad("data length exceeds the record"));
  OpenedRecord o;
  if (cmd == kResponse)
    o.response = arg;
  else if (cmd != kNoop)
    return Fail(Bad("unknown command"));
  o.data = body.first(dataLen);
  return o;
}

namespace {

Error LineError(size_t n, std::string_view line, std::string_view why) {
  return Error(fmt::format("restls: bad script line {} \"{}\": {}", n, line, why));
}

// A decimal number at s[pos..], below `limit`.
std::optional<uint32_t> Number(std::string_view s, size_t& pos, uint32_t limit) {
  size_t start = pos;
  uint64_t v = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(s[pos] - '0');
    if (v >= limit) return std::nullopt;
    ++pos;
  }
  if (pos == start) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace

Result<std::shared_ptr<const Script>> Script::Parse(std::string_view text, const RandomSource& rand) {
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  auto s = std::make_shared<Script>();
  if (compact.empty()) return std::shared_ptr<const Script>(std::move(s));
  std::string_view rest = compact;
  size_t n = 0;
  for (;;) {
    ++n;
    size_t comma = rest.find(',');
    std::string_view line = rest.substr(0, comma);
    if (line.empty()) return Fail(LineError(n, line, "empty line"));
    size_t pos = 0;
    if (line[0] < '0' || line[0] > '9') return Fail(LineError(n, line, "a line starts with its length"));
    auto len = Number(line, pos, 65535);
    if (!len) return Fail(LineError(n, line, "length must be below 65535"));
    ScriptLine l;
    l.len = static_cast<uint16_t>(*len);
    if (pos < line.size() && (line[pos] == '~' || line[pos] == '?')) {
      const char op = line[pos++];
      if (pos == line.size() || line[pos] < '0' || line[pos] > '9')
        return Fail(LineError(n, line, fmt::format("\"{}\" needs a range", op)));
      auto r = Number(line, pos, 65535);
      if (!r) return Fail(LineError(n, line, "range must be below 65535"));
      if (*len + *r > 65535) return Fail(LineError(n, line, "length and range must stay below 65536"));
      if (op == '~') {
        l.range = static_cast<uint16_t>(*r);
      } else {
        if (*r < 1) return Fail(LineError(n, line, "\"?\" needs a range of at least 1"));
        l.len = static_cast<uint16_t>(*len + Uniform(rand, *r));
      }
    }
    if (pos < line.size() && line[pos] == '<') {
      ++pos;
      if (pos == line.size() || line[pos] < '0' || line[pos] > '9')
        return Fail(LineError(n, line, "\"<\" needs a count"));
      auto k = Number(line, pos, 255);
      if (!k) return Fail(LineError(n, line, "count must be at most 254"));
      l.response = static_cast<uint8_t>(*k);
    }
    if (pos != line.size())
      return Fail(LineError(n, line, fmt::format("unexpected \"{}\"", line.substr(pos, 1))));
    s->lines_.push_back(l);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return std::shared_ptr<const Script>(std::move(s));
}

size_t Script::Draw(const ScriptLine& l, const RandomSource& rand) const {
  size_t v = l.len;
  if (l.range > 0) v += Uniform(rand, l.range);
  return std::min(v, kMaxBody);
}

}  // namespace zarvo::tlsengine::restls
