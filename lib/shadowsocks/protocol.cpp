/*
 * Decodes the plaintext headers of the 2022 streams and datagrams, writes the datagram body, and
 * keeps the two replay memories: salts for streams and packet numbers for datagrams. The parsers
 * work on already opened bytes, check the size before each read, and return payloads as views into
 * their input, which must therefore outlive the result.
 */
#include "lib/shadowsocks/protocol.h"

#include <algorithm>

#include "lib/socksaddr/socksaddr.h"

namespace zarvo::shadowsocks {

const Error& ErrBadHeader() {
  static const Error e("shadowsocks: bad header");
  return e;
}
const Error& ErrBadTimestamp() {
  static const Error e("shadowsocks: bad timestamp");
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error e("shadowsocks: bad request salt");
  return e;
}

// Layout: type at 0, timestamp at 1 to 8, length at 9 and 10. The size is tested first, so
// plain[0] is not read from empty input.
Result<uint16_t> ParseRequestFixed(ConstBytes plain, const Clock& now) {
  if (plain.size() != kRequestFixedSize || plain[0] != kTypeRequest) return Fail(ErrBadHeader());
  if (!TimestampOk(GetU64(plain.data() + 1), now)) return Fail(ErrBadTimestamp());
  uint16_t n = GetU16(plain.data() + 9);
  if (n == 0) return Fail(ErrBadHeader());
  return n;
}

// The order is address, two-byte padding length, padding, then payload, which may be empty. With a
// 7-byte address and 3 bytes of padding, the payload starts at offset 12.
Result<VariableHeader> ParseRequestVariable(ConstBytes plain) {
  auto a = socksaddr::Parse(plain);
  if (!a) return Fail(Errorf("shadowsocks: bad header: {}", a.error()));
  size_t off = a->size;
  if (plain.size() < off + 2) return Fail(ErrBadHeader());
  size_t pad = GetU16(plain.data() + off);
  off += 2;
  if (plain.size() < off + pad) return Fail(ErrBadHeader());
  off += pad;
  return VariableHeader{std::move(a->dst), plain.subspan(off)};
}

Result<uint16_t> ParseResponseFixed(ConstBytes plain, ConstBytes request_salt, const Clock& now) {
  if (plain.size() != 1 + 8 + request_salt.size() + 2 || plain[0] != kTypeResponse) return Fail(ErrBadHeader());
  if (!TimestampOk(GetU64(plain.data() + 1), now)) return Fail(ErrBadTimestamp());
  // The echoed salt ties the response to the request that it answers; a response to another
  // request fails here. With a 16-byte salt the whole header is 27 bytes.
  if (!std::equal(request_salt.begin(), request_salt.end(), plain.begin() + 9)) return Fail(ErrBadRequestSalt());
  return GetU16(plain.data() + 9 + request_salt.size());
}

Result<UdpBody> ParseUdpBody(ConstBytes plain, bool response, const Clock& now) {
  // 11 bytes for a request and 19 for a response, which adds the client session id. This one check
  // covers all fixed-offset reads below.
  size_t fixed = 1 + 8 + (response ? 8 : 0) + 2;
  if (plain.size() < fixed) return Fail(ErrBadHeader());
  UdpBody b;
  b.type = plain[0];
  if (b.type != (response ? kTypeResponse : kTypeRequest)) return Fail(ErrBadHeader());
  if (!TimestampOk(GetU64(plain.data() + 1), now)) return Fail(ErrBadTimestamp());
  size_t off = 9;
  if (response) {
    b.client_session = GetU64(plain.data() + off);
    off += 8;
  }
  size_t pad = GetU16(plain.data() + off);
  off += 2;
  if (plain.size() < off + pad) return Fail(ErrBadHeader());
  off += pad;
  auto a = socksaddr::Parse(plain.subspan(off));
  if (!a) return Fail(Errorf("shadowsocks: bad header: {}", a.error()));
  b.address = std::move(a->dst);
  b.payload = plain.subspan(off + a->size);
  return b;
}

// On failure, out keeps the bytes already appended, so the caller must discard it.
Result<void> AppendUdpBody(std::vector<uint8_t>& out, bool response, uint64_t client_session,
                           const netip::Destination& address, ConstBytes payload, const Clock& now) {
  out.push_back(response ? kTypeResponse : kTypeRequest);
  PutU64(out, UnixSeconds(now));
  if (response) PutU64(out, client_session);
  PutU16(out, 0);
  if (auto a = socksaddr::Append(out, address); !a) return a;
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

// Salts live in two generations, and both are searched. When the current one is full or old
// enough, it replaces the old one, so a salt survives at least keep_ after it was added unless the
// capacity forces an earlier change.
bool SaltFilter::Add(ConstBytes salt, std::chrono::system_clock::time_point now) {
  std::string s(salt.begin(), salt.end());
  if (cur_.contains(s) || old_.contains(s)) return false;
  if (cur_.size() >= capacity_ || now - started_ >= keep_) {
    // The old generation goes only once the current one has been kept long
    // enough (or is full: then the bound on memory wins).
    old_ = std::move(cur_);
    // A moved-from set has unspecified contents, so it is emptied before reuse.
    cur_.clear();
    started_ = now;
  }
  cur_.insert(std::move(s));
  return true;
}

// The bits form a ring in which an id shares its slot with ids kSize apart. Going from top 5 to id
// 8 clears the slots of 6, 7 and 8 and marks 8; a late 7 is then accepted once and refused the
// second time.
bool PacketWindow::Accept(uint64_t id) {
  auto bit = [&](uint64_t i) -> uint64_t& { return bits_[(i / 64) % (kSize / 64)]; };
  auto mask = [](uint64_t i) { return uint64_t(1) << (i % 64); };
  if (!any_ || id > top_) {
    uint64_t from = any_ ? top_ + 1 : id;
    // Clear the slots the window moves over (all of them after a long jump).
    if (any_ && id - top_ >= kSize) {
      std::fill(std::begin(bits_), std::end(bits_), 0);
    } else {
      for (uint64_t i = from; i <= id; ++i) bit(i) &= ~mask(i);
    }
    top_ = id;
    any_ = true;
    bit(id) |= mask(id);
    return true;
  }
  // Here id is at most top_, so the subtraction cannot wrap. An id this old has lost its slot to a
  // newer one, so it is refused even if it was never seen.
  if (top_ - id >= kSize) return false;
  if (bit(id) & mask(id)) return false;
  bit(id) |= mask(id);
  return true;
}

}  // namespace zarvo::shadowsocks
