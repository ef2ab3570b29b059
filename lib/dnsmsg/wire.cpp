// Packing and unpacking of messages.
#include <algorithm>

#include "lib/dnsmsg/msg.h"
#include "lib/dnsmsg/wire_internal.h"

namespace zarvo::dnsmsg {
namespace detail {
namespace {

// The wire form of labels[from..] (without the root byte).
std::string SuffixKey(const std::vector<std::string>& labels, size_t from) {
  // The length bytes keep label borders in the key, so {"ab"} and {"a", "b"} differ. Keys match
  // byte for byte.
  std::string key;
  for (size_t i = from; i < labels.size(); ++i) {
    key.push_back(static_cast<char>(labels[i].size()));
    key += labels[i];
  }
  return key;
}

Result<std::array<uint8_t, 4>> V4Bytes(const netip::Addr& a) {
  netip::Addr u = a.Unmap();
  if (!u.Is4()) return Fail(ErrRdata());
  return u.As4();
}

// Refuses just the invalid address. The ipv6hint branch of Packer::Svcb is stricter and asks for
// Is6.
Result<std::array<uint8_t, 16>> V6Bytes(const netip::Addr& a) {
  if (!a.IsValid()) return Fail(ErrRdata());
  return a.As16();
}

}  // namespace

// Network byte order, high byte first: 0x1234 goes out as 12 34.
void Packer::U16(uint16_t v) {
  buf_.push_back(static_cast<uint8_t>(v >> 8));
  buf_.push_back(static_cast<uint8_t>(v));
}

void Packer::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  U16(static_cast<uint16_t>(v));
}

Result<void> Packer::Name(std::string_view name, bool may_compress) {
  auto labels = SplitLabels(name);
  if (!labels) return Fail(labels.error());
  // Index of the first label that a pointer replaces; equal to the label count while there is no
  // match.
  size_t hit = labels->size();
  uint16_t pointer = 0;
  // may_compress controls the lookup alone. A name written in full is still entered in table_
  // below, so a later name may point at it.
  if (compress_ && may_compress) {
    // The longest suffix already written wins.
    for (size_t i = 0; i < labels->size(); ++i) {
      auto it = table_.find(SuffixKey(*labels, i));
      if (it != table_.end()) {
        hit = i;
        pointer = it->second;
        break;
      }
    }
  }
  // Each suffix is entered before its label is written, because buf_.size() is then the offset
  // where that suffix starts. try_emplace keeps the earliest offset for a repeated suffix.
  for (size_t i = 0; i < hit; ++i) {
    // Only offsets below 2^14 fit in a pointer.
    if (compress_ && buf_.size() < 0x4000) table_.try_emplace(SuffixKey(*labels, i), static_cast<uint16_t>(buf_.size()));
    const std::string& l = (*labels)[i];
    U8(static_cast<uint8_t>(l.size()));
    Bytes(l);
  }
  if (hit < labels->size()) {
    U16(static_cast<uint16_t>(0xC000 | pointer));
  } else {
    U8(0);
  }
  return {};
}

// The counts are cut to 16 bits and low_rcode to four, so PackWith checks the ranges beforehand. A
// response with opcode 4 and the authoritative bit gives 0x8000 | 0x2000 | 0x0400 = 0xA400.
// HeaderFrom reads the same layout back.
void Packer::Header(const MsgHdr& h, size_t qd, size_t an, size_t ns, size_t ar, int low_rcode) {
  U16(h.id);
  uint16_t flags = static_cast<uint16_t>((h.opcode & 0xF) << 11 | (low_rcode & 0xF));
  if (h.response) flags |= 1u << 15;
  if (h.authoritative) flags |= 1u << 10;
  if (h.truncated) flags |= 1u << 9;
  if (h.recursion_desired) flags |= 1u << 8;
  if (h.recursion_available) flags |= 1u << 7;
  if (h.zero) flags |= 1u << 6;
  if (h.authenticated_data) flags |= 1u << 5;
  if (h.checking_disabled) flags |= 1u << 4;
  U16(flags);
  U16(static_cast<uint16_t>(qd));
  U16(static_cast<uint16_t>(an));
  U16(static_cast<uint16_t>(ns));
  U16(static_cast<uint16_t>(ar));
}

Result<void> Packer::Question(const dnsmsg::Question& q) {
  if (auto r = Name(q.name, true); !r) return r;
  U16(q.qtype);
  U16(q.qclass);
  return {};
}

// A failure leaves a partly written record in buf_, so the packer must be dropped then, as
// PackWith does by returning without calling Take.
Result<void> Packer::Record(const RR& rr, std::optional<uint32_t> ttl_override) {
  if (auto r = Name(rr.name, true); !r) return r;
  U16(rr.type);
  U16(rr.cls);
  U32(ttl_override.value_or(rr.ttl));
  // The rdata length is unknown until its names are compressed, so two zero bytes hold the place
  // and are filled in afterwards. Writing the rdata elsewhere first would make the offsets in
  // table_ wrong. The 2 taken off below is the length field itself.
  size_t len_at = buf_.size();
  U16(0);
  if (auto r = RData(rr); !r) return r;
  size_t len = buf_.size() - len_at - 2;
  if (len > 0xFFFF) return Fail(ErrRdata());
  buf_[len_at] = static_cast<uint8_t>(len >> 8);
  buf_[len_at + 1] = static_cast<uint8_t>(len);
  return {};
}

// Chooses the layout by the alternative held in data, while Record has already written rr.type;
// the two must agree for the record to be readable.
Result<void> Packer::RData(const RR& rr) {
  struct Visitor {
    Packer& p;
    Result<void> operator()(const A& d) {
      auto b = V4Bytes(d.addr);
      if (!b) return Fail(b.error());
      p.Bytes(*b);
      return {};
    }
    Result<void> operator()(const AAAA& d) {
      auto b = V6Bytes(d.addr);
      if (!b) return Fail(b.error());
      p.Bytes(*b);
      return {};
    }
    // The RFC 1035 types may be compressed; newer ones must not be.
    Result<void> operator()(const CNAME& d) { return p.Name(d.target, true); }
    Result<void> operator()(const NS& d) { return p.Name(d.ns, true); }
    Result<void> operator()(const PTR& d) { return p.Name(d.ptr, true); }
    Result<void> operator()(const MX& d) {
      p.U16(d.preference);
      return p.Name(d.mx, true);
    }
    // An empty list writes no bytes, and UnpackRData turns the empty rdata back into an empty TXT.
    Result<void> operator()(const TXT& d) {
      for (const std::string& s : d.txt) {
        // The length has one octet; 256 would wrap to 0 and the string's bytes would be read as
        // further lengths.
        if (s.size() > 255) return Fail(ErrRdata());
        p.U8(static_cast<uint8_t>(s.size()));
        p.Bytes(s);
      }
      return {};
    }
    Result<void> operator()(const SOA& d) {
      if (auto r = p.Name(d.ns, true); !r) return r;
      if (auto r = p.Name(d.mbox, true); !r) return r;
      p.U32(d.serial);
      p.U32(d.refresh);
      p.U32(d.retry);
      p.U32(d.expire);
      p.U32(d.minttl);
      return {};
    }
    Result<void> operator()(const SRV& d) {
      p.U16(d.priority);
      p.U16(d.weight);
      p.U16(d.port);
      // Written in full, though the name may still serve as a target for later pointers.
      return p.Name(d.target, false);
    }
    Result<void> operator()(const SVCB& d) { return p.Svcb(d); }
    Result<void> operator()(const HTTPS& d) { return p.Svcb(d); }
    Result<void> operator()(const OPT& d) { return p.Opt(d); }
    // For types in kNameLayouts, UnpackRData has already expanded the names, so a raw copy carries
    // no pointer into the old message.
    Result<void> operator()(const Unknown& d) {
      p.Bytes(d.rdata);
      return {};
    }
  };
  return std::visit(Visitor{*this}, rr.data);
}

Result<void> Packer::Svcb(const SvcbData& d) {
  U16(d.priority);
  if (auto r = Name(d.target, false); !r) return r;
  // Sorting pointers leaves the caller's record untouched. The wire needs ascending keys, and
  // UnpackSvcb refuses any other order.
  std::vector<const SvcbKeyValue*> sorted;
  for (const SvcbKeyValue& kv : d.value) sorted.push_back(&kv);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SvcbKeyValue* a, const SvcbKeyValue* b) { return SvcbKey(*a) < SvcbKey(*b); });
  for (size_t i = 0; i < sorted.size(); ++i) {
    const SvcbKeyValue& kv = *sorted[i];
    uint16_t key = SvcbKey(kv);
    // After sorting, equal keys are neighbours, so comparing with the one before finds every
    // duplicate. Key 65535 is refused on unpacking too.
    if (key == 65535 || (i > 0 && SvcbKey(*sorted[i - 1]) == key)) return Fail(ErrSvcb());
    U16(key);
    size_t len_at = buf_.size();
    U16(0);
    // SvcbNoDefaultAlpn matches no branch in this chain, writes nothing and so keeps a length of
    // 0, which is what UnpackSvcbValue expects of it.
    if (auto* m = std::get_if<SvcbMandatory>(&kv)) {
      // Kept in the order given, so a relayed record stays as it came.
      for (uint16_t k : m->keys) U16(k);
    } else if (auto* a = std::get_if<SvcbAlpn>(&kv)) {
      for (const std::string& id : a->alpn) {
        // Whatever unpacks must pack again (a reply is relayed as received).
        if (id.size() > 255) return Fail(ErrSvcb());
        U8(static_cast<uint8_t>(id.size()));
        Bytes(id);
      }
    } else if (auto* port = std::get_if<SvcbPort>(&kv)) {
      U16(port->port);
    } else if (auto* h4 = std::get_if<SvcbIPv4Hint>(&kv)) {
      for (const netip::Addr& a : h4->hint) {
        auto b = V4Bytes(a);
        if (!b) return Fail(ErrSvcb());
        Bytes(*b);
      }
    } else if (auto* ech = std::get_if<SvcbECHConfig>(&kv)) {
      Bytes(ech->ech);
    } else if (auto* h6 = std::get_if<SvcbIPv6Hint>(&kv)) {
      for (const netip::Addr& a : h6->hint) {
        // An IPv4 address is refused here instead of being widened to 16 bytes.
        if (!a.Is6()) return Fail(ErrSvcb());
        Bytes(a.As16());
      }
    } else if (auto* local = std::get_if<SvcbLocal>(&kv)) {
      Bytes(local->data);
    }
    size_t len = buf_.size() - len_at - 2;
    if (len > 0xFFFF) return Fail(ErrSvcb());
    buf_[len_at] = static_cast<uint8_t>(len >> 8);
    buf_[len_at + 1] = static_cast<uint8_t>(len);
  }
  return {};
}

// Options go out in the order held, duplicates included. Each is a code, a length filled in
// afterwards as in Record, and the value.
Result<void> Packer::Opt(const OPT& o) {
  for (const EdnsOption& opt : o.options) {
    U16(EdnsCode(opt));
    size_t len_at = buf_.size();
    U16(0);
    if (auto* s = std::get_if<EdnsSubnet>(&opt)) {
      U16(s->family);
      U8(s->source_netmask);
      U8(s->source_scope);
      std::vector<uint8_t> addr;
      switch (s->family) {
        case 0:
          // dig sends family 0 with a zero prefix; accept that and nothing else.
          if (s->source_netmask != 0) return Fail(ErrEdnsFamily());
          break;
        case 1: {
          // The prefix is checked before the address, so a bad prefix is the error reported when
          // both are wrong.
          if (s->source_netmask > 32) return Fail(ErrEdnsNetmask());
          netip::Addr u = s->address.Unmap();
          if (!u.Is4()) return Fail(ErrEdnsAddress());
          auto b = u.As4();
          addr.assign(b.begin(), b.end());
          break;
        }
        case 2: {
          if (s->source_netmask > 128) return Fail(ErrEdnsNetmask());
          if (!s->address.IsValid()) return Fail(ErrEdnsAddress());
          auto b = s->address.As16();
          addr.assign(b.begin(), b.end());
          break;
        }
        default:
          return Fail(ErrEdnsFamily());
      }
      // Only the bytes the prefix covers, with the bits past it zero.
      size_t need = (s->source_netmask + 7u) / 8u;
      addr.resize(std::min(need, addr.size()));
      if (unsigned rest = s->source_netmask % 8u; rest != 0 && !addr.empty())
        addr.back() &= static_cast<uint8_t>(0xFF << (8 - rest));
      Bytes(addr);
    } else if (auto* pad = std::get_if<EdnsPadding>(&opt)) {
      Bytes(pad->padding);
    } else if (auto* local = std::get_if<EdnsLocal>(&opt)) {
      Bytes(local->data);
    }
    size_t len = buf_.size() - len_at - 2;
    if (len > 0xFFFF) return Fail(ErrRdata());
    buf_[len_at] = static_cast<uint8_t>(len >> 8);
    buf_[len_at + 1] = static_cast<uint8_t>(len);
  }
  return {};
}

// Size without compression, found by packing into a scratch buffer. 0 means the record cannot be
// packed; it cannot be mistaken for a size, as even a root name with empty rdata takes 11 bytes.
size_t RecordLen(const RR& rr) {
  Packer p(false);
  if (!p.Record(rr)) return 0;
  return p.Size();
}

}  // namespace detail

// ---- packing ---------------------------------------------------------------------

namespace {

// Index of the last OPT record of the additional section, or -1.
ptrdiff_t LastOpt(const std::vector<RR>& extra) {
  // The test compares before decrementing, so the loop ends after index 0 without the unsigned
  // index wrapping into the body, and an empty vector skips it.
  for (size_t i = extra.size(); i-- > 0;)
    if (extra[i].type == TypeOPT) return static_cast<ptrdiff_t>(i);
  return -1;
}

}  // namespace

// Ranges are checked before any byte is written, since Header would silently cut values that are
// too large.
Result<std::vector<uint8_t>> PackWith(const Msg& msg, bool compress) {
  if (msg.rcode < 0 || msg.rcode > 0xFFF) return Fail(ErrRcode());
  ptrdiff_t opt = LastOpt(msg.extra);
  // The header holds four rcode bits; the other eight travel in an OPT record, so 16 and above
  // need one.
  if (opt < 0 && msg.rcode > 0xF) return Fail(ErrExtendedRcode());
  if (msg.question.size() > 0xFFFF || msg.answer.size() > 0xFFFF || msg.ns.size() > 0xFFFF ||
      msg.extra.size() > 0xFFFF)
    return Fail(ErrTooManyRecords());
  // The header has to go in first: name offsets count from the start of the packer's buffer, which
  // must be the start of the message.
  detail::Packer p(compress);
  p.Header(msg, msg.question.size(), msg.answer.size(), msg.ns.size(), msg.extra.size(), msg.rcode & 0xF);
  for (const Question& q : msg.question)
    if (auto r = p.Question(q); !r) return Fail(r.error());
  for (const RR& rr : msg.answer)
    if (auto r = p.Record(rr); !r) return Fail(r.error());
  for (const RR& rr : msg.ns)
    if (auto r = p.Record(rr); !r) return Fail(r.error());
  for (size_t i = 0; i < msg.extra.size(); ++i) {
    // Stays empty for all records but the last OPT, so those keep their own ttl. For rcode 16 the
    // header gets 0 and the top byte of the OPT ttl gets 16 >> 4 = 1; version and flags in the
    // lower 24 bits are kept.
    std::optional<uint32_t> ttl;
    // The OPT record carries the rcode's high bits, whatever it held before.
    if (static_cast<ptrdiff_t>(i) == opt)
      ttl = (msg.extra[i].ttl & 0x00FFFFFFu) | (static_cast<uint32_t>(msg.rcode >> 4) & 0xFFu) << 24;
    if (auto r = p.Record(msg.extra[i], ttl); !r) return Fail(r.error());
  }
  return p.Take();
}

Result<std::vector<uint8_t>> Pack(const Msg& msg) { return PackWith(msg, msg.compress); }

// Packs the whole message to measure it, so it costs as much as Pack. 0 means packing failed,
// since the header alone takes 12 bytes.
size_t Len(const Msg& msg) {
  auto b = Pack(msg);
  return b ? b->size() : 0;
}

// ---- unpacking -------------------------------------------------------------------

namespace {

// Cursor over a message. msg stays the whole message even when end marks the end of one rdata,
// because compression pointers lead back to earlier bytes. end must not exceed msg.size(). A read
// that fails leaves off where it was.
struct Reader {
  std::span<const uint8_t> msg;
  size_t off = 0;
  size_t end = 0;  // reads stop here (the end of the current rdata or message)

  // off <= end comes first: without it, end - off could wrap to a huge number and let a read
  // through.
  bool Has(size_t n) const { return off <= end && end - off >= n; }
  Result<uint8_t> U8() {
    if (!Has(1)) return Fail(ErrBuf());
    return msg[off++];
  }
  Result<uint16_t> U16() {
    if (!Has(2)) return Fail(ErrBuf());
    uint16_t v = static_cast<uint16_t>(msg[off] << 8 | msg[off + 1]);
    off += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (!Has(4)) return Fail(ErrBuf());
    uint32_t v = static_cast<uint32_t>(msg[off]) << 24 | static_cast<uint32_t>(msg[off + 1]) << 16 |
                 static_cast<uint32_t>(msg[off + 2]) << 8 | msg[off + 3];
    off += 4;
    return v;
  }
  // Returns a view into msg, not a copy, so it is valid as long as the wire bytes are.
  Result<std::span<const uint8_t>> Take(size_t n) {
    if (!Has(n)) return Fail(ErrBuf());
    auto s = msg.subspan(off, n);
    off += n;
    return s;
  }
  // A name; its inline part must end within `end`.
  Result<std::string> Name() {
    // Cutting msg at end stops the name from running into the next record while leaving earlier
    // bytes open to pointers. The offset taken over is the one after the name's inline part, not
    // where a pointer led.
    auto r = UnpackName(msg.first(end), off);
    if (!r) return Fail(r.error());
    off = r->second;
    return std::move(r->first);
  }
};

// Returns the error from the enclosing function, or declares var with the value. It expands to
// several statements and two variables, so it needs a block of its own: it cannot be the lone body
// of an if, and a name can be used once per scope.
#define ZARVO_TRY(var, expr)                          \
  auto var##_r = (expr);                              \
  if (!var##_r) return Fail(std::move(var##_r).error()); \
  auto var = std::move(*var##_r)

// A name's uncompressed wire form appended to out.
void AppendWireName(std::vector<uint8_t>& out, std::string_view name) {
  auto labels = SplitLabels(name);
  if (labels)
    for (const std::string& l : *labels) {
      out.push_back(static_cast<uint8_t>(l.size()));
      out.insert(out.end(), l.begin(), l.end());
    }
  out.push_back(0);
}

// v must be exactly the bytes of one value, since the length checks below are made against its
// full size.
Result<SvcbKeyValue> UnpackSvcbValue(uint16_t key, std::span<const uint8_t> v) {
  switch (key) {
    case SvcbMandatoryKey: {
      if (v.size() % 2 != 0) return Fail(ErrSvcb());
      SvcbMandatory m;
      for (size_t i = 0; i < v.size(); i += 2) m.keys.push_back(static_cast<uint16_t>(v[i] << 8 | v[i + 1]));
      return m;
    }
    case SvcbAlpnKey: {
      SvcbAlpn a;
      // i moves past the length byte before the check, so n is compared with what is left after
      // it. 02 68 32 gives the single id "h2"; 03 68 32 fails, as two bytes remain for three.
      for (size_t i = 0; i < v.size();) {
        size_t n = v[i++];
        if (n > v.size() - i) return Fail(ErrSvcb());
        a.alpn.emplace_back(reinterpret_cast<const char*>(v.data() + i), n);
        i += n;
      }
      return a;
    }
    case SvcbNoDefaultAlpnKey:
      // The key carries its meaning by being there, so any value bytes are an error.
      if (!v.empty()) return Fail(ErrSvcb());
      return SvcbNoDefaultAlpn{};
    case SvcbPortKey:
      if (v.size() != 2) return Fail(ErrSvcb());
      return SvcbPort{static_cast<uint16_t>(v[0] << 8 | v[1])};
    case SvcbIPv4HintKey: {
      if (v.size() % 4 != 0) return Fail(ErrSvcb());
      SvcbIPv4Hint h;
      for (size_t i = 0; i < v.size(); i += 4) h.hint.push_back(netip::Addr::V4({v[i], v[i + 1], v[i + 2], v[i + 3]}));
      return h;
    }
    case SvcbECHConfigKey:
      return SvcbECHConfig{std::vector<uint8_t>(v.begin(), v.end())};
    case SvcbIPv6HintKey: {
      if (v.size() % 16 != 0) return Fail(ErrSvcb());
      SvcbIPv6Hint h;
      for (size_t i = 0; i < v.size(); i += 16) {
        std::array<uint8_t, 16> b;
        std::copy_n(v.begin() + static_cast<ptrdiff_t>(i), 16, b.begin());
        h.hint.push_back(netip::Addr::V6(b));
      }
      return h;
    }
    case 65535:
      return Fail(ErrSvcb());
    default:
      // Unrecognized keys keep number and bytes, so that Packer::Svcb can write them out
      // unchanged.
      return SvcbLocal{key, std::vector<uint8_t>(v.begin(), v.end())};
  }
}

// Expects r to end where the rdata ends, because the loop reads parameters until r.end.
Result<SvcbData> UnpackSvcb(Reader& r) {
  SvcbData d;
  ZARVO_TRY(prio, r.U16());
  d.priority = prio;
  ZARVO_TRY(target, r.Name());
  d.target = std::move(target);
  while (r.off < r.end) {
    ZARVO_TRY(key, r.U16());
    ZARVO_TRY(len, r.U16());
    ZARVO_TRY(raw, r.Take(len));
    // Keys must rise strictly, so 1, 3, 3 fails just as 3, 1 does. Comparing with the last one
    // stored is enough.
    if (!d.value.empty() && key <= SvcbKey(d.value.back())) return Fail(ErrSvcbOrder());
    ZARVO_TRY(kv, UnpackSvcbValue(key, raw));
    d.value.push_back(std::move(kv));
  }
  return d;
}

Result<EdnsOption> UnpackEdnsOption(uint16_t code, std::span<const uint8_t> v) {
  if (code == EdnsSubnetCode) {
    // The fixed part is a two-byte family and two prefix lengths; the address after it may be
    // empty.
    if (v.size() < 4) return Fail(ErrBuf());
    EdnsSubnet s;
    s.family = static_cast<uint16_t>(v[0] << 8 | v[1]);
    s.source_netmask = v[2];
    s.source_scope = v[3];
    auto addr = v.subspan(4);
    // Bits past the source prefix carry nothing (RFC 7871 6): they are
    // cleared, so that the option reads the same however it was sent.
    auto masked = [&](auto bytes) {
      for (size_t i = 0; i < bytes.size(); ++i) {
        // Number of prefix bits from byte i onward, with a guard against wrapping below zero. For
        // prefix 20 the values are 20, 12, 4 and 0: the first two bytes stay, the third is masked
        // with the low byte of 0xFF00 >> 4, which is 0xF0, and the fourth becomes 0.
        size_t keep = s.source_netmask > 8 * i ? s.source_netmask - 8 * i : 0;
        if (keep < 8) bytes[i] &= static_cast<uint8_t>(0xFF00 >> keep);
      }
      return bytes;
    };
    switch (s.family) {
      case 0:
        // Matches Packer::Opt, which accepts family 0 with a zero prefix alone.
        if (s.source_netmask != 0) return Fail(ErrEdnsFamily());
        s.address = netip::Addr::V4Unspecified();
        break;
      case 1: {
        if (s.source_netmask > 32 || s.source_scope > 32) return Fail(ErrEdnsNetmask());
        if (addr.size() > 4) return Fail(ErrEdnsAddress());
        // Senders may leave out trailing address bytes, so the array starts zeroed: 0A 01 10 reads
        // as 10.1.16.0.
        std::array<uint8_t, 4> b{};
        std::copy(addr.begin(), addr.end(), b.begin());
        s.address = netip::Addr::V4(masked(b));
        break;
      }
      case 2: {
        if (s.source_netmask > 128 || s.source_scope > 128) return Fail(ErrEdnsNetmask());
        if (addr.size() > 16) return Fail(ErrEdnsAddress());
        std::array<uint8_t, 16> b{};
        std::copy(addr.begin(), addr.end(), b.begin());
        s.address = netip::Addr::V6(masked(b));
        break;
      }
      default:
        return Fail(ErrEdnsFamily());
    }
    return s;
  }
  if (code == EdnsPaddingCode) return EdnsPadding{std::vector<uint8_t>(v.begin(), v.end())};
  return EdnsLocal{code, std::vector<uint8_t>(v.begin(), v.end())};
}

Result<OPT> UnpackOpt(Reader& r) {
  OPT o;
  while (r.off < r.end) {
    ZARVO_TRY(code, r.U16());
    ZARVO_TRY(len, r.U16());
    ZARVO_TRY(raw, r.Take(len));
    ZARVO_TRY(opt, UnpackEdnsOption(code, raw));
    o.options.push_back(std::move(opt));
  }
  return o;
}

// Records kept raw whose rdata holds domain names. Senders may compress
// them (RFC 3597 4 lists the types; others must not, but some do), and a
// pointer copied as it came would point elsewhere in the message it is
// packed into: each name is expanded in place, the other fields copied.
enum class Field : uint8_t {
  kByte,        // one octet
  kWord,        // two octets
  kLong,        // four octets
  kName,        // a domain name
  kString,      // a character-string (length octet and bytes)
  kRest,        // the rest of the rdata, as it is
  kNamesToEnd,  // domain names up to the end of the rdata
  kA6,          // prefix length, address suffix, prefix name (RFC 2874)
  kGateway,     // gateway of the type in the rdata's second octet (RFC 4025)
  kRelay,       // relay of the type in the low 7 bits of that octet (RFC 8777)
  kHip,         // HIT and key lengths, HIT, key, rendezvous servers (RFC 8005)
};

// fields is a view of its list; the lists last as long as the table because the table has static
// storage.
struct NameLayout {
  uint16_t type;
  std::initializer_list<Field> fields;
};

using enum Field;
// The fields of a row must use up the rdata exactly, because UnpackRR refuses leftovers; a type
// with data after its names therefore ends in kRest. SplitLabels and UnpackName do the name work
// through CopyName.
const NameLayout kNameLayouts[] = {
    {TypeMD, {kName}},
    {TypeMF, {kName}},
    {TypeMB, {kName}},
    {TypeMG, {kName}},
    {TypeMR, {kName}},
    {TypeDNAME, {kName}},
    {TypeNSAPPTR, {kName}},
    {TypeMINFO, {kName, kName}},
    {TypeRP, {kName, kName}},
    {TypeTALINK, {kName, kName}},
    {TypeAFSDB, {kWord, kName}},
    {TypeRT, {kWord, kName}},
    {TypeKX, {kWord, kName}},
    {TypeLP, {kWord, kName}},
    {TypePX, {kWord, kName, kName}},
    {TypeNAPTR, {kWord, kWord, kString, kString, kString, kName}},
    // Type covered, algorithm, labels, original TTL, expiration, inception,
    // key tag; signer; signature.
    {TypeSIG, {kWord, kByte, kByte, kLong, kLong, kLong, kWord, kName, kRest}},
    {TypeRRSIG, {kWord, kByte, kByte, kLong, kLong, kLong, kWord, kName, kRest}},
    {TypeNXT, {kName, kRest}},
    {TypeNSEC, {kName, kRest}},
    {TypeTKEY, {kName, kRest}},
    {TypeTSIG, {kName, kRest}},
    {TypeA6, {kA6}},
    {TypeIPSECKEY, {kByte, kByte, kByte, kGateway, kRest}},
    {TypeAMTRELAY, {kByte, kByte, kRelay}},
    {TypeHIP, {kHip}},
};

// A null result tells UnpackRData to copy the rdata unread.
const NameLayout* LayoutOf(uint16_t type) {
  for (const NameLayout& l : kNameLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

Result<void> CopyBytes(Reader& r, size_t n, std::vector<uint8_t>& out) {
  ZARVO_TRY(b, r.Take(n));
  out.insert(out.end(), b.begin(), b.end());
  return {};
}

// The expanded name can be longer than its compressed form, so out may outgrow the original rdata.
Result<void> CopyName(Reader& r, std::vector<uint8_t>& out) {
  ZARVO_TRY(n, r.Name());
  AppendWireName(out, n);
  return {};
}

// Moves one field from r to out. out has to hold the rdata from its first byte, since the gateway
// and relay cases look back into it.
Result<void> CopyField(Reader& r, Field f, std::vector<uint8_t>& out) {
  switch (f) {
    case kByte:
      return CopyBytes(r, 1, out);
    case kWord:
      return CopyBytes(r, 2, out);
    case kLong:
      return CopyBytes(r, 4, out);
    case kName:
      return CopyName(r, out);
    case kString: {
      ZARVO_TRY(n, r.U8());
      out.push_back(n);
      return CopyBytes(r, n, out);
    }
    case kRest:
      return CopyBytes(r, r.end - r.off, out);
    case kNamesToEnd:
      while (r.off < r.end)
        if (auto c = CopyName(r, out); !c) return c;
      return {};
    case kA6: {
      ZARVO_TRY(prefix, r.U8());
      if (prefix > 128) return Fail(ErrRdata());
      out.push_back(prefix);
      // Rounds the suffix up to whole bytes: prefix 0 copies 16 and has no name, prefix 64 copies
      // 8, and prefix 128 copies none and leaves just the name.
      if (auto c = CopyBytes(r, (128u - prefix + 7) / 8, out); !c) return c;
      if (prefix > 0) return CopyName(r, out);
      return {};
    }
    // out[1] is the second rdata octet, already copied by the fields before this one. A relay
    // octet of 0x83 gives 3, a name, once the top bit is masked off. With fewer than two bytes in
    // out, -1 leads to the default case.
    case kGateway:
    case kRelay:
      // Both follow the octet that gives their type (the relay's shares it
      // with the discovery bit).
      switch (out.size() < 2 ? -1 : f == kRelay ? out[1] & 0x7F : out[1]) {
        case 0:
          return {};
        case 1:
          return CopyBytes(r, 4, out);
        case 2:
          return CopyBytes(r, 16, out);
        case 3:
          return CopyName(r, out);
        default:
          // A gateway of a type we cannot read may hold a name we cannot
          // find: refused rather than copied with a pointer in it.
          return Fail(ErrRdata());
      }
    case kHip: {
      ZARVO_TRY(hit_len, r.U8());
      ZARVO_TRY(alg, r.U8());
      ZARVO_TRY(pk_len, r.U16());
      out.insert(out.end(), {hit_len, alg, static_cast<uint8_t>(pk_len >> 8), static_cast<uint8_t>(pk_len)});
      // The HIT and the key hold no names, so they are copied as one run: lengths 16 and 256 make
      // 272 bytes. What remains is names, possibly none.
      if (auto c = CopyBytes(r, size_t{hit_len} + pk_len, out); !c) return c;
      return CopyField(r, kNamesToEnd, out);
    }
  }
  return {};
}

// r must cover exactly this record's rdata. UnpackRR checks afterwards that all of it was
// consumed, so the cases need no check for trailing bytes.
Result<RData> UnpackRData(Reader& r, uint16_t type) {
  size_t len = r.end - r.off;
  if (len == 0) {
    // Empty rdata (as in dynamic updates): nothing to model.
    if (type == TypeTXT) return TXT{};
    if (type == TypeOPT) return OPT{};
    // Unknown packs back to zero bytes, whereas an A with no address would fail in V4Bytes.
    return Unknown{};
  }
  switch (type) {
    case TypeA: {
      if (len != 4) return Fail(ErrRdata());
      auto b = r.msg.subspan(r.off, 4);
      r.off += 4;
      return A{netip::Addr::V4({b[0], b[1], b[2], b[3]})};
    }
    case TypeAAAA: {
      if (len != 16) return Fail(ErrRdata());
      std::array<uint8_t, 16> b;
      std::copy_n(r.msg.begin() + static_cast<ptrdiff_t>(r.off), 16, b.begin());
      r.off += 16;
      return AAAA{netip::Addr::V6(b)};
    }
    case TypeCNAME: {
      ZARVO_TRY(n, r.Name());
      return CNAME{std::move(n)};
    }
    case TypeNS: {
      ZARVO_TRY(n, r.Name());
      return NS{std::move(n)};
    }
    case TypePTR: {
      ZARVO_TRY(n, r.Name());
      return PTR{std::move(n)};
    }
    case TypeMX: {
      ZARVO_TRY(pref, r.U16());
      ZARVO_TRY(n, r.Name());
      return MX{pref, std::move(n)};
    }
    case TypeTXT: {
      TXT t;
      // An empty string (length octet 0) is kept as an entry, so the record packs back the same.
      while (r.off < r.end) {
        ZARVO_TRY(n, r.U8());
        ZARVO_TRY(s, r.Take(n));
        t.txt.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
      }
      return t;
    }
    case TypeSOA: {
      SOA s;
      ZARVO_TRY(ns, r.Name());
      ZARVO_TRY(mbox, r.Name());
      s.ns = std::move(ns);
      s.mbox = std::move(mbox);
      // The list order is the wire order; changing it would swap values without an error.
      for (uint32_t* f : {&s.serial, &s.refresh, &s.retry, &s.expire, &s.minttl}) {
        ZARVO_TRY(v, r.U32());
        *f = v;
      }
      return s;
    }
    case TypeSRV: {
      SRV s;
      for (uint16_t* f : {&s.priority, &s.weight, &s.port}) {
        ZARVO_TRY(v, r.U16());
        *f = v;
      }
      ZARVO_TRY(n, r.Name());
      s.target = std::move(n);
      return s;
    }
    case TypeSVCB: {
      ZARVO_TRY(d, UnpackSvcb(r));
      return SVCB{std::move(d)};
    }
    case TypeHTTPS: {
      ZARVO_TRY(d, UnpackSvcb(r));
      return HTTPS{std::move(d)};
    }
    case TypeOPT: {
      ZARVO_TRY(o, UnpackOpt(r));
      return o;
    }
    default:
      break;
  }
  const NameLayout* layout = LayoutOf(type);
  if (layout == nullptr) {
    // No names in it, or a type whose names must not be compressed
    // (RFC 3597 5): the bytes as they came.
    auto raw = r.msg.subspan(r.off, len);
    // Marks the rdata as consumed; otherwise UnpackRR would fail the record.
    r.off = r.end;
    return Unknown{std::vector<uint8_t>(raw.begin(), raw.end())};
  }
  Unknown u;
  // A first estimate: expanded names may need more room than this.
  u.rdata.reserve(len);
  for (Field f : layout->fields)
    if (auto c = CopyField(r, f, u.rdata); !c) return Fail(c.error());
  return u;
}

Result<RR> UnpackRR(Reader& r) {
  RR rr;
  ZARVO_TRY(name, r.Name());
  rr.name = std::move(name);
  ZARVO_TRY(type, r.U16());
  ZARVO_TRY(cls, r.U16());
  ZARVO_TRY(ttl, r.U32());
  ZARVO_TRY(rdlen, r.U16());
  rr.type = type;
  rr.cls = cls;
  rr.ttl = ttl;
  // Checked before the sub-reader is made, so that its end cannot lie beyond the message.
  if (!r.Has(rdlen)) return Fail(ErrRdlength());
  Reader rd{r.msg, r.off, r.off + rdlen};
  ZARVO_TRY(data, UnpackRData(rd, type));
  // A CNAME with a length of 6 whose name takes 4 bytes fails here, instead of losing two bytes
  // unnoticed.
  if (rd.off != rd.end) return Fail(ErrRdlength());
  rr.data = std::move(data);
  r.off = rd.end;
  return rr;
}

Result<std::vector<RR>> UnpackSection(Reader& r, size_t count) {
  std::vector<RR> out;
  // Memory grows with the records actually read, not with the count the header claims. Stopping is
  // allowed just between records; one cut in the middle is an error. Once the end is reached,
  // later sections come out empty as well.
  for (size_t i = 0; i < count; ++i) {
    // The count may promise more than the message holds (a cut reply).
    if (r.off == r.end) break;
    ZARVO_TRY(rr, UnpackRR(r));
    out.push_back(std::move(rr));
  }
  return out;
}

// Reads w[0] to w[3] unchecked, so callers test the size against kHeaderSize first. The rcode is
// just the low four bits; Unpack adds the rest.
MsgHdr HeaderFrom(std::span<const uint8_t> w) {
  MsgHdr h;
  h.id = static_cast<uint16_t>(w[0] << 8 | w[1]);
  uint16_t flags = static_cast<uint16_t>(w[2] << 8 | w[3]);
  h.response = flags & (1u << 15);
  h.opcode = (flags >> 11) & 0xF;
  h.authoritative = flags & (1u << 10);
  h.truncated = flags & (1u << 9);
  h.recursion_desired = flags & (1u << 8);
  h.recursion_available = flags & (1u << 7);
  h.zero = flags & (1u << 6);
  h.authenticated_data = flags & (1u << 5);
  h.checking_disabled = flags & (1u << 4);
  h.rcode = flags & 0xF;
  return h;
}

}  // namespace

// Follows labels and pointers from off, and returns the escaped text with the offset where the
// caller goes on reading. Pointers count from the start of msg, so msg has to begin at the message
// header.
Result<std::pair<std::string, size_t>> UnpackName(std::span<const uint8_t> msg, size_t off) {
  std::string out;
  size_t pos = off;
  size_t after = SIZE_MAX;   // offset after the name where it was found
  size_t bound = SIZE_MAX;   // a pointer must point below this
  size_t wire = 0;
  int hops = 0;
  for (;;) {
    if (pos >= msg.size()) return Fail(ErrBuf());
    uint8_t c = msg[pos];
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          // Set once, at the first pointer or, without one, at the root byte; later jumps must not
          // change where the caller resumes.
          if (after == SIZE_MAX) after = pos + 1;
          if (out.empty()) out = ".";
          return std::pair{std::move(out), after};
        }
        if (msg.size() - pos - 1 < c) return Fail(ErrBuf());
        wire += 1u + c;
        // The 1 added is the root byte. Pointer bytes do not count, as the limit applies to the
        // expanded name.
        if (wire + 1 > kMaxNameWireLen) return Fail(ErrLongDomain());
        // Escaping keeps a dot inside a label apart from the dots added between labels.
        out += EscapeLabel(std::string_view(reinterpret_cast<const char*>(msg.data() + pos + 1), c));
        out.push_back('.');
        pos += 1u + c;
        break;
      }
      case 0xC0: {
        if (pos + 1 >= msg.size()) return Fail(ErrBuf());
        // The lower 14 bits form the offset: C0 10 points to 16.
        size_t target = static_cast<size_t>(c & 0x3F) << 8 | msg[pos + 1];
        if (after == SIZE_MAX) after = pos + 2;
        // Each jump lands strictly before the previous one, so no loop.
        if (target >= (bound == SIZE_MAX ? pos : bound)) return Fail(ErrPointer());
        // A sound name has a label between two jumps: at most 127 of them.
        if (++hops > 127) return Fail(ErrTooManyPointers());
        // After a jump from 40 to 12, a pointer met at 20 must aim below 12; a target of 12 to 19
        // is refused although it lies behind the pointer.
        bound = target;
        pos = target;
        break;
      }
      default:
        return Fail(ErrLabelType());
    }
  }
}

// Looks at the header without parsing any records, so the rcode lacks the high bits that an OPT
// record may hold.
Result<MsgHdr> UnpackHeader(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Fail(ErrHeader());
  return HeaderFrom(wire);
}

// One reader passes through all four sections, so they must be read in wire order. Bytes left
// after the counted records are ignored.
Result<Msg> Unpack(std::span<const uint8_t> wire) {
  if (wire.size() < kHeaderSize) return Fail(ErrHeader());
  Msg m;
  // Assigns just the MsgHdr base of m; the sections are filled below.
  static_cast<MsgHdr&>(m) = HeaderFrom(wire);
  size_t qd = static_cast<size_t>(wire[4] << 8 | wire[5]);
  size_t an = static_cast<size_t>(wire[6] << 8 | wire[7]);
  size_t ns = static_cast<size_t>(wire[8] << 8 | wire[9]);
  size_t ar = static_cast<size_t>(wire[10] << 8 | wire[11]);
  Reader r{wire, kHeaderSize, wire.size()};
  for (size_t i = 0; i < qd; ++i) {
    // As in UnpackSection, a message that ends between two questions is accepted with fewer than
    // it announced.
    if (r.off == r.end) break;
    ZARVO_TRY(name, r.Name());
    ZARVO_TRY(qtype, r.U16());
    ZARVO_TRY(qclass, r.U16());
    m.question.push_back(Question{std::move(name), qtype, qclass});
  }
  ZARVO_TRY(answer, UnpackSection(r, an));
  m.answer = std::move(answer);
  ZARVO_TRY(auth, UnpackSection(r, ns));
  m.ns = std::move(auth);
  ZARVO_TRY(extra, UnpackSection(r, ar));
  m.extra = std::move(extra);
  // Has to come after the additional section is stored, because the OPT record is looked up in m.
  // Until here rcode holds the header's four bits.
  if (const RR* opt = IsEdns0(m)) m.rcode |= OptExtendedRcode(*opt);
  return m;
}

#undef ZARVO_TRY

}  // namespace zarvo::dnsmsg
