// The answer cache of a resolver and the message helpers the resolver, the
// client wrappers and the DNS server share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/netip/netip.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::dns {

using dnsmsg::Msg;
using TimePoint = std::chrono::system_clock::time_point;

// The wall clock the cache and the resolver read; tests replace it.
TimePoint Now();
void SetClockForTesting(std::function<TimePoint()> clock);  // empty: the system clock

// Answers keyed by question text. Entries keep their expiry (whole Unix
// seconds) and are never dropped for age: the resolver decides what an
// expired entry is worth. Values go in and come out as private copies.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Clear() = 0;
  virtual std::optional<std::pair<Msg, TimePoint>> GetWithExpire(const std::string& key) = 0;
  virtual void SetWithExpire(const std::string& key, const Msg& msg, TimePoint expiry) = 0;
  // Entries held (tests, figures).
  virtual size_t Len() = 0;
  // The stored answer in its packed form (compressed, without OPT records),
  // copied into out with its expiry, the entry marked used as by
  // GetWithExpire; nothing when absent or larger than out. Kinds that do
  // not keep packed answers have none.
  virtual std::optional<std::pair<size_t, TimePoint>> CopyPacked(std::string_view key,
                                                                 std::span<uint8_t> out);
};
using CachePtr = std::shared_ptr<Cache>;

// "arc" exactly: the adaptive replacement cache; anything else an LRU cache
// serving stale entries. size 0 means 4096.
CachePtr NewCache(std::string_view algorithm, int64_t size);

// The cache (and single-flight) key of a question: its text form.
std::string QuestionKey(const dnsmsg::Question& q);

struct CachedMsg {
  Msg msg;
  TimePoint expiry;
};
std::optional<CachedMsg> GetMsgFromCache(Cache& c, const dnsmsg::Question& q);
// Stores a copy without OPT records for the smallest TTL of all its records
// (SERVFAIL: 5 s; a lifetime of 0 is not stored; _acme-challenge TXT never).
void PutMsgToCache(Cache& c, const dnsmsg::Question& q, const Msg& msg);

// Class IN and type A, AAAA or CNAME.
bool IsIPRequest(const dnsmsg::Question& q);
// A and AAAA addresses of the answer section in order (mapped forms as IPv4).
std::vector<netip::Addr> MsgToIP(const Msg& msg);
// "alpn:h3,h2;pn:public.example;ipv4hint;ipv6hint", the parts present.
std::string MsgToHTTPSRRInfo(const Msg& msg);
// "[192.0.2.1 192.0.2.2] A", or "[alpn:h2] HTTPS" for an HTTPS question.
std::string MsgToLogString(const Msg& msg);
// A success reply to request without records (AA and RA set).
Msg HandleMsgWithEmptyAnswer(const Msg& request);
// The name without its trailing dots.
std::string_view TrimDots(std::string_view name);

}  // namespace zarvo::dns
