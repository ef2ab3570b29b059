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
  Result<Field> Next() {
    Varint tag = ConsumeVarint(b_);
    if (tag.len == 0) return Fail(ErrInvalid());
    b_.remove_prefix(tag.len);
    Field f;
    f.num = tag.value >> 3;
    f.wire = tag.value & 7;
    if (f.num == 0 || f.num > 0x1fffffff) return Fail(ErrInvalid());
    switch (f.wire) {
      case kVarint: {
        Varint v = ConsumeVarint(b_);
        if (v.len == 0) return Fail(ErrInvalid());
        b_.remove_prefix(v.len);
        f.v = v.value;
        return f;
      }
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

// A known field with the wrong wire type is malformed data.
bool Want(const Reader::Field& f, uint8_t wire) { return f.wire == wire; }

Result<std::string> Str(const Reader::Field& f, std::string_view msg, std::string_view name) {
  if (!text::ValidUTF8(f.bytes)) return Fail(ErrUTF8(msg, name));
  return std::string(f.bytes);
}

Result<Domain_Attribute> DecodeAttribute(std::string_view b) {
  Domain_Attribute a;
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    switch (f->num) {
      case 1: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto s = Str(*f, "Domain.Attribute", "key");
        if (!s) return Fail(s.error());
        a.Key = std::move(*s);
        break;
      }
      case 2:
        if (!Want(*f, kVarint)) return Fail(ErrInvalid());
        a.TypedValue = f->v != 0;
        break;
      case 3:
        if (!Want(*f, kVarint)) return Fail(ErrInvalid());
        a.TypedValue = static_cast<int64_t>(f->v);
        break;
      default:
        break;
    }
  }
  return a;
}

Result<Domain> DecodeDomain(std::string_view b) {
  Domain d;
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    switch (f->num) {
      case 1:
        if (!Want(*f, kVarint)) return Fail(ErrInvalid());
        d.Type = static_cast<Domain_Type>(static_cast<int32_t>(f->v));
        break;
      case 2: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto s = Str(*f, "Domain", "value");
        if (!s) return Fail(s.error());
        d.Value = std::move(*s);
        break;
      }
      case 3: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto a = DecodeAttribute(f->bytes);
        if (!a) return Fail(a.error());
        d.Attribute.push_back(std::move(*a));
        break;
      }
      default:
        break;
    }
  }
  return d;
}

Result<CIDR> DecodeCIDR(std::string_view b) {
  CIDR c;
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    switch (f->num) {
      case 1:
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        c.Ip.assign(f->bytes);  // bytes: any content
        break;
      case 2:
        if (!Want(*f, kVarint)) return Fail(ErrInvalid());
        c.Prefix = static_cast<uint32_t>(f->v);
        break;
      default:
        break;
    }
  }
  return c;
}

// A list: every field-1 record is one entry.
template <class List, class Entry>
Result<List> DecodeList(std::string_view b, Result<Entry> (*entry)(std::string_view)) {
  List l;
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    if (f->num != 1) continue;
    if (!Want(*f, kBytes)) return Fail(ErrInvalid());
    auto e = entry(f->bytes);
    if (!e) return Fail(e.error());
    l.Entry.push_back(std::move(*e));
  }
  return l;
}

}  // namespace

Varint ConsumeVarint(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = 0; i < b.size() && i < 10; ++i) {
    uint8_t c = static_cast<uint8_t>(b[i]);
    if (i == 9 && c > 1) return {};  // past 64 bits
    v |= uint64_t(c & 0x7f) << (7 * i);
    if (c < 0x80) return {v, i + 1};
  }
  return {};
}

Result<GeoSite> UnmarshalGeoSite(std::string_view b) {
  GeoSite g;
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    switch (f->num) {
      case 1: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto s = Str(*f, "GeoSite", "country_code");
        if (!s) return Fail(s.error());
        g.CountryCode = std::move(*s);
        break;
      }
      case 2: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto d = DecodeDomain(f->bytes);
        if (!d) return Fail(d.error());
        g.Domain.push_back(std::move(*d));
        break;
      }
      default:
        break;
    }
  }
  return g;
}

Result<GeoIP> UnmarshalGeoIP(std::string_view b) {
  GeoIP g;
  Reader r(b);
  while (!r.Done()) {
    auto f = r.Next();
    if (!f) return Fail(f.error());
    switch (f->num) {
      case 1: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto s = Str(*f, "GeoIP", "country_code");
        if (!s) return Fail(s.error());
        g.CountryCode = std::move(*s);
        break;
      }
      case 2: {
        if (!Want(*f, kBytes)) return Fail(ErrInvalid());
        auto c = DecodeCIDR(f->bytes);
        if (!c) return Fail(c.error());
        g.Cidr.push_back(std::move(*c));
        break;
      }
      case 3:
        if (!Want(*f, kVarint)) return Fail(ErrInvalid());
        g.ReverseMatch = f->v != 0;
        break;
      default:
        break;
    }
  }
  return g;
}

Result<GeoSiteList> UnmarshalGeoSiteList(std::string_view b) {
  return DecodeList<GeoSiteList, GeoSite>(b, &UnmarshalGeoSite);
}

Result<GeoIPList> UnmarshalGeoIPList(std::string_view b) {
  return DecodeList<GeoIPList, GeoIP>(b, &UnmarshalGeoIP);
}

}  // namespace zarvo::router
