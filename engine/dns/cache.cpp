#include "engine/dns/cache.h"

#include <atomic>
#include <mutex>

#include "engine/common/arc/arc.h"
#include "engine/common/lru/lru.h"
#include "engine/component/ech/echparser/echparser.h"
#include "engine/log/log.h"

namespace zarvo::dns {

namespace {

std::mutex clock_mu;
std::function<TimePoint()>& ClockFn() {
  static std::function<TimePoint()> fn;
  return fn;
}
std::atomic<bool> clock_set{false};

// Entries are held packed: a single-address answer costs a few dozen bytes
// instead of a tree of strings, and every read is a private copy anyway.
using Blob = std::vector<uint8_t>;

std::optional<Blob> PackForCache(const Msg& msg) {
  auto wire = dnsmsg::PackWith(msg, true);
  if (!wire) return std::nullopt;
  wire->shrink_to_fit();
  return std::move(*wire);
}

template <class Impl>
class BlobCache final : public Cache {
 public:
  template <class... Opts>
  explicit BlobCache(Opts&&... opts) : c_(std::forward<Opts>(opts)...) {}

  void Clear() override { c_.Clear(); }

  std::optional<std::pair<Msg, TimePoint>> GetWithExpire(const std::string& key) override {
    auto hit = c_.GetWithExpire(key);
    if (!hit) return std::nullopt;
    auto msg = dnsmsg::Unpack(hit->first);
    if (!msg) return std::nullopt;
    return std::pair<Msg, TimePoint>(std::move(*msg), hit->second);
  }

  void SetWithExpire(const std::string& key, const Msg& msg, TimePoint expiry) override {
    auto blob = PackForCache(msg);
    if (!blob) return;
    c_.SetWithExpire(key, std::move(*blob), expiry);
  }

  size_t Len() override { return static_cast<size_t>(c_.Len()); }

 private:
  Impl c_;
};

}  // namespace

TimePoint Now() {
  if (clock_set.load(std::memory_order_acquire)) {
    std::lock_guard lk(clock_mu);
    if (ClockFn()) return ClockFn()();
  }
  return std::chrono::system_clock::now();
}

void SetClockForTesting(std::function<TimePoint()> clock) {
  std::lock_guard lk(clock_mu);
  clock_set.store(static_cast<bool>(clock), std::memory_order_release);
  ClockFn() = std::move(clock);
}

CachePtr NewCache(std::string_view algorithm, int64_t size) {
  if (size == 0) size = 4096;
  if (algorithm == "arc") return std::make_shared<BlobCache<arc::ARC<std::string, Blob>>>(arc::WithSize(size));
  return std::make_shared<BlobCache<lru::LruCache<std::string, Blob>>>(lru::WithSize(size), lru::WithStale(true));
}

std::string QuestionKey(const dnsmsg::Question& q) { return q.String(); }

std::optional<CachedMsg> GetMsgFromCache(Cache& c, const dnsmsg::Question& q) {
  auto hit = c.GetWithExpire(QuestionKey(q));
  if (!hit) return std::nullopt;
  return CachedMsg{std::move(hit->first), hit->second};
}

void PutMsgToCache(Cache& c, const dnsmsg::Question& q, const Msg& msg) {
  if (q.qtype == dnsmsg::TypeTXT && q.name.starts_with("_acme-challenge.")) {
    log::Debugln("[DNS] dns cache ignored because of acme challenge for: %s", q.name);
    return;
  }
  Msg copy = msg;
  dnsmsg::StripOPT(copy);
  uint32_t ttl = 0;
  if (copy.rcode == dnsmsg::RcodeServerFailure) {
    ttl = 5;
  } else {
    bool any = false;
    for (const auto* sec : {&copy.answer, &copy.ns, &copy.extra}) {
      for (const auto& rr : *sec) {
        ttl = any ? std::min(ttl, rr.ttl) : rr.ttl;
        any = true;
      }
    }
  }
  if (ttl == 0) return;
  c.SetWithExpire(QuestionKey(q), copy, Now() + std::chrono::seconds(ttl));
}

bool IsIPRequest(const dnsmsg::Question& q) {
  return q.qclass == dnsmsg::ClassINET &&
         (q.qtype == dnsmsg::TypeA || q.qtype == dnsmsg::TypeAAAA || q.qtype == dnsmsg::TypeCNAME);
}

std::vector<netip::Addr> MsgToIP(const Msg& msg) {
  std::vector<netip::Addr> out;
  for (const auto& rr : msg.answer) {
    if (const auto* a = rr.As<dnsmsg::A>()) {
      if (a->addr.IsValid()) out.push_back(a->addr.Unmap());
    } else if (const auto* a6 = rr.As<dnsmsg::AAAA>()) {
      if (a6->addr.IsValid()) out.push_back(a6->addr.Unmap());
    }
  }
  return out;
}

std::string MsgToHTTPSRRInfo(const Msg& msg) {
  std::optional<std::vector<std::string>> alpn;
  std::optional<std::string> publicName;
  bool v4 = false, v6 = false;
  for (const auto& rr : msg.answer) {
    const auto* h = rr.As<dnsmsg::HTTPS>();
    if (!h) continue;
    for (const auto& kv : h->value) {
      if (const auto* a = std::get_if<dnsmsg::SvcbAlpn>(&kv)) {
        if (!alpn && !a->alpn.empty()) alpn = a->alpn;
      } else if (const auto* e = std::get_if<dnsmsg::SvcbECHConfig>(&kv)) {
        if (publicName) continue;
        auto list = echparser::ParseECHConfigList(e->ech);
        if (list && !list->empty())
          publicName = std::string((*list)[0].PublicName.begin(), (*list)[0].PublicName.end());
      } else if (const auto* h4 = std::get_if<dnsmsg::SvcbIPv4Hint>(&kv)) {
        v4 = v4 || !h4->hint.empty();
      } else if (const auto* h6 = std::get_if<dnsmsg::SvcbIPv6Hint>(&kv)) {
        v6 = v6 || !h6->hint.empty();
      }
    }
  }
  std::vector<std::string> parts;
  if (alpn) {
    std::string s = "alpn:";
    for (size_t i = 0; i < alpn->size(); ++i) s += (i ? "," : "") + (*alpn)[i];
    parts.push_back(std::move(s));
  }
  if (publicName) parts.push_back("pn:" + *publicName);
  if (v4) parts.emplace_back("ipv4hint");
  if (v6) parts.emplace_back("ipv6hint");
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ";" : "") + parts[i];
  return out;
}

std::string MsgToLogString(const Msg& msg) {
  std::string type;
  uint16_t qtype = dnsmsg::TypeNone;
  if (!msg.question.empty()) {
    qtype = msg.question[0].qtype;
    type = dnsmsg::TypeToString(qtype);
  }
  if (qtype == dnsmsg::TypeHTTPS) return "[" + MsgToHTTPSRRInfo(msg) + "] " + type;
  std::string ips = "[";
  bool first = true;
  for (const auto& ip : MsgToIP(msg)) {
    if (!first) ips += ' ';
    ips += ip.ToString();
    first = false;
  }
  return ips + "] " + type;
}

Msg HandleMsgWithEmptyAnswer(const Msg& request) {
  Msg m;
  m.id = request.id;
  m.response = true;
  m.opcode = request.opcode;
  if (request.opcode == dnsmsg::OpcodeQuery) {
    m.recursion_desired = request.recursion_desired;
    m.checking_disabled = request.checking_disabled;
  }
  m.rcode = dnsmsg::RcodeSuccess;
  if (!request.question.empty()) m.question.push_back(request.question[0]);
  m.authoritative = true;
  m.recursion_available = true;
  return m;
}

std::string_view TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

}  // namespace zarvo::dns
