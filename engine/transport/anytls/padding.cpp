#include "engine/transport/anytls/padding.h"

#include <algorithm>
#include <charconv>

#include <openssl/rand.h>

#include "lib/crypto/kdf.h"

namespace zarvo::anytls {

namespace {

constexpr std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

// Go's strconv.ParseInt(s, 10, 64): an optional sign, then digits only.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > uint64_t(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// Uniform in [0, n) from the system's cryptographic source.
uint64_t RandBelow(uint64_t n) {
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t r = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
    if (r < limit) return r % n;
  }
}

}  // namespace

std::string Md5Hex(std::string_view s) {
  auto d = crypto::Hash(crypto::Digest::MD5, {reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint8_t c : d) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out.push_back('\n');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  for (auto line : Split(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

std::string_view DefaultPaddingScheme() { return kDefaultScheme; }

std::shared_ptr<const PaddingFactory> PaddingFactory::New(std::string_view scheme) {
  auto m = StringMapFromBytes(scheme);
  if (m.empty()) return nullptr;
  auto it = m.find("stop");
  auto stop = ParseDecimal(it == m.end() ? std::string_view() : std::string_view(it->second));
  if (!stop) return nullptr;
  std::shared_ptr<PaddingFactory> f(new PaddingFactory());
  f->raw_ = std::string(scheme);
  f->md5_ = Md5Hex(scheme);
  f->stop_ = static_cast<uint32_t>(*stop);
  f->scheme_ = std::move(m);
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme_.find(std::to_string(pkt));
  if (it == scheme_.end()) return out;
  for (auto entry : Split(it->second, ',')) {
    auto parts = Split(entry, '-');
    if (parts.size() == 2) {
      auto a = ParseDecimal(parts[0]);
      auto b = ParseDecimal(parts[1]);
      if (!a || !b) continue;
      int64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
      if (lo <= 0) continue;
      if (lo == hi) {
        out.push_back(lo);
      } else {
        out.push_back(lo + static_cast<int64_t>(RandBelow(static_cast<uint64_t>(hi - lo))));
      }
    } else if (entry == "c") {
      out.push_back(kCheckMark);
    }
  }
  return out;
}

PaddingRef::PaddingRef() : cur_(PaddingFactory::New(kDefaultScheme)) {}

bool UpdatePaddingScheme(std::string_view scheme, PaddingRef& ref) {
  auto f = PaddingFactory::New(scheme);
  if (!f) return false;
  ref.Store(std::move(f));
  return true;
}

size_t PreamblePadding(const PaddingFactory& f) {
  auto sizes = f.GenerateRecordPayloadSizes(0);
  if (sizes.empty() || sizes[0] <= 0) return 0;
  return std::min(static_cast<size_t>(sizes[0]), kMaxPreamblePadding);
}

}  // namespace zarvo::anytls
