// Answers at once, without building messages: a cache hit is the cached
// packed answer with id, flags and TTLs patched in place, a fake address is
// written straight after the copied question. Both give the bytes the full
// path gives (unpack, chain, pack, cut); anything outside the few plain
// shapes handled here is left to it.
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/component/resolver/table.h"
#include "engine/dns/cache.h"
#include "engine/dns/log.h"
#include "engine/dns/server.h"

namespace zarvo::dns {

namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kFlagQR = 1u << 15;
constexpr uint16_t kFlagAA = 1u << 10;
constexpr uint16_t kFlagRD = 1u << 8;
constexpr uint16_t kFlagRA = 1u << 7;
constexpr uint16_t kFlagCD = 1u << 4;
constexpr uint16_t kOpcodeMask = 0xFu << 11;
constexpr uint16_t kRcodeMask = 0xF;
// The OPT record the service adds: owner ".", type 41, then class, TTL and
// an empty RDATA.
constexpr size_t kOptLen = 11;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Characters whose text form is themselves, so the question's key and the
// host name are the label bytes.
bool PlainLabelChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The one shape answered at once: a standard query with one question of
// class IN and type A or AAAA, nothing in answer and authority, and at most
// an OPT record as additional data.
struct PlainQuery {
  uint16_t id = 0;
  uint16_t flags = 0;
  size_t qEnd = 0;  // offset after the question
  uint16_t qtype = 0;
  bool opt = false;
  size_t optAt = 0;  // offset of the OPT record
  uint16_t optSize = 0;
  uint32_t optTTL = 0;
  uint16_t optRdLen = 0;
  // The host (no trailing dot) and the cache key ";host.\tIN\t A".
  char host[256];
  size_t hostLen = 0;
  char key[272];
  size_t keyLen = 0;

  std::string_view Host() const { return {host, hostLen}; }
  std::string_view Key() const { return {key, keyLen}; }
};

bool ParsePlainQuery(std::span<const uint8_t> q, PlainQuery& out) {
  if (q.size() < kHeader) return false;
  out.id = Get16(&q[0]);
  out.flags = Get16(&q[2]);
  if (out.flags & (kFlagQR | kOpcodeMask)) return false;
  const uint16_t qd = Get16(&q[4]), an = Get16(&q[6]), ns = Get16(&q[8]), ar = Get16(&q[10]);
  if (qd != 1 || an != 0 || ns != 0 || ar > 1) return false;
  size_t off = kHeader;
  size_t h = 0;
  for (;;) {
    if (off >= q.size()) return false;
    const uint8_t len = q[off];
    if (len == 0) break;
    if (len > 63 || off + 1 + len > q.size()) return false;
    if (off + 1 + len - kHeader + 1 > 255) return false;  // the name's wire length
    for (size_t i = 0; i < len; ++i) {
      const uint8_t c = q[off + 1 + i];
      if (!PlainLabelChar(c)) return false;
      out.host[h++] = static_cast<char>(c);
    }
    out.host[h++] = '.';
    off += 1 + len;
  }
  if (h == 0) return false;  // the root
  ++off;
  if (off + 4 > q.size()) return false;
  out.qtype = Get16(&q[off]);
  if (Get16(&q[off + 2]) != dnsmsg::ClassINET) return false;
  if (out.qtype != dnsmsg::TypeA && out.qtype != dnsmsg::TypeAAAA) return false;
  out.qEnd = off + 4;
  out.hostLen = h - 1;
  // The question's text form, the cache's key.
  const std::string_view type = out.qtype == dnsmsg::TypeA ? "A" : "AAAA";
  char* k = out.key;
  *k++ = ';';
  std::memcpy(k, out.host, h);
  k += h;
  std::memcpy(k, "\tIN\t ", 5);
  k += 5;
  std::memcpy(k, type.data(), type.size());
  k += type.size();
  out.keyLen = static_cast<size_t>(k - out.key);
  if (ar == 1) {
    off = out.qEnd;
    if (off + kOptLen > q.size() || q[off] != 0 || Get16(&q[off + 1]) != dnsmsg::TypeOPT) return false;
    out.opt = true;
    out.optAt = off;
    out.optSize = Get16(&q[off + 3]);
    out.optTTL = Get32(&q[off + 5]);
    out.optRdLen = Get16(&q[off + 9]);
    if (off + kOptLen + out.optRdLen > q.size()) return false;
  }
  return true;
}

// The room a UDP reply has: the request's EDNS size, at least 512.
size_t UDPRoom(const PlainQuery& q) { return q.opt ? std::max<size_t>(q.optSize, 512) : 512; }

// The end of the name at off (labels, ending in a root or a pointer), or 0.
size_t SkipName(std::span<const uint8_t> m, size_t off) {
  for (;;) {
    if (off >= m.size()) return 0;
    const uint8_t c = m[off];
    if (c == 0) return off + 1;
    if ((c & 0xC0) == 0xC0) return off + 2 <= m.size() ? off + 2 : 0;
    if (c & 0xC0) return 0;
    off += 1 + c;
  }
}

// Walks count records from off; calls each(ttlOffset) for each. The offset
// after the last record, or 0 when they do not parse or hold an OPT record.
template <class F>
size_t WalkRecords(std::span<const uint8_t> m, size_t off, size_t count, F&& each) {
  for (size_t i = 0; i < count; ++i) {
    off = SkipName(m, off);
    if (off == 0 || off + 10 > m.size()) return 0;
    if (Get16(&m[off]) == dnsmsg::TypeOPT) return 0;
    each(off + 4);
    const size_t rdlen = Get16(&m[off + 8]);
    off += 10 + rdlen;
    if (off > m.size()) return 0;
  }
  return off;
}

// What UpdateTTL does to a section: its smallest TTL becomes ttl, the
// others keep their offsets above it (32-bit wrapping, never 0, never above
// the old value). The offset after the section, or 0.
size_t UpdateSectionTTL(std::span<uint8_t> m, size_t off, size_t count, uint32_t ttl) {
  if (count == 0) return off;
  bool any = false;
  uint32_t min = 0;
  const size_t end = WalkRecords(m, off, count, [&](size_t at) {
    const uint32_t v = Get32(&m[at]);
    if (!any || v < min) min = v;
    any = true;
  });
  if (end == 0) return 0;
  const uint32_t delta = min - ttl;
  WalkRecords(m, off, count, [&](size_t at) {
    const uint32_t old = Get32(&m[at]);
    uint32_t v = old - delta;
    if (v == 0) v = 1;
    if (v > old) v = old;
    Put32(&m[at], v);
  });
  return end;
}

// Appends the OPT record the service adds to a reply without one.
void PutOpt(uint8_t* p, const PlainQuery& q) {
  p[0] = 0;
  Put16(p + 1, dnsmsg::TypeOPT);
  Put16(p + 3, dnsmsg::kDefaultEdnsSize);
  Put32(p + 5, q.optTTL & 0x8000u);  // DO as asked, the rest 0
  Put16(p + 9, 0);
}

// What the mapping link does with a reply: every global unicast address of
// the answer section is remembered for the host until its TTL ends (1 s
// for 0).
void RecordAnswers(ResolverEnhancer::Mapping& mapping, std::span<const uint8_t> m, size_t off, size_t count,
                   const PlainQuery& q, TimePoint now) {
  const std::string host(q.Host());
  WalkRecords(m, off, count, [&](size_t ttlAt) {
    const size_t at = ttlAt - 4;  // the type
    const uint16_t type = Get16(&m[at]);
    const uint16_t rdlen = Get16(&m[at + 8]);
    const uint8_t* rd = &m[at + 10];
    netip::Addr ip;
    if (type == dnsmsg::TypeA && rdlen == 4) {
      ip = netip::Addr::V4({rd[0], rd[1], rd[2], rd[3]});
    } else if (type == dnsmsg::TypeAAAA && rdlen == 16) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), rd, 16);
      ip = netip::Addr::V6(b);
    } else {
      return;
    }
    ip = ip.Unmap();
    if (!ip.IsValid() || !ip.IsGlobalUnicast()) return;
    const uint32_t ttl = Get32(&m[ttlAt]);
    mapping.SetWithExpire(ip, host, now + std::chrono::seconds(ttl == 0 ? 1 : ttl));
  });
}

// The cached answer for q, as the resolver link and the service make it,
// recorded as the mapping link does when there is one.
size_t FromCache(Cache& cache, std::span<const uint8_t> query, const PlainQuery& q, bool udp,
                 std::span<uint8_t> out, ResolverEnhancer::Mapping* mapping) {
  auto hit = cache.CopyPacked(q.Key(), out);
  if (!hit) return 0;
  const TimePoint now = Now();
  if (hit->second < now) return 0;  // stale: served with TTL 1 and refreshed by the full path
  std::span<uint8_t> m = out.first(hit->first);
  if (m.size() < kHeader) return 0;
  // The request's question is the reply's only one; the cached one must be
  // the same bytes for the record offsets and name pointers to hold.
  if (Get16(&m[4]) != 1) return 0;
  const size_t qLen = q.qEnd - kHeader;
  if (m.size() < q.qEnd || std::memcmp(&m[kHeader], &query[kHeader], qLen) != 0) return 0;
  const auto left =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(hit->second - now).count());
  size_t off = q.qEnd;
  for (size_t section = 0; section < 3; ++section) {
    off = UpdateSectionTTL(m, off, Get16(&m[6 + 2 * section]), left);
    if (off == 0) return 0;
  }
  if (off != m.size()) return 0;
  size_t n = m.size();
  if (q.opt) {
    if (n + kOptLen > out.size()) return 0;
    PutOpt(&out[n], q);
    n += kOptLen;
    Put16(&out[10], static_cast<uint16_t>(Get16(&out[10]) + 1));
  }
  if (udp && n >= UDPRoom(q)) return 0;  // the full path decides what to cut
  if (mapping) RecordAnswers(*mapping, out.first(n), q.qEnd, Get16(&out[6]), q, Now());
  Put16(&out[0], q.id);
  uint16_t flags = Get16(&out[2]);
  flags &= static_cast<uint16_t>(~(kOpcodeMask | kFlagRD | kFlagCD));
  flags |= kFlagQR | kFlagAA | (q.flags & (kFlagRD | kFlagCD));
  Put16(&out[2], flags);
  return n;
}

// The fake-IP link's answer: the request copied with one record of the
// fake address (its name a pointer to the question) and the request's own
// OPT record.
size_t FakeAnswer(std::span<const uint8_t> query, const PlainQuery& q, const netip::Addr& ip, uint32_t ttl,
                  std::span<uint8_t> out) {
  const size_t rdlen = q.qtype == dnsmsg::TypeA ? 4 : 16;
  const size_t n = q.qEnd + 12 + rdlen + (q.opt ? kOptLen : 0);
  if (n > out.size()) return 0;
  std::memcpy(out.data(), query.data(), q.qEnd);
  uint16_t flags = q.flags;
  flags &= static_cast<uint16_t>(~kRcodeMask);
  flags |= kFlagQR | kFlagAA | kFlagRA;
  Put16(&out[2], flags);
  Put16(&out[6], 1);
  uint8_t* p = &out[q.qEnd];
  Put16(p, 0xC000 | kHeader);
  Put16(p + 2, q.qtype);
  Put16(p + 4, dnsmsg::ClassINET);
  Put32(p + 6, ttl);
  Put16(p + 10, static_cast<uint16_t>(rdlen));
  if (rdlen == 4) {
    const auto b = ip.As4();
    std::memcpy(p + 12, b.data(), 4);
  } else {
    const auto b = ip.As16();
    std::memcpy(p + 12, b.data(), 16);
  }
  p += 12 + rdlen;
  if (q.opt) {
    // Copied from the request; the packer writes the extended rcode (0).
    p[0] = 0;
    Put16(p + 1, dnsmsg::TypeOPT);
    Put16(p + 3, q.optSize);
    Put32(p + 5, q.optTTL & 0x00FFFFFFu);
    Put16(p + 9, 0);
  }
  return n;
}

}  // namespace

size_t Service::AnswerNow(std::span<const uint8_t> query, bool udp, std::span<uint8_t> out) {
  if (!e_ || DebugOn()) return 0;
  PlainQuery q;
  if (!ParsePlainQuery(query, q)) return 0;
  if (e_->useHosts) {
    // A name of the hosts table (or the system's hosts file) is the hosts
    // link's to answer.
    if (resolver::EngineHosts().Load()->Search(q.Host(), false).value) return 0;
  }
  // A skipped name goes on to the mapping link and the cache.
  if (e_->mode == constant::DNSMode::FakeIP && !e_->fakeIPSkipper.ShouldSkipped(q.Host())) {
    const fakeip::PoolPtr& pool = q.qtype == dnsmsg::TypeA ? e_->fakeIPPool : e_->fakeIPPool6;
    if (!pool) return 0;
    // Only an OPT record without options is copied here.
    if (q.opt && q.optRdLen != 0) return 0;
    if (out.size() < q.qEnd + 12 + 16 + kOptLen) return 0;
    return FakeAnswer(query, q, pool->Lookup(q.Host()), e_->fakeIPTTL, out);
  }
  if (!e_->ipv6 && q.qtype == dnsmsg::TypeAAAA) return 0;
  if (!r_.Main) return 0;
  // Every mode but normal has the mapping link.
  ResolverEnhancer::Mapping* mapping = e_->mode == constant::DNSMode::Normal ? nullptr : e_->mapping.get();
  if (e_->mode != constant::DNSMode::Normal && !mapping) return 0;
  return FromCache(r_.Main->AnswerCache(), query, q, udp, out, mapping);
}

}  // namespace zarvo::dns
