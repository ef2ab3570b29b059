#include "engine/component/geodata/router/condition.h"

#include <algorithm>
#include <array>
#include <optional>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/geodata/strmatcher/strmatcher.h"
#include "engine/component/trie/trie.h"

namespace zarvo::router {

namespace {

using strmatcher::Type;

class SuccinctDomainMatcher final : public DomainMatcher {
 public:
  std::optional<trie::DomainTrie<bool>> set;
  std::vector<strmatcher::MatcherPtr> otherMatchers;
  int count = 0;

  bool ApplyDomain(std::string_view domain) const override {
    if (set && set->Search(domain) != nullptr) return true;
    for (const auto& m : otherMatchers) {
      if (m->Match(domain)) return true;
    }
    return false;
  }
  int Count() const override { return count; }
};

class MphDomainMatcher final : public DomainMatcher {
 public:
  strmatcher::MphMatcherGroup matchers;
  int count = 0;
  bool ApplyDomain(std::string_view domain) const override {
    return !matchers.Match(text::ToLower(domain)).empty();
  }
  int Count() const override { return count; }
};

class NotDomainMatcher final : public DomainMatcher {
 public:
  explicit NotDomainMatcher(DomainMatcherPtr m) : m_(std::move(m)) {}
  bool ApplyDomain(std::string_view domain) const override { return !m_->ApplyDomain(domain); }
  int Count() const override { return m_->Count(); }

 private:
  DomainMatcherPtr m_;
};

// Address ranges of one country, merged, one sorted array per family so the
// IPv4 ranges stay 8 bytes each.
class RangeSet {
 public:
  using V6 = std::array<uint8_t, 16>;
  void Add(const netip::Prefix& p) {
    netip::Prefix m = p.Masked();
    if (m.addr().Is4()) {
      uint32_t a = Load4(m.addr().As4());
      uint32_t span = m.bits() == 0 ? 0xffffffffu : ((uint32_t(1) << (32 - m.bits())) - 1);
      v4_.push_back({a, a | span});
    } else {
      V6 lo = m.addr().As16(), hi = lo;
      for (int bit = m.bits(); bit < 128; ++bit) hi[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      v6_.push_back({lo, hi});
    }
  }
  // Sorts and joins overlapping and adjacent ranges.
  void Merge() {
    MergeOne(v4_, [](uint32_t x) -> std::optional<uint32_t> {
      if (x == 0xffffffffu) return std::nullopt;
      return x + 1;
    });
    MergeOne(v6_, [](V6 x) -> std::optional<V6> {
      for (int i = 15; i >= 0; --i) {
        if (++x[i] != 0) return x;
      }
      return std::nullopt;
    });
  }
  bool IsContain(const netip::Addr& ip) const {
    if (ip.Is4()) return Contains(v4_, Load4(ip.As4()));
    if (ip.Is6()) return Contains(v6_, ip.As16());
    return false;
  }

 private:
  template <class T>
  struct Range {
    T first, last;
  };
  static uint32_t Load4(const std::array<uint8_t, 4>& b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  }
  template <class T, class Next>
  static void MergeOne(std::vector<Range<T>>& v, Next next) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Range<T>> out;
    for (const auto& r : v) {
      if (!out.empty()) {
        auto n = next(out.back().last);  // none: the last range reaches the top
        if (!n || r.first <= *n) {
          out.back().last = std::max(out.back().last, r.last);
          continue;
        }
      }
      out.push_back(r);
    }
    out.shrink_to_fit();
    v = std::move(out);
  }
  template <class T>
  static bool Contains(const std::vector<Range<T>>& v, const T& x) {
    auto it = std::upper_bound(v.begin(), v.end(), x, [](const T& a, const auto& r) { return a < r.first; });
    return it != v.begin() && x <= std::prev(it)->last;
  }

  std::vector<Range<uint32_t>> v4_;
  std::vector<Range<V6>> v6_;
};

class GeoIPMatcher final : public IPMatcher {
 public:
  RangeSet cidrSet;
  int count = 0;
  int Count() const override { return count; }
  bool Match(const netip::Addr& ip) const override { return cidrSet.IsContain(ip.WithoutZone()); }
};

class NotIPMatcher final : public IPMatcher {
 public:
  explicit NotIPMatcher(IPMatcherPtr m) : m_(std::move(m)) {}
  int Count() const override { return m_->Count(); }
  bool Match(const netip::Addr& ip) const override { return !m_->Match(ip); }

 private:
  IPMatcherPtr m_;
};

}  // namespace

Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<SuccinctDomainMatcher>();
  m->count = static_cast<int>(domains.size());
  trie::DomainTrie<bool> set;
  bool any = false;
  for (const auto& d : domains) {
    switch (d.Type) {
      case Domain_Type::Plain: {
        auto s = strmatcher::New(Type::Substr, d.Value);
        m->otherMatchers.push_back(std::move(*s));
        break;
      }
      case Domain_Type::Regex: {
        auto r = strmatcher::New(Type::Regex, d.Value);
        if (!r) return Fail(r.error());
        m->otherMatchers.push_back(std::move(*r));
        break;
      }
      case Domain_Type::Domain:
      case Domain_Type::Full: {
        std::string key = d.Type == Domain_Type::Domain ? "+." + d.Value : d.Value;
        auto r = set.Insert(key, true);
        if (!r) return Fail(r.error());
        any = true;
        break;
      }
      default:
        break;
    }
  }
  if (any) {
    set.Optimize();
    m->set = std::move(set);
  }
  return DomainMatcherPtr(std::move(m));
}

Result<DomainMatcherPtr> NewMphMatcherGroup(const std::vector<Domain>& domains) {
  auto m = std::make_shared<MphDomainMatcher>();
  for (const auto& d : domains) {
    Type t;
    switch (d.Type) {
      case Domain_Type::Plain:
        t = Type::Substr;
        break;
      case Domain_Type::Regex:
        t = Type::Regex;
        break;
      case Domain_Type::Domain:
        t = Type::Domain;
        break;
      case Domain_Type::Full:
        t = Type::Full;
        break;
      default:
        return Fail(text::Errorf("unsupported domain type %v", static_cast<int32_t>(d.Type)));
    }
    auto r = m->matchers.AddPattern(d.Value, t);
    if (!r) return Fail(r.error());
  }
  auto b = m->matchers.Build();
  if (!b) return Fail(b.error());
  m->count = static_cast<int>(domains.size());
  return DomainMatcherPtr(std::move(m));
}

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m) { return std::make_shared<NotDomainMatcher>(std::move(m)); }

Result<IPMatcherPtr> NewGeoIPMatcher(const std::vector<CIDR>& cidrs) {
  auto m = std::make_shared<GeoIPMatcher>();
  m->count = static_cast<int>(cidrs.size());
  for (const auto& c : cidrs) {
    netip::Addr a;
    std::array<uint8_t, 16> b{};
    std::copy(c.Ip.begin(), c.Ip.begin() + std::min<size_t>(c.Ip.size(), 16), b.begin());
    if (c.Ip.size() == 4) {
      a = netip::Addr::V4({b[0], b[1], b[2], b[3]});
    } else if (c.Ip.size() == 16) {
      a = netip::Addr::V6(b);
    } else {
      return Fail(text::Errorf("error when loading GeoIP: invalid IP: %s", c.Ip));
    }
    if (c.Prefix > static_cast<uint32_t>(a.BitLen())) {
      static const Error kInvalidPrefix("not valid ipcidr range: invalid Prefix");
      return Fail(text::Errorf("error when loading GeoIP: %w", kInvalidPrefix));
    }
    m->cidrSet.Add(netip::Prefix(a, static_cast<int>(c.Prefix)));
  }
  m->cidrSet.Merge();
  return IPMatcherPtr(std::move(m));
}

IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m) { return std::make_shared<NotIPMatcher>(std::move(m)); }

}  // namespace zarvo::router
