// The MessagePack form of EtagWithHash, written and read by hand: three
// fixed members, so a general MessagePack library would add nothing.
#include "engine/component/profile/cachefile/cachefile.h"

#include "engine/common/text/format.h"

namespace zarvo::cachefile {

namespace {

// Appends the low bytes of v, most significant first, as MessagePack orders its numbers;
// PutBE(out, 0x0102, 2) appends 01 02. Bits above the given width are dropped, so the caller picks
// a width that holds the value.
void PutBE(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The header grows with the length: up to 31 bytes the length sits in the code byte itself, so
// "Hash" starts with 0xa4, while a text of 200 bytes starts with d9 c8.
void PutStr(std::string& out, std::string_view s) {
  size_t n = s.size();
  if (n < 32) {
    out.push_back(static_cast<char>(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(static_cast<char>(0xd9));
    PutBE(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0xda));
    PutBE(out, n, 2);
  } else {
    out.push_back(static_cast<char>(0xdb));
    PutBE(out, n, 4);
  }
  out.append(s);
}

// The timestamp extension (type -1) in the smallest form that holds the time.
void PutTime(std::string& out, int64_t sec, uint32_t nsec) {
  // The cast makes negative seconds huge, so times before 1970 fail this test and take the 96-bit
  // form, as do seconds that need more than 34 bits.
  if ((static_cast<uint64_t>(sec) >> 34) == 0) {
    uint64_t data64 = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    // The upper half is zero only when nsec is 0 and sec fits in 32 bits. Second 1 gives d6 ff 00
    // 00 00 01; one nanosecond more gives d7 ff 00 00 00 04 00 00 00 01.
    if ((data64 & 0xffffffff00000000ull) == 0) {
      out.push_back(static_cast<char>(0xd6));
      out.push_back(static_cast<char>(0xff));
      PutBE(out, data64, 4);
    } else {
      out.push_back(static_cast<char>(0xd7));
      out.push_back(static_cast<char>(0xff));
      PutBE(out, data64, 8);
    }
    return;
  }
  // This form states its length, 12, ahead of the type byte, and stores nanoseconds before
  // seconds; Timestamp reads them in the same order.
  out.push_back(static_cast<char>(0xc7));
  out.push_back(12);
  out.push_back(static_cast<char>(0xff));
  PutBE(out, nsec, 4);
  PutBE(out, static_cast<uint64_t>(sec), 8);
}

// A cursor over borrowed bytes. The views it returns point into the input, so they must not
// outlive it. pos_ never passes the end, which keeps the subtractions in BE and Take from
// wrapping.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}

  Result<uint8_t> Byte() {
    if (pos_ >= d_.size()) return Fail(Error("msgpack: unexpected end of data"));
    return static_cast<uint8_t>(d_[pos_++]);
  }
  Result<uint64_t> BE(int n) {
    if (d_.size() - pos_ < static_cast<size_t>(n)) return Fail(Error("msgpack: unexpected end of data"));
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  Result<std::string_view> Take(uint64_t n) {
    // Compares with what is left instead of adding n to pos_, since a length read from the data
    // could make that sum wrap.
    if (d_.size() - pos_ < n) return Fail(Error("msgpack: unexpected end of data"));
    std::string_view s = d_.substr(pos_, n);
    pos_ += n;
    return s;
  }

  Result<uint64_t> MapLen() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    if ((*c & 0xf0) == 0x80) return *c & 0x0f;
    if (*c == 0xde) return BE(2);
    if (*c == 0xdf) return BE(4);
    return Fail(text::Errorf("msgpack: invalid code=%x decoding map length", *c));
  }

  Result<std::string_view> Str() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint64_t n;
    if ((*c & 0xe0) == 0xa0) {
      n = *c & 0x1f;
    } else if (*c >= 0xd9 && *c <= 0xdb) {
      // The code gives the width of the length field: 0xd9, 0xda and 0xdb mean 1, 2 and 4 bytes.
      auto l = BE(1 << (*c - 0xd9));
      if (!l) return Fail(l.error());
      n = *l;
    } else if (*c == 0xc0) {
      return std::string_view{};  // nil reads as the empty text
    } else {
      return Fail(text::Errorf("msgpack: invalid code=%x decoding string", *c));
    }
    return Take(n);
  }

  Result<std::string_view> Bin() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    if (*c == 0xc0) return std::string_view{};
    if (*c >= 0xc4 && *c <= 0xc6) {
      auto l = BE(1 << (*c - 0xc4));
      if (!l) return Fail(l.error());
      return Take(*l);
    }
    // Strings are accepted for binary, as the common decoders do.
    --pos_;
    return Str();
  }

  Result<text::Time> Timestamp() {
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint64_t len;
    if (*c == 0xd6) {
      len = 4;
    } else if (*c == 0xd7) {
      len = 8;
    } else if (*c == 0xc7) {
      auto l = BE(1);
      if (!l) return Fail(l.error());
      len = *l;
    } else if (*c == 0xc0) {
      return text::Time{};
    } else {
      return Fail(text::Errorf("msgpack: invalid code=%x decoding time", *c));
    }
    auto type = Byte();
    if (!type) return Fail(type.error());
    if (*type != 0xff) return Fail(text::Errorf("msgpack: unexpected ext type %d decoding time", int8_t(*type)));
    if (len == 4) {
      auto s = BE(4);
      if (!s) return Fail(s.error());
      return text::Time::Unix(static_cast<int64_t>(*s), 0);
    }
    if (len == 8) {
      auto v = BE(8);
      if (!v) return Fail(v.error());
      uint64_t nsec = *v >> 34;
      // The 30 bits above the seconds can hold up to 1073741823, more than a second has
      // nanoseconds, so the excess is refused.
      if (nsec > 999999999) return Fail(Error("msgpack: invalid nanoseconds in time"));
      return text::Time::Unix(static_cast<int64_t>(*v & 0x3ffffffffull), static_cast<int64_t>(nsec));
    }
    if (len == 12) {
      auto nsec = BE(4);
      if (!nsec) return Fail(nsec.error());
      auto sec = BE(8);
      if (!sec) return Fail(sec.error());
      if (*nsec > 999999999) return Fail(Error("msgpack: invalid nanoseconds in time"));
      // The cast back to signed restores seconds before 1970.
      return text::Time::Unix(static_cast<int64_t>(*sec), static_cast<int64_t>(*nsec));
    }
    return Fail(text::Errorf("msgpack: invalid ext len=%d decoding time", len));
  }

  // Steps over one value of any kind; nesting is bounded.
  Result<void> Skip(int depth = 0) {
    // Each level of nesting is a recursive call and can cost the input just one byte, so without
    // this limit a short record could exhaust the stack.
    if (depth > 32) return Fail(Error("msgpack: exceeded max depth"));
    auto c = Byte();
    if (!c) return Fail(c.error());
    uint8_t b = *c;
    auto skip_n = [&](uint64_t n) -> Result<void> {
      auto t = Take(n);
      if (!t) return Fail(t.error());
      return {};
    };
    auto items = [&](uint64_t n) -> Result<void> {
      // A false count cannot keep this loop running: every Skip consumes at least one byte or
      // fails, so it ends with the data.
      for (uint64_t i = 0; i < n; i++) {
        if (auto r = Skip(depth + 1); !r) return r;
      }
      return {};
    };
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return {};
    // A map holds a key and a value per entry, so 0x82 is followed by four values.
    if ((b & 0xf0) == 0x80) return items(2ull * (b & 0x0f));
    if ((b & 0xf0) == 0x90) return items(b & 0x0f);
    if ((b & 0xe0) == 0xa0) return skip_n(b & 0x1f);
    switch (b) {
      case 0xc4: case 0xc5: case 0xc6: case 0xd9: case 0xda: case 0xdb: {
        int w = (b >= 0xd9) ? 1 << (b - 0xd9) : 1 << (b - 0xc4);
        auto l = BE(w);
        if (!l) return Fail(l.error());
        return skip_n(*l);
      }
      case 0xc7: case 0xc8: case 0xc9: {
        auto l = BE(1 << (b - 0xc7));
        if (!l) return Fail(l.error());
        // The stated length leaves out the type byte, hence the extra one; the fixed sizes from
        // 0xd4 to 0xd8 include it too.
        return skip_n(*l + 1);
      }
      case 0xca: return skip_n(4);
      case 0xcb: return skip_n(8);
      case 0xcc: case 0xd0: return skip_n(1);
      case 0xcd: case 0xd1: return skip_n(2);
      case 0xce: case 0xd2: return skip_n(4);
      case 0xcf: case 0xd3: return skip_n(8);
      case 0xd4: return skip_n(2);
      case 0xd5: return skip_n(3);
      case 0xd6: return skip_n(5);
      case 0xd7: return skip_n(9);
      case 0xd8: return skip_n(17);
      case 0xdc: case 0xdd: {
        auto l = BE(b == 0xdc ? 2 : 4);
        if (!l) return Fail(l.error());
        return items(*l);
      }
      case 0xde: case 0xdf: {
        auto l = BE(b == 0xde ? 2 : 4);
        if (!l) return Fail(l.error());
        // The count is 64 bits wide here, so doubling even 0xffffffff does not overflow.
        return items(2 * *l);
      }
      default: return Fail(text::Errorf("msgpack: invalid code=%x", b));
    }
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

std::string EncodeEtagWithHash(const EtagWithHash& e) {
  std::string out;
  // Only a hint: with a short ETag and the 8-byte time the rest takes 45 bytes, and longer forms
  // let the string grow.
  out.reserve(48 + e.ETag.size());
  // A map of three entries; the count must change with the members written below.
  out.push_back(static_cast<char>(0x83));
  PutStr(out, "Hash");
  out.push_back(static_cast<char>(0xc4));
  // The length goes out before the bytes, so Bytes() must yield exactly 16.
  out.push_back(16);
  for (uint8_t b : e.Hash.Bytes()) out.push_back(static_cast<char>(b));
  PutStr(out, "ETag");
  PutStr(out, e.ETag);
  PutStr(out, "Time");
  PutTime(out, e.Time.Unix(), static_cast<uint32_t>(e.Time.Nanosecond()));
  return out;
}

// Members may come in any order. A repeated one overwrites the earlier value, a missing one leaves
// out as it was, and bytes after the map are not looked at.
Result<void> DecodeEtagWithHash(std::string_view data, EtagWithHash& out) {
  Reader r(data);
  auto n = r.MapLen();
  if (!n) return Fail(n.error());
  for (uint64_t i = 0; i < *n; i++) {
    auto key = r.Str();
    if (!key) return Fail(key.error());
    if (*key == "Hash") {
      auto b = r.Bin();
      if (!b) return Fail(b.error());
      // Decoded into a local first, so a hash that is refused leaves out.Hash untouched.
      utils::HashType h;
      auto u = h.UnmarshalBinary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b->data()), b->size()));
      if (!u) return Fail(u.error());
      out.Hash = h;
    } else if (*key == "ETag") {
      auto s = r.Str();
      if (!s) return Fail(s.error());
      out.ETag = std::string(*s);
    } else if (*key == "Time") {
      auto t = r.Timestamp();
      if (!t) return Fail(t.error());
      out.Time = *t;
    } else if (auto s = r.Skip(); !s) {
      return s;
    }
  }
  return {};
}

}  // namespace zarvo::cachefile
