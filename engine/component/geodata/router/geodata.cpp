/*
 * Turns protobuf wire bytes into the GeoSite and GeoIP records. Reader cuts one message into
 * fields, Fields hands them to a callback, and the decoder of that message switches on the field
 * number to fill its struct. Nested messages go through Append, which runs the inner decoder on
 * the bytes of the field, so control descends from list to entry to domain or range. The first
 * error at any depth is passed up unchanged and the partly filled record is dropped. Views point
 * into the input while decoding, but the records copy what they keep.
 */
#include "engine/component/geodata/router/geodata.h"

#include "engine/common/text/unicode.h"

namespace zarvo::router {

namespace {

const Error& ErrInvalid() {
  static const Error e("proto: cannot parse invalid wire-format data");
  return e;
}

Error ErrUTF8(std::string_view msg, std::string_view field) {
  return Error("proto: field " + std::string(msg) + "." + std::string(field) + " contains invalid UTF-8");
}

enum Wire : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

// Walks the fields of one message.
class Reader {
 public:
  // Holds a view, not a copy, so the bytes must outlive the Reader and the Field values it hands
  // out.
  explicit Reader(std::string_view b) : b_(b) {}
  bool Done() const { return b_.empty(); }

  // The next field's number and wire type, its varint value (kVarint) or
  // its bytes (kBytes); other wire types are skipped by Next itself.
  struct Field {
    uint64_t num = 0;
    uint8_t wire = 0;
    uint64_t v = 0;
    std::string_view bytes;
  };
  // Consumes from the front of b_ as it goes, also on the way to an error. After a failure b_ may
  // stand in the middle of a field, so the walk has to stop there, as Fields does.
  Result<Field> Next() {
    Varint tag = ConsumeVarint(b_);
    if (tag.len == 0) return Fail(ErrInvalid());
    b_.remove_prefix(tag.len);
    Field f;
    // The low three bits are the wire type and the rest is the number: tag 0x0a is 10, which gives
    // field 1 with wire type 2 (kBytes).
    f.num = tag.value >> 3;
    f.wire = tag.value & 7;
    // Protobuf field numbers run from 1 to 2^29 - 1.
    if (f.num == 0 || f.num > 0x1fffffff) return Fail(ErrInvalid());
    switch (f.wire) {
      case kVarint: {
        Varint v = ConsumeVarint(b_);
        if (v.len == 0) return Fail(ErrInvalid());
        b_.remove_prefix(v.len);
        f.v = v.value;
        return f;
      }
      // Fixed-width values are stepped over without being stored. The field is still returned with
      // its wire type, so Want can refuse it where a known field expects another type.
      case kFixed64:
        if (b_.size() < 8) return Fail(ErrInvalid());
        b_.remove_prefix(8);
        return f;
      case kFixed32:
        if (b_.size() < 4) return Fail(ErrInvalid());
        b_.remove_prefix(4);
        return f;
      case kBytes: {
        Varint n = ConsumeVarint(b_);
        if (n.len == 0) return Fail(ErrInvalid());
        b_.remove_prefix(n.len);
        if (n.value > b_.size()) return Fail(ErrInvalid());  // checked before anything is kept
        f.bytes = b_.substr(0, n.value);
        b_.remove_prefix(n.value);
        return f;
      }
      default:
        // Groups are not part of this schema (and of no proto3 message).
        return Fail(ErrInvalid());
    }
  }

 private:
  std::string_view b_;
};

// Calls on(field) for every field of one message; on's error ends the walk.
template <class On>
Result<void> Fields(std::string_view b, On on) {
  // An empty message has no fields and succeeds with the record's defaults, which is how proto3
  // encodes a record of default values.
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    if (auto e = on(*f); !e) return e;
  }
  return {};
}

// A known field with the wrong wire type is malformed data.
Result<void> Want(const Reader::Field& f, uint8_t wire) {
  if (f.wire != wire) return Fail(ErrInvalid());
  return {};
}

// Writes out only after both checks pass. When a field is repeated in the data the last value
// wins, as proto3 asks for singular fields.
Result<void> Str(const Reader::Field& f, std::string_view msg, std::string_view name, std::string& out) {
  if (auto w = Want(f, kBytes); !w) return w;
  if (!text::ValidUTF8(f.bytes)) return Fail(ErrUTF8(msg, name));
  out.assign(f.bytes);
  return {};
}

// Yields all 64 bits; narrowing to bool, int32 or uint32 is left to the caller.
Result<void> Uint(const Reader::Field& f, uint64_t& out) {
  if (auto w = Want(f, kVarint); !w) return w;
  out = f.v;
  return {};
}

// A repeated message field: decode and append.
template <class T>
Result<void> Append(const Reader::Field& f, Result<T> (*decode)(std::string_view), std::vector<T>& out) {
  if (auto w = Want(f, kBytes); !w) return w;
  // The inner decoder sees only this field's bytes, so a bad length inside it cannot reach into
  // the next record.
  auto v = decode(f.bytes);
  if (!v) return Fail(v.error());
  out.push_back(std::move(*v));
  return {};
}

Result<Domain_Attribute> DecodeAttribute(std::string_view b) {
  Domain_Attribute a;
  uint64_t v = 0;
  auto r = Fields(b, [&](const Reader::Field& f) -> Result<void> {
    switch (f.num) {
      case 1:
        return Str(f, "Domain.Attribute", "key", a.Key);
      case 2:
        if (auto e = Uint(f, v); !e) return e;
        // Fields 2 and 3 share one variant, so whichever comes later in the data replaces the
        // other, like a protobuf oneof.
        a.TypedValue = v != 0;
        return {};
      case 3:
        if (auto e = Uint(f, v); !e) return e;
        // A negative int64 travels as its 64-bit two's complement: -5 arrives as 2^64 - 5 and the
        // cast brings -5 back.
        a.TypedValue = static_cast<int64_t>(v);
        return {};
      default:
        return {};
    }
  });
  if (!r) return Fail(r.error());
  return a;
}

Result<Domain> DecodeDomain(std::string_view b) {
  Domain d;
  uint64_t v = 0;
  auto r = Fields(b, [&](const Reader::Field& f) -> Result<void> {
    switch (f.num) {
      case 1:
        if (auto e = Uint(f, v); !e) return e;
        // Numbers outside the named types are kept as they are, so the matcher builders decide
        // what to do with them.
        d.Type = static_cast<Domain_Type>(static_cast<int32_t>(v));
        return {};
      case 2:
        return Str(f, "Domain", "value", d.Value);
      case 3:
        return Append(f, &DecodeAttribute, d.Attribute);
      default:
        return {};
    }
  });
  if (!r) return Fail(r.error());
  return d;
}

Result<CIDR> DecodeCIDR(std::string_view b) {
  CIDR c;
  uint64_t v = 0;
  auto r = Fields(b, [&](const Reader::Field& f) -> Result<void> {
    switch (f.num) {
      case 1:
        if (auto e = Want(f, kBytes); !e) return e;
        // The length is not checked here either; NewGeoIPMatcher refuses addresses of a wrong
        // size.
        c.Ip.assign(f.bytes);  // bytes: any content
        return {};
      case 2:
        if (auto e = Uint(f, v); !e) return e;
        // Keeps the low 32 bits; whether the prefix fits the address family is not judged here.
        c.Prefix = static_cast<uint32_t>(v);
        return {};
      default:
        return {};
    }
  });
  if (!r) return Fail(r.error());
  return c;
}

// A list: every field-1 record is one entry.
template <class List, class Entry>
Result<List> DecodeList(std::string_view b, Result<Entry> (*entry)(std::string_view)) {
  List l;
  auto r = Fields(b, [&](const Reader::Field& f) -> Result<void> {
    // Fields other than 1 succeed without a look at their wire type, while field 1 must be kBytes
    // or Append fails.
    return f.num == 1 ? Append(f, entry, l.Entry) : Result<void>{};
  });
  if (!r) return Fail(r.error());
  return l;
}

}  // namespace

// Seven bits per byte, lowest group first, with the top bit meaning that more follows. Bytes 0x96
// 0x01 give 0x16 + (1 << 7) = 22 + 128 = 150 with length 2.
Varint ConsumeVarint(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 10; ++i) {
    uint8_t c = static_cast<uint8_t>(b[i]);
    // Nine bytes fill bits 0 to 62, so the tenth may add only bit 63. This also refuses a tenth
    // byte that asks for an eleventh.
    if (i == 9 && c > 1) return {};  // past 64 bits
    v |= uint64_t(c & 0x7f) << (7 * i);
    if (c < 0x80) return {v, i + 1};
  }
  return {};
}

Result<GeoSite> UnmarshalGeoSite(std::string_view b) {
  GeoSite g;
  auto r = Fields(b, [&](const Reader::Field& f) -> Result<void> {
    switch (f.num) {
      case 1:
        return Str(f, "GeoSite", "country_code", g.CountryCode);
      case 2:
        return Append(f, &DecodeDomain, g.Domain);
      default:
        return {};
    }
  });
  if (!r) return Fail(r.error());
  return g;
}

Result<GeoIP> UnmarshalGeoIP(std::string_view b) {
  GeoIP g;
  uint64_t v = 0;
  auto r = Fields(b, [&](const Reader::Field& f) -> Result<void> {
    switch (f.num) {
      case 1:
        return Str(f, "GeoIP", "country_code", g.CountryCode);
      case 2:
        return Append(f, &DecodeCIDR, g.Cidr);
      case 3:
        if (auto e = Uint(f, v); !e) return e;
        g.ReverseMatch = v != 0;
        return {};
      default:
        return {};
    }
  });
  if (!r) return Fail(r.error());
  return g;
}

Result<GeoSiteList> UnmarshalGeoSiteList(std::string_view b) {
  return DecodeList<GeoSiteList, GeoSite>(b, &UnmarshalGeoSite);
}

Result<GeoIPList> UnmarshalGeoIPList(std::string_view b) {
  return DecodeList<GeoIPList, GeoIP>(b, &UnmarshalGeoIP);
}

}  // namespace zarvo::router
