#include "engine/component/cidr/cidr.h"

#include <algorithm>
#include <bit>

#include "engine/common/text/format.h"
#include "engine/component/trie/bin.h"

namespace zarvo::cidr {
namespace {

namespace bin = trie::bin;

uint32_t To32(const netip::Addr& a) {
  auto b = a.As4();
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}
U128 To128(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}
netip::Addr From32(uint32_t v) {
  return netip::Addr::V4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
std::array<uint8_t, 16> Bytes128(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
  return b;
}
netip::Addr From128(U128 v) { return netip::Addr::V6(Bytes128(v)); }

// Sorts and joins overlapping or adjacent ranges.
template <class R>
void MergeRanges(std::vector<R>& rr) {
  std::sort(rr.begin(), rr.end(), [](const R& a, const R& b) { return a.first < b.first; });
  std::vector<R> out;
  for (const R& r : rr) {
    // last + 1 would wrap at the family's top; nothing follows it anyway.
    if (!out.empty() && (out.back().last == ~decltype(r.last){0} || r.first <= out.back().last + 1)) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  out.shrink_to_fit();
  rr = std::move(out);
}

template <class R, class V>
bool Contains(const std::vector<R>& rr, V x) {
  auto it = std::upper_bound(rr.begin(), rr.end(), x, [](V v, const R& r) { return v < r.first; });
  return it != rr.begin() && x <= std::prev(it)->last;
}

int Ctz(uint32_t v) { return std::countr_zero(v); }
int Ctz(U128 v) {
  auto lo = static_cast<uint64_t>(v);
  return lo != 0 ? std::countr_zero(lo) : 64 + std::countr_zero(static_cast<uint64_t>(v >> 64));
}

// Covers [first, last] with the fewest aligned blocks, calling f(start,
// host bits) for each; stops when f returns false.
template <class V, class F>
bool Blocks(V first, V last, int bits, F f) {
  for (;;) {
    int k = first == 0 ? bits : std::min(bits, Ctz(first));
    auto mask = [&](int n) { return n >= bits ? ~V{0} : (V{1} << n) - 1; };
    while (k > 0 && (first | mask(k)) > last) --k;
    V end = first | mask(k);
    if (!f(first, k)) return false;
    if (end == last) return true;
    first = end + 1;
  }
}


}  // namespace

Result<void> IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = netip::ParsePrefix(text);
  if (!p) return Fail(p.error());
  return AddIpCidr(*p);
}

Result<void> IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid()) return Fail(text::Errorf("not valid ipcidr range: %s", prefix.ToString()));
  const netip::Prefix m = prefix.Masked();
  const int host = m.addr().BitLen() - m.bits();
  if (m.addr().Is4()) {
    uint32_t first = To32(m.addr());
    uint32_t mask = host >= 32 ? ~uint32_t{0} : (uint32_t{1} << host) - 1;
    v4_.push_back({first, first | mask});
  } else {
    U128 first = To128(m.addr().As16());
    U128 mask = host >= 128 ? ~U128{0} : (U128{1} << host) - 1;
    v6_.push_back({first, first | mask});
  }
  return {};
}

Result<void> IpCidrSet::Merge() {
  MergeRanges(v4_);
  MergeRanges(v6_);
  return {};
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  if (ip.Is4()) return Contains(v4_, To32(ip));
  if (ip.Is6()) return Contains(v6_, To128(ip.As16()));
  return false;
}

void IpCidrSet::Foreach(const std::function<bool(const netip::Prefix&)>& f) const {
  for (const R4& r : v4_) {
    bool go = Blocks(r.first, r.last, 32, [&](uint32_t start, int host) {
      return f(netip::Prefix(From32(start), 32 - host));
    });
    if (!go) return;
  }
  for (const R6& r : v6_) {
    bool go = Blocks(r.first, r.last, 128, [&](U128 start, int host) {
      return f(netip::Prefix(From128(start), 128 - host));
    });
    if (!go) return;
  }
}

std::vector<IpCidrSet::Range> IpCidrSet::Ranges() const {
  std::vector<Range> out;
  out.reserve(Len());
  for (const R4& r : v4_) out.push_back({From32(r.first), From32(r.last)});
  for (const R6& r : v6_) out.push_back({From128(r.first), From128(r.last)});
  return out;
}

Result<void> IpCidrSet::WriteBin(std::ostream& out) const {
  out.put(1);
  bin::PutU64(out, Len());
  auto put = [&](const std::array<uint8_t, 16>& b) { out.write(reinterpret_cast<const char*>(b.data()), 16); };
  for (const R4& r : v4_) {
    put(From32(r.first).As16());  // IPv4 is held IPv4-mapped
    put(From32(r.last).As16());
  }
  for (const R6& r : v6_) {
    put(Bytes128(r.first));
    put(Bytes128(r.last));
  }
  return bin::WriteOK(out);
}

size_t IpCidrSet::Size() const { return sizeof *this + v4_.capacity() * sizeof(R4) + v6_.capacity() * sizeof(R6); }

Result<IpCidrSetPtr> ReadIpCidrSet(std::istream& in) {
  static const Error malformed("ipcidr set is malformed");
  auto version = bin::ReadByte(in);
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(bin::ErrVersion());
  auto count = bin::ReadI64(in);
  if (!count) return Fail(count.error());
  if (*count <= 0) return Fail(bin::ErrLength());
  auto set = std::make_shared<IpCidrSet>();
  // Ranges are kept as they arrive (memory follows the data); each must be
  // one family, not reversed, and after the previous one without overlap.
  for (int64_t i = 0; i < *count; ++i) {
    std::array<uint8_t, 16> a, b;
    if (auto r = bin::ReadFull(in, a); !r) return Fail(r.error());
    if (auto r = bin::ReadFull(in, b); !r) return Fail(r.error());
    const netip::Addr first = netip::Addr::V6(a).Unmap(), last = netip::Addr::V6(b).Unmap();
    if (first.Is4() != last.Is4()) return Fail(malformed);
    if (first.Is4()) {
      IpCidrSet::R4 r{To32(first), To32(last)};
      if (r.first > r.last || !set->v6_.empty()) return Fail(malformed);
      if (!set->v4_.empty() && r.first <= set->v4_.back().last) return Fail(malformed);
      set->v4_.push_back(r);
    } else {
      IpCidrSet::R6 r{To128(a), To128(b)};
      if (r.first > r.last) return Fail(malformed);
      if (!set->v6_.empty() && r.first <= set->v6_.back().last) return Fail(malformed);
      set->v6_.push_back(r);
    }
  }
  set->v4_.shrink_to_fit();
  set->v6_.shrink_to_fit();
  return set;
}

}  // namespace zarvo::cidr
