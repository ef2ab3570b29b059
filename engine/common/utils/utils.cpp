/*
 * Turns bandwidth texts into bytes per second, reads and makes UUIDs and MD5 values, hashes and
 * reverses texts, and hands callback tasks to the blocking pool. Inputs are brought to one form
 * before the real work: a bare bandwidth number is rewritten with its unit, and a text that is no
 * UUID is hashed into one. Parsers report refusals through Result. The changing state is a block
 * of random bytes per thread, and the string hash keeps one seed per process; both are filled on
 * first use, so no setup call is needed.
 */
#include "engine/common/utils/utils.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <boost/asio/post.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/text/encoding.h"

namespace zarvo::utils {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// RE2's \s: tab, new line, form feed, carriage return, space.
bool IsPatternSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

Error InvalidBps(std::string_view s) { return Errorf("invalid bandwidth: {}", s); }
Error BpsRange(std::string_view s) { return Errorf("bandwidth out of range: {}", s); }

// ^(\d+)\s*([KMGT]?)([Bb])ps$
Result<uint64_t> ParsePattern(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i == 0) return Fail(InvalidBps(s));
  std::string_view digits = s.substr(0, i);
  while (i < s.size() && IsPatternSpace(s[i])) ++i;
  uint64_t mul = 1;
  if (i < s.size()) {
    // Only upper-case multipliers are taken. Any other character stays in place for the b/B check
    // below, which accepts "5 Bps" and refuses "100 mbps".
    switch (s[i]) {
      case 'K':
        mul = 1'000;
        ++i;
        break;
      case 'M':
        mul = 1'000'000;
        ++i;
        break;
      case 'G':
        mul = 1'000'000'000;
        ++i;
        break;
      case 'T':
        mul = 1'000'000'000'000;
        ++i;
        break;
      default:
        break;
    }
  }
  if (i >= s.size() || (s[i] != 'b' && s[i] != 'B')) return Fail(InvalidBps(s));
  const bool bits = s[i] == 'b';
  ++i;
  if (s.substr(i) != "ps") return Fail(InvalidBps(s));
  uint64_t n = 0;
  for (char c : digits) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a last digit 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return Fail(BpsRange(s));
    n = n * 10 + d;
  }
  // The product must fit before the division by 8, so a bit rate is limited by its count of bits.
  // 20000000 TBps would be 2 * 10^19, above the limit of about 1.8 * 10^19.
  if (n != 0 && mul > UINT64_MAX / n) return Fail(BpsRange(s));
  n *= mul;
  return bits ? n / 8 : n;
}

// Exactly out.size() bytes from their hexadecimal digits.
bool HexInto(std::string_view hex, std::span<uint8_t> out) {
  auto d = text::HexDecode(hex);
  if (!d || d->size() != out.size()) return false;
  std::memcpy(out.data(), d->data(), out.size());
  return true;
}

// Hashes a followed by b as one message. out must have room for the whole digest: 16 bytes for
// MD5, 20 for SHA-1.
void Digest(const EVP_MD* md, std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
}

uint64_t RandomSeed() {
  std::random_device rd;
  uint64_t s = 0;
  while (s == 0) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  return s;
}

// Each step can be undone (a shift-xor, or a multiplication by an odd number), so different inputs
// always give different outputs.
constexpr uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

Result<uint64_t> ParseBps(std::string_view s) {
  if (s.empty()) return 0;
  // A bare decimal number (optional sign) means megabits per second.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // A sign is accepted only before a bare number. A sign alone, or one before a number with a
  // unit, goes on to ParsePattern, which refuses it for not starting with a digit.
  if (i < s.size() && std::all_of(s.begin() + static_cast<ptrdiff_t>(i), s.end(), IsDigit)) {
    uint64_t n = 0;
    for (size_t k = i; k < s.size(); ++k) {
      const uint64_t d = static_cast<uint64_t>(s[k] - '0');
      // Bare numbers are held to the signed 64-bit range, a lower limit than the one for numbers
      // with a unit.
      if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return Fail(BpsRange(s));
      n = n * 10 + d;
    }
    // A negative rate is no bandwidth.
    if (s[0] == '-' && n != 0) return Fail(InvalidBps(s));
    // "100" becomes "100 Mbps", so the unit arithmetic stays in ParsePattern. The rewritten text
    // is well formed and can fail only on range; the error is built again to quote the caller's
    // text.
    auto r = ParsePattern(fmt::format("{} Mbps", n));
    if (!r) return Fail(BpsRange(s));
    return r;
  }
  return ParsePattern(s);
}

// A result of 0 can mean empty text, a refusal or a rate below one byte per second; ParseBps tells
// them apart.
uint64_t StringToBps(std::string_view s) {
  auto r = ParseBps(s);
  return r ? *r : 0;
}

std::string UUID::String() const {
  std::span<const uint8_t> b(bytes);
  return text::HexEncode(b.subspan(0, 4)) + "-" + text::HexEncode(b.subspan(4, 2)) + "-" +
         text::HexEncode(b.subspan(6, 2)) + "-" + text::HexEncode(b.subspan(8, 2)) + "-" +
         text::HexEncode(b.subspan(10, 6));
}

bool UUID::IsNil() const noexcept {
  for (uint8_t b : bytes)
    if (b) return false;
  return true;
}

Result<UUID> ParseUUID(std::string_view s) {
  static const Error invalid("invalid UUID format");
  auto urn = [](std::string_view p) {
    constexpr std::string_view prefix = "urn:uuid:";
    if (p.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if ((p[i] | 0x20) != prefix[i]) return false;
    return true;
  };
  // The prefix and the braces are alternatives: braces after "urn:uuid:" are not removed, and the
  // length checks then refuse the text.
  if (urn(s)) {
    s.remove_prefix(9);
  } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  }
  UUID u;
  if (s.size() == 32) {
    if (!HexInto(s, u.bytes)) return Fail(invalid);
    return u;
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return Fail(invalid);
  std::string compact;
  compact.reserve(32);
  // Drops only the four hyphens just checked. One anywhere else stays in compact and fails as a
  // hexadecimal digit.
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) compact += s[i];
  if (!HexInto(compact, u.bytes)) return Fail(invalid);
  return u;
}

namespace {

// Random bytes for identifiers, drawn from the system's generator a block at
// a time: one draw per call would cost a system call per connection (the
// generator checks its process id each time). A block serves 256
// connection ids.
class IdRandom {
 public:
  // n must not exceed the block size. When too few bytes are left, the rest is dropped and a whole
  // new block is drawn.
  void Take(uint8_t* out, size_t n) {
    if (sizeof block_ - used_ < n) {
      if (RAND_bytes(block_, sizeof block_) != 1) {
        std::fprintf(stderr, "panic: no random source\n");
        std::abort();
      }
      used_ = 0;
    }
    std::memcpy(out, block_ + used_, n);
    // Bytes handed out are wiped, so the block keeps no copy of identifiers already issued.
    OPENSSL_cleanse(block_ + used_, n);
    used_ += n;
  }

 private:
  uint8_t block_[4096];
  // Starts as fully used, so the first Take fills the block before copying from it.
  size_t used_ = sizeof block_;
};

}  // namespace

UUID NewUUIDV4() {
  // One generator per thread, so Take needs no lock.
  thread_local IdRandom random;
  UUID u;
  random.Take(u.bytes.data(), 16);
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
  // 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below. The other 122 bits stay random.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

// The same namespace and name always give the same UUID. SHA-1 yields 20 bytes, of which the first
// 16 are kept before the version and variant bits are set.
UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  uint8_t sum[20];
  Digest(EVP_sha1(), ns.bytes, ImmutableBytesFromString(name), sum);
  UUID u;
  std::memcpy(u.bytes.data(), sum, 16);
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x50);
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);
  return u;
}

UUID UUIDMap(std::string_view s) {
  if (auto u = ParseUUID(s)) return *u;
  return NewUUIDV5(UUID{}, s);
}

std::string HashType::String() const { return text::HexEncode(md5_); }

Result<void> HashType::UnmarshalText(std::string_view text) {
  static const Error bad_len("invalid hash length");
  // 33 is let through only to fail in the decoder with its more exact error. Whatever decodes is
  // therefore 32 digits, the 16 bytes copied below, and md5_ is left untouched on failure.
  if (text.size() != 32 && text.size() != 33) return Fail(bad_len);
  // The hexadecimal reader's own errors: a bad byte first, then odd length.
  auto d = text::HexDecode(text);
  if (!d) return Fail(d.error());
  std::memcpy(md5_.data(), d->data(), md5_.size());
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const uint8_t> data) {
  static const Error bad_len("invalid hash length");
  if (data.size() != 16) return Fail(bad_len);
  std::memcpy(md5_.data(), data.data(), 16);
  return {};
}

bool HashType::IsValid() const noexcept {
  for (uint8_t b : md5_)
    if (b) return true;
  return false;
}

HashType MakeHash(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> sum{};
  Digest(EVP_md5(), data, {}, sum.data());
  return HashType(sum);
}

uint64_t MapHash(std::string_view s) noexcept {
  static const uint64_t seed = RandomSeed();
  uint64_t h = Mix(seed ^ (s.size() * 0x9e3779b97f4a7c15ULL));
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = Mix(h ^ Mix(w + seed));
  }
  uint64_t tail = 0;
  // Copies the last 0 to 7 bytes into a zeroed word. Mixing in their count keeps a short tail
  // apart from one that really ends in zero bytes.
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return Mix(h ^ Mix(tail ^ (s.size() - i)));
}

std::string Reverse(std::string_view s) {
  std::vector<uint32_t> cps;
  cps.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const uint8_t b = p[i];
    // The defaults stand unless a whole valid sequence is found, so a bad byte gives one U+FFFD
    // and reading resumes at the next byte.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(1)) {
      cp = (b & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
      uint32_t c = (b & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      // Refuses overlong forms and surrogates. ED A0 80 would be U+D800, so len stays 1 and the
      // three bytes become three U+FFFD.
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) {
        cp = c;
        len = 3;
      }
    } else if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
      uint32_t c =
          (b & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        cp = c;
        len = 4;
      }
    }
    cps.push_back(cp);
    i += len;
  }
  std::string out;
  // Only a starting size: each invalid byte grows to the three bytes of U+FFFD, so the result can
  // be longer than the input.
  out.reserve(s.size());
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
    uint32_t c = *it;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

namespace detail {
void RunOnBlockingPool(std::function<void()> task) {
  // post queues the task and returns without running it, so a callback does not run inside the
  // Emit call that holds the list's lock.
  boost::asio::post(async::Runtime::Default().BlockingExecutor(), std::move(task));
}
}  // namespace detail

}  // namespace zarvo::utils
