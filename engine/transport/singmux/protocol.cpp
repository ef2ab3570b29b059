/*
 * Encodes and parses the messages that open a carrier and its streams and that frame datagrams,
 * with fixed-size integers in big-endian order. A parser gives an error, a value with the bytes it
 * took, or a need larger than the input it saw. ReadMessage relies on that last rule: it parses
 * Reader::Held, calls Fill(need) and parses again, so a need no larger than the held bytes would
 * make it loop without reading. Bytes past a message stay in the Reader for the next message, for
 * Read or for TakeHeld.
 */
#include "engine/transport/singmux/protocol.h"

#include <algorithm>

#include "engine/common/text/format.h"
#include "lib/crypto/random.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::singmux {

namespace {

// Big-endian, so 01 2c gives 300. The caller must have checked that two bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A length-prefixed text: unsigned LEB128 length, then the bytes.
void PutVString(std::vector<uint8_t>& out, std::string_view s) {
  uint64_t n = s.size();
  // Seven bits go out at a time, lowest first, and a set top bit says that more follow: 300
  // becomes ac 02.
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), s.begin(), s.end());
}

const Error& ErrMessageTooLong() {
  static const Error e("message too long");
  return e;
}

// Reads a text at the front of in: its size with the text, or how many
// bytes are needed.
Result<Parsed<std::string>> ParseVString(std::span<const uint8_t> in) {
  uint64_t n = 0;
  size_t i = 0;
  for (;; ++i) {
    if (i >= in.size()) return Parsed<std::string>{.need = in.size() + 1};
    // Three length bytes hold 21 bits, ample for a limit of 4096, so a fourth is refused instead
    // of shifting further.
    if (i >= 3) return Fail(ErrMessageTooLong());
    n |= uint64_t(in[i] & 0x7f) << (7 * i);
    if (!(in[i] & 0x80)) break;
  }
  // Checked before need is worked out, so an oversized claim fails at once instead of having its
  // bytes awaited and buffered.
  if (n > kMaxMessage) return Fail(ErrMessageTooLong());
  const size_t start = i + 1, end = start + n;
  if (in.size() < end) return Parsed<std::string>{.need = end};
  return Parsed<std::string>{.value = std::string(in.begin() + start, in.begin() + end), .size = end};
}

// The SOCKS-form address at the front of in.
Result<Parsed<netip::Destination>> ParseAddr(std::span<const uint8_t> in) {
  auto sz = socksaddr::SizeFromPrefix(in);
  if (!sz) return Fail(sz.error());
  // A size of zero is taken as a prefix too short to tell, so one more byte is asked for.
  if (*sz == 0) return Parsed<netip::Destination>{.need = in.size() + 1};
  if (in.size() < *sz) return Parsed<netip::Destination>{.need = *sz};
  auto p = socksaddr::Parse(in.first(*sz));
  if (!p) return Fail(p.error());
  return Parsed<netip::Destination>{.value = p->dst, .size = p->size};
}

}  // namespace

netip::Destination Destination() {
  return netip::Destination::Name(std::string(kDestinationName), kDestinationPort);
}

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name.empty() || name == "h2mux") return Protocol::H2Mux;
  if (name == "smux") return Protocol::Smux;
  if (name == "yamux") return Protocol::YAMux;
  return Fail(Error("unknown protocol: " + std::string(name)));
}

std::string_view ProtocolName(Protocol p) {
  switch (p) {
    case Protocol::H2Mux:
      return "h2mux";
    case Protocol::Smux:
      return "smux";
    case Protocol::YAMux:
      return "yamux";
  }
  return "unknown";
}

RandomInt SystemRandom() {
  return [](size_t lo, size_t span) -> size_t {
    uint32_t r = 0;
    (void)crypto::RandomFill({reinterpret_cast<uint8_t*>(&r), sizeof r});
    // A span of zero gives lo and avoids dividing by zero. With lo 256, span 512 and r 1000 the
    // result is 256 + 488 = 744.
    return lo + (span ? r % span : 0);
  };
}

std::vector<uint8_t> EncodeRequest(const Request& r, const RandomInt& rnd) {
  std::vector<uint8_t> out{r.Version, r.Protocol};
  if (r.Version >= kVersion1) {
    out.push_back(r.Padding ? 1 : 0);
    if (r.Padding) {
      const size_t n = rnd(256, 512);
      Put16(out, static_cast<uint16_t>(n));
      // The padding is zero bytes, since resize fills with them. With n = 300 the whole message is
      // 2 + 1 + 2 + 300 = 305 bytes, the same end that ParseRequest works out.
      out.resize(out.size() + n);
    }
  }
  return out;
}

// The need grows in steps (1, 2, 3, 5, then 5 plus the padding) because the length depends on the
// bytes before. Asking for 5 at the start could wait forever on a version 0 peer, whose whole
// request is 2 bytes.
Result<Parsed<Request>> ParseRequest(std::span<const uint8_t> in) {
  if (in.empty()) return Parsed<Request>{.need = 1};
  Request r;
  r.Version = in[0];
  if (r.Version > kVersion1) return Fail(text::Errorf("unsupported version: %d", int(r.Version)));
  if (in.size() < 2) return Parsed<Request>{.need = 2};
  r.Protocol = in[1];
  if (r.Version == kVersion0) return Parsed<Request>{.value = r, .size = 2};
  if (in.size() < 3) return Parsed<Request>{.need = 3};
  r.Padding = in[2] != 0;
  if (!r.Padding) return Parsed<Request>{.value = r, .size = 3};
  if (in.size() < 5) return Parsed<Request>{.need = 5};
  // The padding counts towards size, so consuming the message skips it; its content is not looked
  // at.
  const size_t end = 5 + Get16(in.data() + 3);
  if (in.size() < end) return Parsed<Request>{.need = end};
  return Parsed<Request>{.value = r, .size = end};
}

Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r) {
  uint16_t flags = 0;
  netip::Destination dst = r.Destination;
  if (r.UDP) flags |= kFlagUDP;
  if (r.PacketAddr) {
    flags |= kFlagAddr;
    // The SOCKS form needs some address or name to encode, so an unset destination is replaced
    // here.
    if (!dst.IsIP() && !dst.IsName()) dst = Destination();
  }
  std::vector<uint8_t> out;
  Put16(out, flags);
  if (auto a = socksaddr::Append(out, dst); !a) return Fail(a.error());
  return out;
}

Result<Parsed<StreamRequest>> ParseStreamRequest(std::span<const uint8_t> in) {
  if (in.size() < 2) return Parsed<StreamRequest>{.need = 2};
  const uint16_t flags = Get16(in.data());
  auto a = ParseAddr(in.subspan(2));
  if (!a) return Fail(a.error());
  // ParseAddr counts from behind the flags, so their 2 bytes are added back to its need, and to
  // its size below.
  if (!a->value) return Parsed<StreamRequest>{.need = 2 + a->need};
  StreamRequest r;
  r.UDP = flags & kFlagUDP;
  // The address flag means something only together with the UDP flag: flags 3 set both fields,
  // flags 2 set neither.
  r.PacketAddr = r.UDP && (flags & kFlagAddr);
  r.Destination = std::move(*a->value);
  return Parsed<StreamRequest>{.value = std::move(r), .size = 2 + a->size};
}

std::vector<uint8_t> EncodeStreamResponse(const StreamResponse& r) {
  std::vector<uint8_t> out{r.Status};
  if (r.Status == kStatusError) PutVString(out, r.Message);
  return out;
}

Result<Parsed<StreamResponse>> ParseStreamResponse(std::span<const uint8_t> in) {
  if (in.empty()) return Parsed<StreamResponse>{.need = 1};
  StreamResponse r;
  r.Status = in[0];
  // Just the status byte is taken; what follows it is already the stream's data and must stay in
  // the Reader.
  if (r.Status != kStatusError) return Parsed<StreamResponse>{.value = r, .size = 1};
  auto m = ParseVString(in.subspan(1));
  if (!m) return Fail(m.error());
  if (!m->value) return Parsed<StreamResponse>{.need = 1 + m->need};
  r.Message = std::move(*m->value);
  return Parsed<StreamResponse>{.value = std::move(r), .size = 1 + m->size};
}

std::vector<uint8_t> EncodeBrutalRequest(uint64_t receiveBps) {
  std::vector<uint8_t> out;
  Put64(out, receiveBps);
  return out;
}

Result<Parsed<uint64_t>> ParseBrutalRequest(std::span<const uint8_t> in) {
  if (in.size() < 8) return Parsed<uint64_t>{.need = 8};
  return Parsed<uint64_t>{.value = Get64(in.data()), .size = 8};
}

// This is the body alone. Service::Brutal puts the stream status byte in front of it.
std::vector<uint8_t> EncodeBrutalResponse(const BrutalResponse& r) {
  std::vector<uint8_t> out{static_cast<uint8_t>(r.Ok ? 1 : 0)};
  if (r.Ok)
    Put64(out, r.ReceiveBps);
  else
    PutVString(out, r.Message);
  return out;
}

Result<Parsed<BrutalResponse>> ParseBrutalResponse(std::span<const uint8_t> in) {
  if (in.empty()) return Parsed<BrutalResponse>{.need = 1};
  BrutalResponse r;
  r.Ok = in[0] != 0;
  if (r.Ok) {
    if (in.size() < 9) return Parsed<BrutalResponse>{.need = 9};
    r.ReceiveBps = Get64(in.data() + 1);
    return Parsed<BrutalResponse>{.value = r, .size = 9};
  }
  auto m = ParseVString(in.subspan(1));
  if (!m) return Fail(m.error());
  if (!m->value) return Parsed<BrutalResponse>{.need = 1 + m->need};
  r.Message = std::move(*m->value);
  return Parsed<BrutalResponse>{.value = std::move(r), .size = 1 + m->size};
}

Result<std::vector<uint8_t>> EncodePacket(std::span<const uint8_t> payload, const netip::Destination* addr) {
  if (payload.size() > 0xffff) return Fail(Error("packet too large"));
  std::vector<uint8_t> out;
  // 19 is the longest IP form: a type byte, 16 address bytes and a 2-byte port. A longer name
  // merely makes the vector grow.
  out.reserve(payload.size() + 2 + (addr ? 19 : 0));
  if (addr) {
    if (auto a = socksaddr::Append(out, *addr); !a) return Fail(a.error());
  }
  Put16(out, static_cast<uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Parses up to the length field and does not wait for the payload, which the caller must Fill and
// Consume itself.
Result<Parsed<PacketHead>> ParsePacketHead(std::span<const uint8_t> in, bool withAddr) {
  PacketHead h;
  size_t at = 0;
  if (withAddr) {
    auto a = ParseAddr(in);
    if (!a) return Fail(a.error());
    if (!a->value) return Parsed<PacketHead>{.need = a->need};
    h.Addr = std::move(*a->value);
    at = a->size;
  }
  if (in.size() < at + 2) return Parsed<PacketHead>{.need = at + 2};
  h.Length = Get16(in.data() + at);
  return Parsed<PacketHead>{.value = std::move(h), .size = at + 2};
}

// Held bytes are returned without touching the connection, even when p has room for more, so a
// caller is not blocked while data is at hand.
Task<Result<size_t>> Reader::Read(net::Bytes p) {
  if (off_ < buf_.size()) {
    const size_t n = std::min(p.size(), buf_.size() - off_);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(off_), n, p.begin());
    Consume(n);
    co_return n;
  }
  co_return co_await c_->Read(p);
}

Task<Result<void>> Reader::Fill(size_t n) {
  if (off_ > 0) {
    // Dropping the consumed front makes buf_.size() equal the number of held bytes, which the loop
    // compares with n. It also invalidates spans taken earlier from Held.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  while (buf_.size() < n) {
    const size_t had = buf_.size();
    // Offers at least 4096 bytes of room so that one read may bring more than was asked. With 2
    // held and n = 5000 the buffer grows to 5000, with n = 5 to 4098.
    buf_.resize(std::max(n, had + 4096));
    auto got = co_await c_->Read(net::Bytes(buf_).subspan(had));
    // Cut back to what really arrived; after a failed read the bytes held before are still there.
    buf_.resize(had + (got ? *got : 0));
    if (!got) co_return Fail(got.error());
  }
  co_return Result<void>{};
}

void Reader::Consume(size_t n) {
  off_ += n;
  if (off_ >= buf_.size()) {
    buf_.clear();
    off_ = 0;
  }
}

std::vector<uint8_t> Reader::TakeHeld() {
  // Copies from off_, as bytes in front of it were already consumed as messages.
  std::vector<uint8_t> out(buf_.begin() + static_cast<ptrdiff_t>(off_), buf_.end());
  buf_.clear();
  off_ = 0;
  return out;
}

}  // namespace zarvo::singmux
