/*
 * Finds one country or site list in a large list file by walking its entries through a small
 * buffer and decoding just the one that matches. A load by path consults its instance's cache,
 * then scans the file for the entry's raw bytes, decodes them and stores the result. When the scan
 * meets a damaged or unexpected layout, the whole file is read and decoded instead. The caches are
 * plain maps with no lock, so calls on one loader instance must not overlap.
 */
#include "engine/component/geodata/memconservative/memconservative.h"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <optional>
#include <vector>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/geodata/standard/standard.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace zarvo::memconservative {

const Error& ErrCodeNotFound() {
  static const Error e("code not found");
  return e;
}
const Error& ErrFailedToReadBytes() {
  static const Error e("failed to read bytes");
  return e;
}
const Error& ErrFailedToReadExpectedLenBytes() {
  static const Error e("failed to read expected length of bytes");
  return e;
}
const Error& ErrInvalidGeodataFile() {
  static const Error e("invalid geodata file");
  return e;
}
const Error& ErrInvalidGeodataVarintLength() {
  static const Error e("invalid geodata varint length");
  return e;
}

namespace {

constexpr size_t kBufSize = 16384;

// A file read through one 16 KiB buffer; skipping beyond the buffer seeks.
class Scanner {
 public:
  // The size is taken once up front, so a declared length can be checked against the file before
  // anything is allocated or skipped.
  explicit Scanner(std::ifstream& f) : f_(f), buf_(kBufSize) {
    f_.seekg(0, std::ios::end);
    size_ = static_cast<uint64_t>(f_.tellg());
    f_.seekg(0);
  }

  // Bytes from the read position to the end of the file.
  uint64_t Remaining() const { return size_ - consumed_; }

  // Reads one byte; false at the end of the file (or a read error, see bad).
  bool Byte(uint8_t& b) {
    if (pos_ == len_ && !Fill()) return false;
    b = static_cast<uint8_t>(buf_[pos_++]);
    ++consumed_;
    return true;
  }
  // Reads exactly n bytes into out; false when the file ends first.
  bool Exact(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == len_ && !Fill()) return false;
      size_t k = std::min(n, len_ - pos_);
      std::copy(buf_.data() + pos_, buf_.data() + pos_ + k, out);
      pos_ += k;
      consumed_ += k;
      out += k;
      n -= k;
    }
    return true;
  }
  bool Skip(uint64_t r) {
    uint64_t held = len_ - pos_;
    if (r <= held) {
      pos_ += static_cast<size_t>(r);
      consumed_ += r;
      return true;
    }
    // The stream already stands at the end of the buffered block, so only the part of r beyond the
    // held bytes is sought.
    uint64_t ahead = r - held;
    pos_ = len_ = 0;
    consumed_ += held;
    // A file stream can be positioned past its end without failing, so this test has to come
    // before the seek.
    if (ahead > Remaining()) return false;  // a seek past the end
    f_.clear();
    f_.seekg(static_cast<std::streamoff>(ahead), std::ios::cur);
    if (!f_) return false;
    consumed_ += ahead;
    return true;
  }
  bool bad() const { return f_.bad(); }

 private:
  bool Fill() {
    if (f_.bad()) return false;
    f_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    len_ = static_cast<size_t>(f_.gcount());
    pos_ = 0;
    if (len_ == 0) return false;
    // A short last block sets eofbit and failbit, and a later seekg would fail with failbit set.
    // badbit is kept so that bad() still tells a read error from the end.
    f_.clear(f_.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
    return true;
  }

  std::ifstream& f_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  // consumed_ counts the bytes read or skipped by the caller, so between calls the stream itself
  // is ahead of it by len_ - pos_.
  uint64_t size_ = 0, consumed_ = 0;
};

// Reads a varint's bytes (up to and including the first below 0x80).
enum class VarintRead { kOk, kEof, kBad };
VarintRead ReadVarint(Scanner& s, uint64_t& v, std::string& raw) {
  raw.clear();
  for (;;) {
    uint8_t b;
    if (!s.Byte(b)) return VarintRead::kEof;
    raw.push_back(static_cast<char>(b));
    if (b < 0x80) break;
    // A 64-bit varint has at most ten bytes, so a tenth byte that still has its high bit set is
    // refused. raw keeps the bytes as found because Scan needs both their number and their exact
    // form.
    if (raw.size() >= 10) return VarintRead::kBad;
  }
  router::Varint d = router::ConsumeVarint(raw);
  if (d.len == 0) return VarintRead::kBad;
  v = d.value;
  return VarintRead::kOk;
}

Result<std::string> Scan(Scanner& s, std::string_view code) {
  // Byte and Exact return false both at the end and on a read error; this tells the two apart.
  auto eofOr = [&](const Error& at_eof) -> Error { return s.bad() ? ErrFailedToReadBytes() : at_eof; };
  std::string lenRaw, codeLenRaw, got;
  // A 0x0A tag, then a varint: the head of an entry and of its code field.
  auto tagged = [&](uint64_t& v, std::string& raw) -> std::optional<Error> {
    uint8_t tag;
    // Running out of input here, between entries or inside a head, counts as the code being
    // absent.
    if (!s.Byte(tag)) return eofOr(ErrCodeNotFound());
    if (tag != 0x0A) return ErrInvalidGeodataFile();
    switch (ReadVarint(s, v, raw)) {
      case VarintRead::kEof:
        return eofOr(ErrCodeNotFound());
      case VarintRead::kBad:
        return ErrInvalidGeodataVarintLength();
      case VarintRead::kOk:
        break;
    }
    return std::nullopt;
  };
  for (;;) {
    uint64_t entryLen = 0, codeLen = 0;
    if (auto e = tagged(entryLen, lenRaw)) return Fail(*e);
    if (auto e = tagged(codeLen, codeLenRaw)) return Fail(*e);
    // The code field takes one tag byte, d length bytes and codeLen bytes, which must fit in
    // entryLen. For entryLen 6, codeLen 2 and d 1 the field takes 4 bytes and rest is 2. Comparing
    // codeLen first keeps the unsigned subtraction from wrapping.
    const uint64_t d = codeLenRaw.size();
    // The entry must hold its own code field; a shorter declared length
    // would mean a backwards skip.
    if (codeLen > entryLen || entryLen - codeLen < d + 1) return Fail(ErrInvalidGeodataFile());
    if (codeLen > s.Remaining()) {
      // Nothing to reserve for a code the file cannot hold.
      if (s.Remaining() == 0) return Fail(ErrCodeNotFound());
      return Fail(ErrFailedToReadExpectedLenBytes());
    }
    got.resize(static_cast<size_t>(codeLen));
    if (codeLen > 0 && !s.Exact(got.data(), got.size())) return Fail(eofOr(ErrFailedToReadExpectedLenBytes()));
    const uint64_t rest = entryLen - codeLen - d - 1;
    if (text::EqualFold(got, code)) {
      // Checked before the reserve below, so an invented entryLen cannot ask for a huge buffer.
      if (rest > s.Remaining()) return Fail(ErrFailedToReadExpectedLenBytes());
      std::string entry;
      entry.reserve(static_cast<size_t>(entryLen));
      entry.push_back('\x0A');
      entry += codeLenRaw;
      entry += got;
      entry.resize(static_cast<size_t>(entryLen));
      // The tag, length and code are already consumed, so they were rebuilt above and the rest is
      // read in behind them. The result is the entry's message without its outer tag and length.
      if (!s.Exact(entry.data() + (entryLen - rest), static_cast<size_t>(rest))) {
        return Fail(eofOr(ErrFailedToReadExpectedLenBytes()));
      }
      return entry;
    }
    if (!s.Skip(rest)) return Fail(ErrFailedToReadBytes());
  }
}

// These errors lead to the whole-file read. A missing code and a failed open are not among them
// and go straight to the caller.
bool Recoverable(const Error& e) {
  return Is(e, ErrFailedToReadBytes()) || Is(e, ErrFailedToReadExpectedLenBytes()) ||
         Is(e, ErrInvalidGeodataFile()) || Is(e, ErrInvalidGeodataVarintLength());
}

// The cache steps shared by both kinds.
template <class Entry, class List>
Result<Entry> UnmarshalEntry(std::map<std::string, Entry>& cache, std::string_view filename, std::string_view code,
                             bool ip, Result<Entry> (*one)(std::string_view), Result<List> (*whole)(std::string_view)) {
  // The key is lower-cased, so "CN" and "cn" share one cached entry. Failures are not stored, and
  // the next call tries the file again.
  std::string path = path::Path().HomeDir() + "/" + std::string(filename);
  std::string key = text::ToLower(path + ":" + std::string(code));
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto notFound = [&] {
    return ip ? text::Errorf("country code %s%s%s", code, " not found in ", filename)
              : text::Errorf("list %s%s%s", code, " not found in ", filename);
  };
  auto bytes = Decode(path, code);
  if (!bytes) {
    if (Is(bytes.error(), ErrCodeNotFound())) return Fail(notFound());
    if (!Recoverable(bytes.error())) return Fail(bytes.error());
    log::Warnln(ip ? "failed to decode geoip file: %s%s" : "failed to decode geosite file: %s%s", filename,
                ", fallback to the original ReadFile method");
    auto all = standard::ReadFile(path);
    if (!all) return Fail(all.error());
    auto list = whole(*all);
    if (!list) return Fail(list.error());
    for (auto& e : list->Entry) {
      if (text::EqualFold(e.CountryCode, code)) {
        // Copies into the cache before moving e out; the other order would store an emptied entry.
        // The first match wins here as in the scan.
        cache.emplace(key, e);
        return std::move(e);
      }
    }
    return Fail(notFound());
  }
  // A decoding error at this point is returned as it is, without the whole-file fallback.
  auto e = one(*bytes);
  if (!e) return Fail(e.error());
  cache.emplace(key, *e);
  return e;
}

}  // namespace

Result<std::string> Decode(const std::string& path, std::string_view code) {
  // The stream gives no reason for a failed open, so errno is read afterwards; clearing it first
  // keeps an older error from being reported.
  errno = 0;
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    Error open = Error::FromCode(std::error_code(errno ? errno : ENOENT, std::generic_category()), "open " + path);
    return Fail(text::Errorf("failed to open file: %s, base error: %s", path, open.Text()));
  }
  Scanner s(f);
  return Scan(s, code);
}

Result<router::GeoIP> GeoIPCache::Unmarshal(std::string_view filename, std::string_view code) {
  return UnmarshalEntry<router::GeoIP, router::GeoIPList>(m_, filename, code, true, &router::UnmarshalGeoIP,
                                                          &router::UnmarshalGeoIPList);
}

Result<router::GeoSite> GeoSiteCache::Unmarshal(std::string_view filename, std::string_view code) {
  return UnmarshalEntry<router::GeoSite, router::GeoSiteList>(m_, filename, code, false, &router::UnmarshalGeoSite,
                                                              &router::UnmarshalGeoSiteList);
}

// Decoding buffers are released when these calls return (nothing is kept
// but the cached entry), which is what a forced collection achieves where
// memory is garbage-collected.
Result<std::vector<router::CIDR>> Loader::LoadIPByPath(std::string_view filename, std::string_view country) {
  auto e = geoipcache_.Unmarshal(filename, country);
  if (!e) return Fail(text::Errorf("failed to decode geodata file: %s, base error: %s", filename, e.error().Text()));
  // e is this call's own copy, so moving the ranges out leaves the cached entry whole.
  return std::move(e->Cidr);
}

Result<std::vector<router::Domain>> Loader::LoadSiteByPath(std::string_view filename, std::string_view list) {
  auto e = geositecache_.Unmarshal(filename, list);
  if (!e) return Fail(text::Errorf("failed to decode geodata file: %s, base error: %s", filename, e.error().Text()));
  return std::move(e->Domain);
}

Result<std::vector<router::CIDR>> Loader::LoadIPByBytes(std::string_view, std::string_view) {
  return Fail(Error("memConservative do not support LoadIPByBytes"));
}

Result<std::vector<router::Domain>> Loader::LoadSiteByBytes(std::string_view, std::string_view) {
  return Fail(Error("memConservative do not support LoadSiteByBytes"));
}

}  // namespace zarvo::memconservative
