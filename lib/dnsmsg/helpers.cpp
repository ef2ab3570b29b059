// Building replies, EDNS0, TTL rewriting and truncation.
#include <algorithm>
#include <random>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "lib/dnsmsg/msg.h"
#include "lib/dnsmsg/wire_internal.h"

namespace zarvo::dnsmsg {

// The visitor has one overload per alternative and no catch-all, so adding a type to RData without
// a line here fails to compile. Unknown cannot tell its own type and yields TypeNone, so such a
// record needs its type set by hand, not through RR::Make.
uint16_t TypeOf(const RData& d) {
  struct V {
    uint16_t operator()(const A&) const { return TypeA; }
    uint16_t operator()(const AAAA&) const { return TypeAAAA; }
    uint16_t operator()(const CNAME&) const { return TypeCNAME; }
    uint16_t operator()(const NS&) const { return TypeNS; }
    uint16_t operator()(const PTR&) const { return TypePTR; }
    uint16_t operator()(const MX&) const { return TypeMX; }
    uint16_t operator()(const TXT&) const { return TypeTXT; }
    uint16_t operator()(const SOA&) const { return TypeSOA; }
    uint16_t operator()(const SRV&) const { return TypeSRV; }
    uint16_t operator()(const SVCB&) const { return TypeSVCB; }
    uint16_t operator()(const HTTPS&) const { return TypeHTTPS; }
    uint16_t operator()(const OPT&) const { return TypeOPT; }
    uint16_t operator()(const Unknown&) const { return TypeNone; }
  };
  return std::visit(V{}, d);
}

uint16_t SvcbKey(const SvcbKeyValue& kv) {
  struct V {
    uint16_t operator()(const SvcbMandatory&) const { return SvcbMandatoryKey; }
    uint16_t operator()(const SvcbAlpn&) const { return SvcbAlpnKey; }
    uint16_t operator()(const SvcbNoDefaultAlpn&) const { return SvcbNoDefaultAlpnKey; }
    uint16_t operator()(const SvcbPort&) const { return SvcbPortKey; }
    uint16_t operator()(const SvcbIPv4Hint&) const { return SvcbIPv4HintKey; }
    uint16_t operator()(const SvcbECHConfig&) const { return SvcbECHConfigKey; }
    uint16_t operator()(const SvcbIPv6Hint&) const { return SvcbIPv6HintKey; }
    // SvcbLocal is the one alternative whose key is data, not fixed by its C++ type.
    uint16_t operator()(const SvcbLocal& l) const { return l.key; }
  };
  return std::visit(V{}, kv);
}

uint16_t EdnsCode(const EdnsOption& o) {
  struct V {
    uint16_t operator()(const EdnsSubnet&) const { return EdnsSubnetCode; }
    uint16_t operator()(const EdnsPadding&) const { return EdnsPaddingCode; }
    uint16_t operator()(const EdnsLocal& l) const { return l.code; }
  };
  return std::visit(V{}, o);
}

// ---- building and answering -----------------------------------------------------

namespace {

// Ids guard against spoofed answers, so they come from the OS's random
// source, but a block at a time: one draw per query would cost a system
// call on every exchange.
class IdBlock {
 public:
  // used_ starts at kIds, so the first call fills the block before it hands out an id. After that
  // one refill serves 128 calls.
  uint16_t Next() {
    if (used_ == kIds) Refill();
    return ids_[used_++];
  }

 private:
  static constexpr size_t kIds = 128;  // 256 bytes, what one getentropy call gives
  void Refill() {
#if defined(_WIN32)
    std::random_device rd;
    for (auto& id : ids_) id = static_cast<uint16_t>(rd());
#else
    // When getentropy fails, the whole block is drawn again from std::random_device, so no id
    // comes from a partly filled array.
    if (::getentropy(ids_, sizeof ids_) != 0) {
      std::random_device rd;
      for (auto& id : ids_) id = static_cast<uint16_t>(rd());
    }
#endif
    used_ = 0;
  }
  uint16_t ids_[kIds];
  size_t used_ = kIds;
};

}  // namespace

uint16_t Id() {
  // Each thread has its own block, so Next needs no lock and two threads do not hand out ids from
  // the same array.
  thread_local IdBlock block;
  return block.Next();
}

void SetQuestion(Msg& msg, std::string name, uint16_t qtype) {
  // Only the id, RD and the question are written. Other flags and any records already in msg stay,
  // so start from a fresh Msg for a clean query.
  msg.id = Id();
  msg.recursion_desired = true;
  msg.question = {Question{std::move(name), qtype, ClassINET}};
}

void SetReply(Msg& msg, const Msg& request) {
  msg.id = request.id;
  msg.response = true;
  msg.opcode = request.opcode;
  // For other opcodes RD and CD are not cleared: msg keeps whatever it had.
  if (msg.opcode == OpcodeQuery) {
    msg.recursion_desired = request.recursion_desired;
    msg.checking_disabled = request.checking_disabled;
  }
  msg.rcode = RcodeSuccess;
  if (!request.question.empty()) msg.question = {request.question.front()};
}

void SetRcode(Msg& msg, const Msg& request, int rcode) {
  SetReply(msg, request);
  // This must follow SetReply, which resets rcode to success.
  msg.rcode = rcode;
}

Result<void> CheckId(const Msg& query, const Msg& reply) {
  if (query.id != reply.id) return Fail(ErrId());
  return {};
}

// ---- EDNS0 ---------------------------------------------------------------------------

const RR* IsEdns0(const Msg& msg) {
  // The test i-- > 0 compares before it decrements, so the body sees the last index down to 0 and
  // an empty section is skipped without unsigned wrap.
  for (size_t i = msg.extra.size(); i-- > 0;)
    if (msg.extra[i].type == TypeOPT) return &msg.extra[i];
  return nullptr;
}

RR* IsEdns0(Msg& msg) { return const_cast<RR*>(IsEdns0(static_cast<const Msg&>(msg))); }

RR MakeOPT(uint16_t udp_size, bool do_bit) {
  RR rr = RR::Make(".", 0, OPT{}, udp_size);
  OptSetDo(rr, do_bit);
  return rr;
}

void SetEdns0(Msg& msg, uint16_t udp_size, bool do_bit) { msg.extra.push_back(MakeOPT(udp_size, do_bit)); }

void StripOPT(Msg& msg) {
  std::erase_if(msg.extra, [](const RR& rr) { return rr.type == TypeOPT; });
}

uint16_t OptUDPSize(const RR& opt) { return opt.cls; }
void OptSetUDPSize(RR& opt, uint16_t size) { opt.cls = size; }
// The TTL of an OPT record is a bit field: extended rcode in bits 24 to 31, version in 16 to 23,
// DO in bit 15. Each setter masks out its own bits and leaves the others.
bool OptDo(const RR& opt) { return opt.ttl & 0x8000u; }
void OptSetDo(RR& opt, bool on) { opt.ttl = on ? opt.ttl | 0x8000u : opt.ttl & ~0x8000u; }
uint8_t OptVersion(const RR& opt) { return static_cast<uint8_t>(opt.ttl >> 16); }
void OptSetVersion(RR& opt, uint8_t v) { opt.ttl = (opt.ttl & 0xFF00FFFFu) | static_cast<uint32_t>(v) << 16; }
int OptExtendedRcode(const RR& opt) { return static_cast<int>(opt.ttl >> 24) << 4; }
void OptSetExtendedRcode(RR& opt, int rcode) {
  // The low four bits are dropped here because they travel in the message header. For rcode 23
  // (0x17) the stored byte is 1, which OptExtendedRcode reads back as 16.
  opt.ttl = (opt.ttl & 0x00FFFFFFu) | (static_cast<uint32_t>(rcode >> 4) & 0xFFu) << 24;
}

EdnsSubnet MakeSubnet(netip::Addr addr, int bits) {
  EdnsSubnet s;
  s.family = addr.Is4() ? 1 : 2;
  // Clamping comes before the narrowing cast: 300 bits for an IPv4 address become 32, where a bare
  // cast would wrap to 44. A negative count becomes 0.
  s.source_netmask = static_cast<uint8_t>(std::clamp(bits, 0, addr.Is4() ? 32 : 128));
  s.source_scope = 0;
  s.address = addr;
  return s;
}

// The result points into msg, so changing the additional section or that record's options can
// leave it dangling.
const EdnsSubnet* FindSubnet(const Msg& msg) {
  for (const RR& rr : msg.extra)
    if (const OPT* o = rr.As<OPT>())
      for (const EdnsOption& opt : o->options)
        if (const auto* s = std::get_if<EdnsSubnet>(&opt)) return s;
  return nullptr;
}

bool SetClientSubnet(Msg& msg, netip::Addr addr, int bits, bool override) {
  OPT* opt = nullptr;
  EdnsSubnet* existing = nullptr;
  for (RR& rr : msg.extra) {
    if (rr.type != TypeOPT) continue;
    opt = rr.As<OPT>();
    // A record may have type OPT while its data holds another alternative. Its data is then
    // replaced by an empty OPT, so opt is not null in the loop below.
    if (!opt) {
      rr.data = OPT{};
      opt = rr.As<OPT>();
    }
    for (EdnsOption& o : opt->options)
      if (auto* s = std::get_if<EdnsSubnet>(&o)) {
        existing = s;
        break;
      }
    break;
  }
  if (existing && !override) return false;
  if (!opt) {
    // The pointer is taken after push_back, since growing the vector may move its records.
    msg.extra.push_back(RR::Make(".", 0, OPT{}, 0));
    opt = msg.extra.back().As<OPT>();
  }
  EdnsSubnet fresh = MakeSubnet(addr, bits);
  if (existing) {
    // The fields are copied one by one so that an override leaves source_scope as it was.
    existing->family = fresh.family;
    existing->source_netmask = fresh.source_netmask;
    existing->address = fresh.address;
  } else {
    opt->options.push_back(fresh);
  }
  return true;
}

// ---- TTLs -------------------------------------------------------------------------------

// OPT records carry flags, not a lifetime: the TTL helpers leave them alone.
uint32_t MinimalTTL(std::span<const RR> rrs) {
  // The flag tells "no record seen yet" from a smallest TTL that really is 0.
  bool any = false;
  uint32_t min = 0;
  for (const RR& rr : rrs) {
    if (rr.type == TypeOPT) continue;
    if (!any || rr.ttl < min) min = rr.ttl;
    any = true;
  }
  return min;
}

void SetMsgTTL(Msg& msg, uint32_t ttl) {
  for (RR& rr : msg.answer) rr.ttl = ttl;
  for (RR& rr : msg.ns) rr.ttl = ttl;
  for (RR& rr : msg.extra)
    if (rr.type != TypeOPT) rr.ttl = ttl;
}

void UpdateTTL(std::span<RR> rrs, uint32_t ttl) {
  bool any = std::any_of(rrs.begin(), rrs.end(), [](const RR& rr) { return rr.type != TypeOPT; });
  if (!any) return;
  // With TTLs {300, 60} and ttl 50 the delta is 10, giving {290, 50}. With ttl 100 it wraps, the
  // sums come to 340 and 100, and the cap below restores 300 and 60. The cap runs after the raise
  // to 1, so a TTL of 0 stays 0.
  uint32_t delta = MinimalTTL(rrs) - ttl;
  for (RR& rr : rrs) {
    if (rr.type == TypeOPT) continue;
    uint32_t v = rr.ttl - delta;
    if (v == 0) v = 1;
    if (v > rr.ttl) v = rr.ttl;
    rr.ttl = v;
  }
}

void UpdateMsgTTL(Msg& msg, uint32_t ttl) {
  // Each section is shifted by its own delta, so TTL offsets between sections are not kept.
  UpdateTTL(msg.answer, ttl);
  UpdateTTL(msg.ns, ttl);
  UpdateTTL(msg.extra, ttl);
}

void ClampMsgTTL(Msg& msg, uint32_t min_ttl, uint32_t max_ttl) {
  for (auto* section : {&msg.answer, &msg.ns, &msg.extra})
    for (RR& rr : *section) {
      if (rr.type == TypeOPT) continue;
      if (rr.ttl < min_ttl) rr.ttl = min_ttl;
      // The upper bound is applied last and wins if min_ttl is the larger.
      if (max_ttl != 0 && rr.ttl > max_ttl) rr.ttl = max_ttl;
    }
}

// ---- truncation ---------------------------------------------------------------------

namespace {

// Packs records while they fit; returns the new length and how many fit. A
// record that overflows ends the walk with the length pinned at size, so no
// later section adds anything either.
std::pair<ptrdiff_t, size_t> TruncateLoop(detail::Packer& p, const std::vector<RR>& rrs, ptrdiff_t size,
                                          ptrdiff_t l) {
  for (size_t i = 0; i < rrs.size(); ++i) {
    // A record that cannot be packed ends the walk just like one that overflows.
    if (!p.Record(rrs[i])) return {size, i};
    l = static_cast<ptrdiff_t>(p.Size());
    if (l > size) return {size, i};
    if (l == size) return {l, i + 1};
  }
  return {l, rrs.size()};
}

}  // namespace

void Truncate(Msg& msg, size_t size_limit) {
  // The limit is signed because a large OPT record can push it below zero. Then l < size fails for
  // all three sections and none of their records is kept.
  auto size = static_cast<ptrdiff_t>(std::max(size_limit, kMinMsgSize));
  auto whole = PackWith(msg, false);
  // A message that cannot be packed is left untouched.
  if (!whole) return;
  if (static_cast<ptrdiff_t>(whole->size()) <= size) {
    msg.compress = false;
    return;
  }
  msg.compress = true;

  std::optional<RR> opt;
  for (size_t i = msg.extra.size(); i-- > 0;)
    if (msg.extra[i].type == TypeOPT) {
      opt = std::move(msg.extra[i]);
      msg.extra.erase(msg.extra.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  // The OPT record goes back at the end; its owner is the root, so its
  // length does not depend on compression.
  if (opt) size -= static_cast<ptrdiff_t>(detail::RecordLen(*opt));

  detail::Packer p(true);
  // This packer only measures: its bytes are dropped. Header, questions and sections go through
  // one packer in wire order, so the lengths take account of names compressed against earlier
  // ones.
  p.Header(msg, 0, 0, 0, 0, 0);
  for (const Question& q : msg.question) (void)p.Question(q);
  auto l = static_cast<ptrdiff_t>(p.Size());

  size_t num_answer = 0, num_ns = 0, num_extra = 0;
  if (l < size) std::tie(l, num_answer) = TruncateLoop(p, msg.answer, size, l);
  if (l < size) std::tie(l, num_ns) = TruncateLoop(p, msg.ns, size, l);
  if (l < size) std::tie(l, num_extra) = TruncateLoop(p, msg.extra, size, l);

  // The comparison needs the old section sizes, so it comes before the resizes. A TC flag already
  // set is kept.
  msg.truncated = msg.truncated || msg.answer.size() > num_answer || msg.ns.size() > num_ns ||
                  msg.extra.size() > num_extra;
  msg.answer.resize(num_answer);
  msg.ns.resize(num_ns);
  msg.extra.resize(num_extra);
  if (opt) msg.extra.push_back(std::move(*opt));
}

size_t UDPReplySize(const Msg& request) {
  if (const RR* opt = IsEdns0(request)) return std::max<size_t>(OptUDPSize(*opt), kMinMsgSize);
  return kMinMsgSize;
}

}  // namespace zarvo::dnsmsg
